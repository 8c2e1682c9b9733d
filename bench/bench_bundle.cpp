// Bundles end to end on a generated mixed corpus (a CSV table, an sshd log,
// NDJSON lines, random bytes): create, list, extract everything and extract
// one entry alone, next to the reference compressors on the concatenated
// inputs. An input whose codec this build lacks is left out with a note.
//
//   bench_bundle [MB of corpus, default 10; QV5_BENCH_SIZE=100 or 1000 for more]
#include <cstdio>
#include <filesystem>
#include <random>

#include "archive/bundle/bundle.hpp"
#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"

namespace {

using qv5::Bytes;

// The fixed seed makes rng give the same sequence on each run. The loop tests the size before
// adding a row, so the result ends on a whole row and can pass `bytes` by part of one.
Bytes table(size_t bytes) {
  std::mt19937 rng(3);
  static const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra"};
  Bytes out = "id,ts,city,amount,qty,status\n";
  char line[160];
  for (size_t i = 0; out.size() < bytes; ++i) {
    // Timestamps rise strictly: a step of 7 with a jitter of 0 to 4 puts neighbouring rows 3 to 11
    // seconds apart.
    std::snprintf(line, sizeof line, "%zu,%zu,%s,%u.%02u,%u,%s\n", i, size_t(1700000000 + i * 7 + rng() % 5),
                  cities[rng() % 7], unsigned(rng() % 5000), unsigned(rng() % 100), unsigned(rng() % 40),
                  rng() % 9 ? "ok" : "refunded");
    out += line;
  }
  return out;
}

Bytes sshd_log(size_t bytes) {
  static const char* users[] = {"root", "admin", "oracle", "test", "git", "ubuntu"};
  std::mt19937 rng(7);
  Bytes out;
  char line[300];
  for (size_t i = 0; out.size() < bytes; ++i) {
    // About two lines in three are failed passwords, the rest disconnects. The line index doubles
    // as the clock, so i = 3661 prints 01:01:01, and the day field stays within 1 to 28.
    if (rng() % 3)
      std::snprintf(line, sizeof line,
                    "Dec %2zu %02zu:%02zu:%02zu LabSZ sshd[%zu]: Failed password for %s from 183.62.140.%zu "
                    "port %zu ssh2\n",
                    1 + i / 400000 % 28, i / 3600 % 24, i / 60 % 60, i % 60, size_t(24000 + rng() % 5000),
                    users[rng() % 6], size_t(rng() % 256), size_t(rng() % 60000));
    else
      std::snprintf(line, sizeof line,
                    "Dec %2zu %02zu:%02zu:%02zu LabSZ sshd[%zu]: Received disconnect from 103.99.0.%zu: 11: "
                    "Bye Bye [preauth]\n",
                    1 + i / 400000 % 28, i / 3600 % 24, i / 60 % 60, i % 60, size_t(24000 + rng() % 5000),
                    size_t(rng() % 256));
    out += line;
  }
  return out;
}

// One complete JSON object per line with ids counting up from 0; as in the other generators, the
// last line is never cut to fit `bytes`.
Bytes ndjson(size_t bytes) {
  std::mt19937 rng(5);
  static const char* kinds[] = {"click", "view", "buy", "scroll"};
  Bytes out;
  char line[200];
  for (size_t i = 0; out.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "{\"id\": %zu, \"kind\": \"%s\", \"user\": \"u%u\", \"ms\": %u}\n", i,
                  kinds[rng() % 4], unsigned(rng() % 10000), unsigned(rng() % 3000));
    out += line;
  }
  return out;
}

// Whether the codec that bundling would choose for `path` is in this build.
bool bundleable(const std::string& path, std::string* codec) {
  // This choice stands if auto_select throws, since the assignment below then never happens.
  qv5::Selection sel{"log", std::string(",")};
  try {
    sel = qv5::auto_select(path, "query");
  } catch (const std::exception&) {
  }
  *codec = sel.domain;
  // The name has already been handed back, so the caller can print it even when the lookup fails.
  // A null pointer and a factory that tests false both count as absent.
  const qv5::CodecFactory* f = qv5::find_codec_factory(sel.domain);
  return f && *f;
}

void run(size_t total) {
  qv5::TempDirectory work("qv5bench");
  const std::string dir = work.path();
  struct Part {
    std::string name;
    Bytes data;
  };
  std::vector<Part> parts;
  // Multiplying before dividing keeps the shares exact to the byte: a total of 10485760 gives
  // 4194304 each for table and log, and 1048576 each for NDJSON and random bytes.
  parts.push_back({"table.csv", table(total * 4 / 10)});
  parts.push_back({"sshd.log", sshd_log(total * 4 / 10)});
  parts.push_back({"events.ndjson", ndjson(total / 10)});
  parts.push_back({"random.bin", qv5::bench::random_bytes(total / 10)});

  std::vector<std::string> inputs;
  // Points into `parts`, which must not grow from here on. kept[i] and inputs[i] describe the same
  // file because both are pushed together.
  std::vector<const Part*> kept;
  Bytes concat;
  for (const Part& p : parts) {
    const std::string path = dir + "/" + p.name;
    // Written before the codec check, which passes this path to auto_select.
    qv5::write_file(path, p.data);
    std::string codec;
    if (!bundleable(path, &codec)) {
      std::printf("note: %s left out: codec %s is not in this build\n", p.name.c_str(), codec.c_str());
      continue;
    }
    inputs.push_back(path);
    kept.push_back(&p);
    // Only kept parts are added, so the baselines compress the same data as the bundle.
    concat += p.data;
  }
  // Past this point recs.front() and kept.front() need at least one entry.
  if (inputs.empty()) {
    std::printf("nothing to bundle in this build\n");
    return;
  }

  const std::string b = dir + "/corpus.qv5";
  double t_create = qv5::bench::time_it([&] { qv5::bundle::create(b, inputs); });
  std::vector<qv5::bundle::EntryRecord> recs;
  double t_list = qv5::bench::time_it([&] { recs = qv5::bundle::list_entries(b); });
  double t_all = qv5::bench::time_it([&] { qv5::bundle::extract(b, dir + "/all", std::nullopt, true); });
  // Entry names depend on the working directory; the manifest has them.
  const std::string one = recs.front().name;
  // A separate directory keeps this extraction apart from the files already under /all.
  double t_one = qv5::bench::time_it([&] { qv5::bundle::extract(b, dir + "/one", one, true); });
  // Pairs entries with inputs by position, so it relies on the listing keeping the order given to
  // create. It runs after the timed calls and adds nothing to them.
  for (size_t i = 0; i < kept.size(); ++i)
    if (qv5::read_file(dir + "/all/" + recs[i].name) != kept[i]->data) {
      std::fprintf(stderr, "bench_bundle: %s did not come back exactly\n", kept[i]->name.c_str());
      std::exit(1);
    }
  const size_t bundle_size = *qv5::file_size(b);
  // Original size of the first kept part, the counterpart of entry `one`, used for its MB/s below.
  const size_t one_size = kept.front()->data.size();

  qv5::bench::print_header("mixed corpus (" + std::to_string(kept.size()) + " files)", concat.size());
  qv5::bench::print_row({"qv5 bundle create", bundle_size, t_create}, concat.size());
  qv5::bench::print_row({"qv5 bundle extract all", bundle_size, t_all}, concat.size());
  for (const auto& m : qv5::bench::baselines(concat)) qv5::bench::print_row(m, concat.size());
  std::printf("  list %.4f s (%zu entries); extract %s alone %.2f s (%.1f MB/s of that entry)\n", t_list,
              recs.size(), one.c_str(), t_one, double(one_size) / 1e6 / t_one);
  // A value of 0.25 means the single entry took a quarter of the time of the whole extraction.
  std::printf("  one-entry / whole extraction time: %.3f\n", t_one / t_all);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = qv5::bench::megabytes_arg(argc, argv, 1, qv5::bench::bench_size());
  try {
    // The shift counts in units of 1048576 bytes, so 10 becomes 10485760, whereas the MB/s figure
    // in run divides by 1e6.
    run(mb << 20);
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.describe().c_str());
    return 1;
  }
  return 0;
}
