// Small real containers of every codec, crafted as an attacker would hand
// them to a user: a compressed run of zeros before or after one stream, a
// grown count. Each goes down every road that decodes a container at the
// default settings: decompress and a decode in pieces in a child, and a GET
// of the store's program with the container placed as an object's. Each
// must end in a refusal that leaves no output (the store's an error reply,
// never a 200 cut short), having grown its memory and staged no more than
// twice what it wrote plus a constant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/compress.hpp"
#include "core/decode_budget.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/j2k_codestreams.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/queryable_grid.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"

namespace qv5 {
namespace {

std::string log_text() {
  std::string s;
  for (int i = 0; i < 300; ++i)
    s += "2024-05-0" + std::to_string(i % 9 + 1) + " 10:00:" + std::to_string(10 + i % 50) + " INFO worker " +
         std::to_string(i % 7) + " served /api/item/" + std::to_string(i * 31) + " in " + std::to_string(i % 90) +
         " ms\n";
  return s;
}

std::string ssh_text() {
  std::string s;
  for (int i = 0; i < 300; ++i)
    s += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " LabSZ sshd[" + std::to_string(24200 + i) +
         "]: Failed password for invalid user admin from 173.234.31." + std::to_string(i % 250) + " port " +
         std::to_string(38000 + i) + " ssh2\n";
  return s;
}

std::string csv_text() {
  std::string s = "order_id,customer,city,amount,note\n";
  const char* cities[] = {"Lyon", "Porto", "Graz", "Turku"};
  for (int i = 0; i < 300; ++i)
    s += std::to_string(100000 + i) + ",\"Customer " + std::to_string(i % 37) + "\"," + cities[i % 4] + "," +
         std::to_string(i * 7 % 1000) + "." + std::to_string(i % 100) + "," +
         (i % 5 ? "\"gift, wrapped\"" : "") + "\n";
  return s;
}

std::string ndjson_text() {
  std::string s;
  const char* kinds[] = {"click", "view", "purchase"};
  for (int i = 0; i < 300; ++i)
    s += "{\"ts\":\"2024-05-01T10:" + std::to_string(10 + i % 50) + ":00Z\",\"user\":" + std::to_string(i % 41) +
         ",\"event\":\"" + kinds[i % 3] + "\",\"page\":\"/p/" + std::to_string(i * 13 % 97) + "\"}\n";
  return s;
}

std::string document_text() {
  std::string s = "{\"service\": \"billing\", \"items\": [\n";
  for (int i = 0; i < 200; ++i)
    s += std::string(i ? ",\n" : "") + "  {\"id\": " + std::to_string(i) + ", \"sku\": \"SKU-" +
         std::to_string(i * 17 % 500) + "\", \"qty\": " + std::to_string(i % 9) + ", \"ok\": true}";
  return s + "\n]}\n";
}

std::string osm_text() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"test\">\n";
  for (int i = 0; i < 150; ++i)
    s += " <node id=\"" + std::to_string(1000 + i) + "\" version=\"2\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"48." +
         std::to_string(100000 + i * 37) + "\" lon=\"11." + std::to_string(500000 + i * 53) + "\"/>\n";
  s += " <way id=\"77\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n";
  for (int i = 0; i < 20; ++i) s += "  <nd ref=\"" + std::to_string(1000 + i) + "\"/>\n";
  s += "  <tag k=\"highway\" v=\"residential\"/>\n </way>\n</osm>\n";
  return s;
}

std::string vcf_text() {
  std::string s =
      "##fileformat=VCFv4.2\n##source=test\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  for (int i = 0; i < 300; ++i)
    s += "chr1\t" + std::to_string(10000 + i * 113) + "\trs" + std::to_string(5000 + i) + "\t" + "ACGT"[i % 4] +
         "\t" + "CGTA"[i % 4] + "\t" + std::to_string(30 + i % 20) + "\tPASS\tDP=" + std::to_string(10 + i % 30) +
         "\tGT:DP\t0/1:" + std::to_string(5 + i % 9) + "\t1/1:" + std::to_string(3 + i % 7) + "\n";
  return s;
}

Bytes dicom_file() {
  test::DicomFile f;
  f.set_image(64, 64, 1, 16);
  f.pixels = test::make_pixels(64, 64, 1, 16);
  return f.write();
}

// The bytes before the pixel value of a DICOM file whose header declares a
// `side`-square image of one sample of `bits` bits: what an image payload
// of that size is decoded under. Its PixelData value holds that image, or
// `pixel_length` bytes.
Bytes dicom_header(uint64_t side, uint64_t bits, std::optional<uint32_t> pixel_length = std::nullopt) {
  test::DicomFile f;
  f.set_image(static_cast<uint16_t>(side), static_cast<uint16_t>(side), 1, static_cast<uint16_t>(bits));
  f.pixels = Bytes();
  Bytes pre = f.write();
  Bytes len;
  put_u32le(len, pixel_length.value_or(static_cast<uint32_t>(side * side * (bits / 8))));
  return pre.replace(pre.size() - 4, 4, len);
}

StreamMap encoded(const std::string& domain, const Bytes& input) {
  test::TempDir dir;
  return make_codec(domain)->encode(dir.write("in", input)).streams;
}

// One compressed payload: zstd (level 1) or xz (preset 1).
Bytes squeeze(const Bytes& data, int backend) {
  return backend == B_ZSTD ? zstd_compress(data, 1) : xz_compress(data, 1);
}

enum class Where { kBefore, kAfter };

// The streams of `domain` packed as a container, `grown` replaced by its
// own bytes with `zeros` zero bytes before or after them, in one payload
// of `backend`.
Bytes crafted(const std::string& domain, const StreamMap& streams, const std::string& grown, Where where,
              size_t zeros, int backend, char fill = '\0') {
  Bytes out = Bytes(MAGIC) + char(CODEC_ID.at(domain));
  put_varint(out, streams.size());
  bool found = false;
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    Bytes payload;
    if (name == grown) {
      found = true;
      payload = squeeze(where == Where::kBefore ? Bytes(zeros, fill) + bytes : bytes + Bytes(zeros, fill), backend);
      out.push_back(char(backend));
    } else {
      payload = zstd_compress(bytes, 3);
      out.push_back(char(B_ZSTD));
    }
    put_varint(out, payload.size());
    out += payload;
  }
  EXPECT_TRUE(found) << domain << " has no stream " << grown;
  return out;
}

// The largest stream of a map: the one a run fits best among real bytes.
std::string largest(const StreamMap& streams) {
  std::string name;
  size_t size = 0;
  for (const auto& [n, b] : streams)
    if (name.empty() || b.size() > size) {
      name = n;
      size = b.size();
    }
  return name;
}

struct Row {
  std::string name;
  std::function<Bytes()> build;
  // How the refusal's message starts.
  std::string refusal = "QV5Error: ";
};

// `container` decoded in pieces (PieceDecode, as the store's GET reads an
// object) at the default ceiling in a bounded child.
test::BoundedOutcome pieces_at_defaults(const Bytes& container) {
  test::TempDir dir;
  const std::string in = dir.write("crafted.qv5", container);
  test::ChildCaps caps;
  caps.headroom = uint64_t(768) << 20;
  return test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        PieceDecode d(in, DEFAULT_DECODE_LIMIT);
        d.run([](BytesView) {});
      },
      caps);
}

// A GET of the store's program at its default settings.
struct StoreRead {
  std::string status, body;
  uint64_t grew = 0;  // the server's peak over its resident size before the GET
};

// `container` placed under a store's root as the container of the object
// "k", beside the sidecar an earlier upload of another original left, then
// read with a GET (or `method`). The server's address space may grow by
// what a bounded child's may.
// With `trusted`, the sidecar is the container's own instead: its digest
// is the one the trailer declares, so the store takes the size from it.
struct StoreRequest {
  std::string method, headers;
};
// The same with several requests sent at once, each on a connection of its
// own; every read's `grew` is the server's peak over all of them.
std::vector<StoreRead> get_from_store_at_once(const Bytes& container, const std::vector<StoreRequest>& requests,
                                              uint64_t staged = 0, bool trusted = false) {
  test::TempDir dir;
  const std::string root = dir.path("store");
  ::mkdir(root.c_str(), 0700);
  write_file(root + "/k.qv5", container);
  const Bytes earlier = log_text();
  Json m = Json::object();
  m["key"] = "k";
  m["content_type"] = "text/plain";
  // A trusted sidecar records the size the decode gives (`staged`, where
  // the caller knows it).
  m["orig_bytes"] = !trusted ? earlier.size() : staged ? staged : uint64_t(1) << 24;
  m["compressed_bytes"] = container.size();
  m["ratio"] = 1.0;
  m["sha256"] = trusted ? hex_encode(BytesView(container).substr(container.size() - INTEG_LEN, 32)) : sha256_hex(earlier);
  m["codec"] = "log";
  m["ts"] = 1700000000;
  write_file(root + "/k.qv5meta", json_dumps(m));
  test::ServiceProgram server(QV5_BIN_DIR "/qv5_cloud", {"serve", root, "--port", "0"},
                              {"QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_TOKEN",
                               "QV5_CLOUD_MAX_PUT_MB", "QV5_CLOUD_WORKERS", "QV5_DECODE_LIMIT_MB",
                               // One heap arena: a new one reserves 64 MiB of
                              // address space, whichever thread allocates.
                               "MALLOC_ARENA_MAX=1"});
  const std::string banner = server.line();
  const size_t colon = banner.find(':', banner.find("http://") + 5);
  std::vector<StoreRead> reads(requests.size());
  if (colon == std::string::npos) {
    for (StoreRead& r : reads) r.status = "no banner: " + banner;
    return reads;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(banner.c_str() + colon + 1));
  const pid_t pid = server.pid();
  const uint64_t cap = test::resident_bytes("VmSize:", pid) + (uint64_t(768) << 20);
  const rlimit limit{cap, cap};
  ::prlimit(pid, RLIMIT_AS, &limit, nullptr);
  // Nor may it stage a file larger than twice what it sends plus the
  // constant: past that the system ends it (SIGXFSZ) and no reply comes.
  const rlimit files{2 * staged + test::kDefaultsSlack, 2 * staged + test::kDefaultsSlack};
  ::prlimit(pid, RLIMIT_FSIZE, &files, nullptr);
  const uint64_t before = test::resident_bytes("VmRSS:", pid);
  {
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (const StoreRequest& q : requests) {
      clients.push_back(std::make_unique<test::LoopbackClient>(port));
      clients.back()->send(q.method + " /qv5/k HTTP/1.1\r\nConnection: close\r\n" + q.headers + "\r\n");
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string reply = clients[i]->read_all(std::chrono::seconds(120));
      reads[i].status = reply.substr(0, reply.find("\r\n"));
      const size_t body = reply.find("\r\n\r\n");
      reads[i].body = body == std::string::npos ? "" : reply.substr(body + 4);
    }
  }
  const uint64_t peak = test::resident_bytes("VmHWM:", pid);
  for (StoreRead& r : reads) r.grew = peak > before ? peak - before : 0;
  server.finish(SIGINT);
  return reads;
}

StoreRead get_from_store(const Bytes& container, const std::string& method = "GET", const std::string& headers = "",
                         uint64_t staged = 0, bool trusted = false) {
  return get_from_store_at_once(container, {{method, headers}}, staged, trusted).front();
}

Row run_row(const std::string& domain, const std::function<Bytes()>& input, std::string stream, Where where,
            int backend) {
  const std::string label = domain + " " + (where == Where::kBefore ? "run before " : "run after ") +
                            (stream.empty() ? "largest stream" : stream) + (backend == B_ZSTD ? " (zstd)" : " (xz)");
  return {label, [=] {
            const StreamMap streams = encoded(domain, input());
            const std::string target = stream.empty() ? largest(streams) : stream;
            // A zero run of 512 MiB is a few kilobytes in zstd; xz takes a
            // few dozen for 256 MiB.
            const size_t zeros = backend == B_ZSTD ? size_t(512) << 20 : size_t(256) << 20;
            return crafted(domain, streams, target, where, zeros, backend);
          }};
}

TEST(CraftedAtDefaults, RefusedWithinTwiceTheOutputAndAConstant) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  auto text = [](std::string (*f)()) { return [f] { return Bytes(f()); }; };
  std::vector<Row> rows = {
      run_row("log", text(log_text), "vars", Where::kAfter, B_ZSTD),
      run_row("log", text(log_text), "templates", Where::kBefore, B_ZSTD),
      run_row("log", text(log_text), "tids", Where::kAfter, B_XZ),
      run_row("ssh", text(ssh_text), "templates", Where::kAfter, B_ZSTD),
      run_row("ssh", text(ssh_text), "", Where::kBefore, B_XZ),
      run_row("columnar", text(csv_text), "verbatim", Where::kAfter, B_ZSTD),
      run_row("columnar", text(csv_text), "", Where::kAfter, B_XZ),
      run_row("json", text(ndjson_text), "", Where::kAfter, B_ZSTD),
      run_row("qjson", text(ndjson_text), "verbatim", Where::kAfter, B_ZSTD),
      run_row("qjson", text(ndjson_text), "index", Where::kAfter, B_XZ),
      run_row("qjson2", text(ndjson_text), "", Where::kAfter, B_ZSTD),
      run_row("qcolumnar", text(csv_text), "verbatim", Where::kAfter, B_ZSTD),
      run_row("qcolumnar", text(csv_text), "row_modes", Where::kAfter, B_ZSTD),
      run_row("osm", text(osm_text), "", Where::kAfter, B_ZSTD),
      run_row("vcf", text(vcf_text), "", Where::kAfter, B_ZSTD),
      run_row("jsondoc", text(document_text), "", Where::kAfter, B_ZSTD),
      run_row("dicom", dicom_file, "", Where::kAfter, B_ZSTD),
      // Runs of line feeds within what the container's size allows, which
      // a table of one entry per line would hold many times over.
      {"log 24 MiB of line feeds before templates",
       [&] {
         return crafted("log", encoded("log", Bytes(log_text())), "templates", Where::kBefore, size_t(24) << 20,
                        B_ZSTD, '\n');
       }},
      {"ssh 24 MiB of line feeds after templates",
       [&] {
         return crafted("ssh", encoded("ssh", Bytes(ssh_text())), "templates", Where::kAfter, size_t(24) << 20,
                        B_ZSTD, '\n');
       }},
      // A grown count: 2^25 columns of no bytes, whose table would cost a
      // hundred bytes each, in a value index that a zero run makes of a few
      // kilobytes.
      {"json 2^25 empty columns",
       [&] {
         StreamMap streams = encoded("json", Bytes(ndjson_text()));
         Bytes index;
         put_varint(index, uint64_t(1) << 25);
         index += Bytes(size_t(1) << 25, '\0');
         streams.set("value_index", index);
         return crafted("json", streams, "value_index", Where::kAfter, 0, B_ZSTD);
       }},
      // A grown grid: 2^22 row groups whose index entries are a run of
      // 24 MiB of zero bytes, each a one-byte entry whose record would take
      // eighty. The records are refused as the streams would be, before
      // any is made.
      {"qjson 2^22 row groups of one-byte index entries",
       [&] {
         const StreamMap streams =
             test::grown_grid("qjson", encoded("qjson", Bytes(ndjson_text())), uint64_t(1) << 22, size_t(24) << 20);
         return crafted("qjson", streams, "index", Where::kAfter, 0, B_ZSTD);
       },
       "QV5Error: streams inflate past "},
      {"qjson2 2^22 row groups of one-byte index entries in a template",
       [&] {
         const StreamMap streams = test::grown_grid("qjson", encoded("qjson2", Bytes(ndjson_text())),
                                                    uint64_t(1) << 22, size_t(24) << 20, "t0:");
         return crafted("qjson2", streams, "t0:index", Where::kAfter, 0, B_ZSTD);
       },
       "QV5Error: streams inflate past "},
      {"qcolumnar 2^22 row groups of one-byte index entries",
       [&] {
         const StreamMap streams =
             test::grown_grid("qcolumnar", encoded("qcolumnar", Bytes(csv_text())), uint64_t(1) << 22, size_t(24) << 20);
         return crafted("qcolumnar", streams, "index", Where::kAfter, 0, B_ZSTD);
       },
       "QV5Error: streams inflate past "},
      // A grown count: 2^27 columns of no bytes, in a value index that a
      // zero run makes of a few kilobytes.
      {"jsondoc 2^27 empty columns",
       [&] {
         StreamMap streams = encoded("jsondoc", Bytes(document_text()));
         Bytes index;
         put_varint(index, uint64_t(1) << 27);
         index += Bytes(size_t(1) << 27, '\0');
         streams.set("value_index", index);
         return crafted("jsondoc", streams, "value_index", Where::kAfter, 0, B_ZSTD);
       }},
  };
  for (const Row& row : rows) {
    const Bytes container = row.build();
    ASSERT_LT(container.size(), 65536u) << row.name;
    uint64_t written = 0;
    const test::BoundedOutcome o = test::decompress_at_defaults(container, 0, written);
    const test::BoundedOutcome p = pieces_at_defaults(container);
    for (const auto& [road, outcome] : {std::pair<const char*, const test::BoundedOutcome&>{"decompress", o},
                                        {"pieces", p}}) {
      EXPECT_EQ(outcome.how, "error") << row.name << " (" << road << "): " << outcome.message;
      EXPECT_EQ(outcome.message.rfind(row.refusal, 0), 0u) << row.name << " (" << road << "): " << outcome.message;
      EXPECT_EQ(outcome.message.find("MemoryError"), std::string::npos)
          << row.name << " (" << road << "): " << outcome.message;
      EXPECT_LE(outcome.grew, 2 * written + test::kDefaultsSlack)
          << row.name << " (" << road << "): grew " << outcome.grew / 1e6 << " MB";
    }
    EXPECT_EQ(written, 0u) << row.name;
    // The refusal comes before the first byte: an error reply, not a 200
    // whose body is cut.
    const StoreRead g = get_from_store(container);
    EXPECT_EQ(g.status, "HTTP/1.1 500 Internal Server Error") << row.name;
    EXPECT_NE(g.body.find("<Code>InternalError</Code>"), std::string::npos) << row.name << ": " << g.body;
    EXPECT_LE(g.grew, test::kDefaultsSlack) << row.name << " (store GET): grew " << g.grew / 1e6 << " MB";
  }
}

// The trailer of an original of `n` zero bytes.
Bytes zeros_trailer(size_t n) {
  Sha256 sha;
  const Bytes block(size_t(1) << 20, '\0');
  for (size_t done = 0; done < n; done += block.size()) sha.update(BytesView(block).substr(0, n - done));
  return sha.digest() + Bytes(INTEG_MAGIC);
}

// A framed stream file of one raw frame of `n` zero bytes, no trailer.
Bytes framed_zeros(size_t n) {
  Bytes f = Bytes(MAGIC_STREAM) + char(CODEC_ID.at("log"));
  put_varint(f, 1000);
  const Bytes frame = test::zstd_zero_frame(n);
  put_varint(f, frame.size() + 2);
  return f + Bytes{'\x01', char(B_ZSTD)} + frame;
}

// How a program run ended, and the peak resident size it reached.
struct PeakRun {
  test::ProgramResult result;
  uint64_t peak = 0;
};

// `exe` run at the default settings, its peak resident size as the system
// records it. Launched by a small interpreter: a process forked from this
// large one would carry this one's peak into its record.
// With `file_limit`, no file it writes may grow past that many bytes (a write
// past it ends the program by SIGXFSZ, status 128 + the signal); `env` as
// for run_program.
PeakRun run_with_peak(const std::string& exe, const std::vector<std::string>& args, uint64_t file_limit = 0,
                      std::vector<std::string> env = {}) {
  test::TempDir capture;
  std::vector<std::string> argv = {
      "-c",
      "import resource, subprocess, sys\n"
      "limit = int(sys.argv[3])\n"
      "def cap():\n"
      "    if limit: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
      "with open(sys.argv[1], 'wb') as o, open(sys.argv[2], 'wb') as e:\n"
      "    r = subprocess.run(sys.argv[4:], stdout=o, stderr=e, preexec_fn=cap)\n"
      "code = r.returncode if r.returncode >= 0 else 128 - r.returncode\n"
      "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
      capture.path("out"), capture.path("err"), std::to_string(file_limit), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("QV5_DECODE_LIMIT_MB");
  const test::ProgramResult launcher = test::run_program("/usr/bin/python3", argv, "", env);
  PeakRun out;
  const size_t space = launcher.out.find(' ');
  if (launcher.status != 0 || space == std::string::npos) {
    out.result.err = "the launcher failed: " + launcher.err;
    return out;
  }
  out.result.status = std::stoi(launcher.out.substr(0, space));
  out.peak = std::stoull(launcher.out.substr(space + 1)) << 10;
  out.result.out = read_file(capture.path("out"));
  out.result.err = read_file(capture.path("err"));
  return out;
}

// A trailer whose digest no original has.
Bytes wrong_trailer() { return Bytes(32, 'x') + Bytes(INTEG_MAGIC); }

// The container of `streams` under `domain`, each zstd, with `trailer`.
Bytes packed_zstd(const std::string& domain, const StreamMap& streams, const Bytes& trailer) {
  Bytes out = Bytes(MAGIC) + char(CODEC_ID.at(domain));
  put_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    const Bytes payload = zstd_compress(bytes, 3);
    out.push_back(char(B_ZSTD));
    put_varint(out, payload.size());
    out += payload;
  }
  return out + trailer;
}

// A VCF container whose sample count says 2^17: every line rebuilds as
// three quarters of a megabyte of reference cells.
Bytes vcf_grown_samples() {
  StreamMap streams = encoded("vcf", Bytes(vcf_text()));
  const Bytes& meta = streams.at("meta");
  const auto lines = decode_varint(meta, 0);
  const auto nsamp = decode_varint(meta, lines.pos + 1);
  Bytes grown = meta.substr(0, lines.pos + 1);
  put_varint(grown, uint64_t(1) << 17);
  grown += meta.substr(nsamp.pos);
  streams.set("meta", grown);
  return packed_zstd("vcf", streams, wrong_trailer());
}

// OSM in the canonical layout, so that its elements are structured.
std::string osm_canonical_text() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"test\">\n";
  for (int i = 0; i < 150; ++i)
    s += "  <node id=\"" + std::to_string(1000 + i) + "\" version=\"2\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"48." +
         std::to_string(1000001 + i * 10) + "\" lon=\"11." + std::to_string(5000001 + i * 10) + "\"/>\n";
  s += "  <way id=\"77\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n";
  for (int i = 0; i < 20; ++i) s += "    <nd ref=\"" + std::to_string(1000 + i) + "\"/>\n";
  return s + "    <tag k=\"highway\" v=\"residential\"/>\n  </way>\n</osm>\n";
}

// An OSM container whose way says 2^23 node references, each a zero delta:
// 150 MB of lines from 8 MiB of one byte.
Bytes osm_grown_way() {
  StreamMap streams = encoded("osm", Bytes(osm_canonical_text()));
  EXPECT_NE(streams.at("opcodes").find('\x02'), std::string::npos) << "the way is kept verbatim";
  Bytes count;
  put_varint(count, uint64_t(1) << 23);
  streams.set("w_ndcnt", count);
  streams.set("w_ndref", Bytes(size_t(1) << 23, '\0'));
  return packed_zstd("osm", streams, wrong_trailer());
}

// A DICOM container whose pixels are a JPEG 2000 image of `side` x `side`
// samples of `bits` bits, every byte 7 (the encoder's own coding of it, kept
// as a fixture: coding tens of MiB takes seconds): tens or hundreds of MiB
// from a payload of a few hundred bytes, which the image decoder holds as
// 32-bit samples.
Bytes dicom_constant_image(uint64_t side, uint64_t bits, const std::string& fixture) {
  const Bytes j2k = read_file(QV5_SOURCE_DIR "/tests/data/engine/" + fixture);
  const StreamMap real = encoded("dicom", dicom_file());
  const Bytes pre = dicom_header(side, bits);
  Bytes meta = {'\x01', char(10), char(1)};  // JPEG 2000, an image payload
  for (uint64_t v : {side, side, uint64_t(1), bits, uint64_t(0)}) put_varint(meta, v);
  StreamMap streams;
  streams.set("meta", meta);
  streams.set("pre", pre);
  streams.set("suf", real.at("suf"));
  streams.set("pix", j2k);
  Sha256 sha;
  sha.update(pre);
  const Bytes row(side * (bits / 8), '\x07');
  for (uint64_t r = 0; r < side; ++r) sha.update(row);
  sha.update(real.at("suf"));
  return packed_zstd("dicom", streams, sha.digest() + Bytes(INTEG_MAGIC));
}

// Containers whose streams are honest about their form but rebuild to
// hundreds of megabytes: each is decoded at the default settings a piece at
// a time, so that memory stays within twice what it wrote plus a constant
// (and raw payloads within the constant alone), and one whose digest does
// not match leaves nothing.
TEST(CraftedAtDefaults, DecodedInPiecesWithinTwiceTheOutput) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const size_t run = size_t(256) << 20;
  struct Case {
    std::string name;
    std::function<Bytes()> build;
    // What the decode writes or stages before its verdict.
    uint64_t output;
    // Its digest matches: written whole; else refused at the end.
    bool whole;
    // Memory may grow by no more than kDefaultsSlack whatever the output.
    bool constant;
    // Read from the store as well, with a GET and a HEAD.
    bool store = false;
  };
  const std::vector<Case> cases = {
      {"raw zstd payload of 256 MiB",
       [&] { return Bytes(MAGIC) + char(RAW_ID) + char(B_ZSTD) + test::zstd_zero_frame(run) + zeros_trailer(run); }, run,
       true, true},
      {"framed raw zstd frame of 256 MiB",
       [&] { return framed_zeros(run) + wrong_trailer(); }, run, false, true, true},
      {"framed raw zstd frame of 256 MiB, its digest right",
       [&] { return framed_zeros(run) + zeros_trailer(run); }, run, true, true, true},
      {"vcf 2^17 samples", vcf_grown_samples, 256u << 20, false, false},
      {"osm way of 2^23 references", osm_grown_way, 160u << 20, false, false},
      {"dicom JPEG 2000 16-bit image of 72 MiB",
       [] { return dicom_constant_image(6144, 16, "constant_6144x6144x16.j2k"); }, 73u << 20, true, false, true},
      {"dicom JPEG 2000 8-bit image of 64 MiB",
       [] { return dicom_constant_image(8192, 8, "constant_8192x8192x8.j2k"); }, 65u << 20, true, false, true},
      {"dicom JPEG 2000 8-bit image of 256 MiB",
       [] { return dicom_constant_image(16384, 8, "constant_16384x16384x8.j2k"); }, 257u << 20, true, false, true},
  };
  for (const Case& c : cases) {
    const Bytes container = c.build();
    ASSERT_LT(container.size(), 65536u) << c.name;
    uint64_t written = 0;
    const test::BoundedOutcome o = test::decompress_at_defaults(container, c.output, written);
    if (c.whole) {
      EXPECT_EQ(o.how, "ok") << c.name << ": " << o.message;
      EXPECT_GT(written, 0u) << c.name;
    } else {
      EXPECT_EQ(o.how, "error") << c.name << ": " << o.message;
      EXPECT_EQ(o.message.rfind("QV5Error: INTEGRITY CHECK FAILED", 0), 0u) << c.name << ": " << o.message;
      EXPECT_EQ(written, 0u) << c.name;
    }
    EXPECT_LE(o.grew, (c.constant ? 0 : 2 * written) + test::kDefaultsSlack)
        << c.name << ": grew " << o.grew / 1e6 << " MB, wrote " << written / 1e6 << " MB";
    // `qv5 integrity` decodes as decompress does and costs what it costs:
    // the digest is taken as the reconstruction is read back, never of all
    // of it held at once.
    {
      test::TempDir dir;
      const std::string in = dir.write("crafted.qv5", container);
      const PeakRun i = run_with_peak(QV5_BIN_DIR "/qv5", {"integrity", in});
      if (c.whole) {
        EXPECT_EQ(i.result.status, 0) << c.name << ": " << i.result.err;
        EXPECT_NE(i.result.out.find(in + ": integrity OK  (sha256 "), std::string::npos) << c.name << ": " << i.result.out;
      } else {
        EXPECT_EQ(i.result.status, 2) << c.name;
        EXPECT_EQ(i.result.err, in + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n") << c.name;
      }
      EXPECT_LE(i.peak, (c.constant ? 0 : 2 * written) + test::kDefaultsSlack)
          << c.name << " (integrity): peak " << i.peak / 1e6 << " MB, wrote " << written / 1e6 << " MB";
    }
    if (!c.store) continue;
    if (!c.whole) {
      // Refused before its status on every road, having staged nothing.
      for (const auto& [method, headers] : {std::pair<std::string, std::string>{"GET", ""},
                                            {"HEAD", ""},
                                            {"GET", "Range: bytes=0-99\r\n"}}) {
        const StoreRead g = get_from_store(container, method, headers);
        EXPECT_EQ(g.status, "HTTP/1.1 500 Internal Server Error") << c.name << " (store " << method << headers << ")";
        EXPECT_LE(g.grew, test::kDefaultsSlack) << c.name << " (store " << method << "): grew " << g.grew / 1e6 << " MB";
      }
      // Beside its own sidecar (the digest it declares recorded) too: a
      // GET and a range decode it to its end before their status.
      for (const std::string& headers : {std::string(), std::string("Range: bytes=0-99\r\n")}) {
        const StoreRead g = get_from_store(container, "GET", headers, 0, true);
        EXPECT_EQ(g.status, "HTTP/1.1 500 Internal Server Error") << c.name << " (store GET, own sidecar" << headers << ")";
        EXPECT_LE(g.grew, test::kDefaultsSlack) << c.name << " (store GET, own sidecar): grew " << g.grew / 1e6 << " MB";
      }
      continue;
    }
    {
      const StoreRead g = get_from_store(container, "GET", "Range: bytes=10-109\r\n", 100);
      EXPECT_EQ(g.status, "HTTP/1.1 206 Partial Content") << c.name << ": " << g.body.substr(0, 200);
      EXPECT_EQ(g.body.size(), 100u) << c.name;
    }
    // The sidecar is another original's, so the store learns the size by a
    // decode that counts: a HEAD makes that one decode, a GET that one and
    // the one it sends, and neither holds more than the one road above.
    const StoreRead g = get_from_store(container, "GET", "", written);
    EXPECT_EQ(g.status, "HTTP/1.1 200 OK") << c.name << ": " << g.body.substr(0, 200);
    EXPECT_EQ(g.body.size(), written) << c.name;
    EXPECT_LE(g.grew, 2 * written + test::kDefaultsSlack) << c.name << " (store GET): grew " << g.grew / 1e6 << " MB";
    // With the container's own sidecar the size is known, and a decode
    // that runs confined is still run once before the status.
    const StoreRead t = get_from_store(container, "GET", "", written, true);
    EXPECT_EQ(t.status, "HTTP/1.1 200 OK") << c.name << ": " << t.body.substr(0, 200);
    EXPECT_EQ(t.body.size(), written) << c.name;
    EXPECT_LE(t.grew, 2 * written + test::kDefaultsSlack) << c.name << " (store GET): grew " << t.grew / 1e6 << " MB";
    const StoreRead h = get_from_store(container, "HEAD", "", written);
    EXPECT_EQ(h.status, "HTTP/1.1 200 OK") << c.name << ": " << h.body.substr(0, 200);
    EXPECT_EQ(h.body, "") << c.name;
    EXPECT_LE(h.grew, 2 * written + test::kDefaultsSlack) << c.name << " (store HEAD): grew " << h.grew / 1e6 << " MB";
  }
}

// The DICOM container of such a codestream as a `side`-square image (with
// `header_side`, what the file's header declares instead); its trailer
// matches nothing, since the refusal comes before any digest is checked.
Bytes dicom_image_payload(uint32_t side, int tid, const Bytes& pix, uint32_t header_side,
                          std::optional<uint32_t> pixel_length = std::nullopt) {
  const StreamMap real = encoded("dicom", dicom_file());
  Bytes meta = {'\x01', char(tid), char(1)};  // an image payload
  for (uint64_t v : {uint64_t(side), uint64_t(side), uint64_t(1), uint64_t(8), uint64_t(0)}) put_varint(meta, v);
  StreamMap streams;
  streams.set("meta", meta);
  streams.set("pre", dicom_header(header_side, 8, pixel_length));
  streams.set("suf", real.at("suf"));
  streams.set("pix", pix);
  return packed_zstd("dicom", streams, wrong_trailer());
}

Bytes dicom_many_tiles(uint32_t side, uint32_t tile_w, uint32_t tile_h, bool every_tile) {
  return dicom_image_payload(side, 10, test::many_tile_codestream(side, tile_w, tile_h, every_tile), side);
}

// A flat 64-square image coded as JPEG 2000 (one tile) or JPEG-LS whose own
// header is made to declare `side` square, in a container whose meta says
// the same and whose file header says 64 square (or `header_side` square
// with a PixelData value of `pixel_length` bytes): the payload claims an
// image the file does not declare (or cannot hold). For JPEG 2000,
// code-blocks of 4x4, of which the library would set up every one of the
// tile's.
Bytes dicom_claiming(int tid, uint32_t side, uint32_t header_side = 64,
                     std::optional<uint32_t> pixel_length = std::nullopt) {
  Bytes pix = *LosslessDICOM::encode_image(tid, Bytes(64 * 64, '\x10'), DicomGeometry{64, 64, 1, 8});
  auto be = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) pix[at + i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF);
  };
  if (tid == 10) {
    for (size_t at : {8, 12, 24, 28}) be(at, side, 4);
    const size_t cod = pix.find("\xFF\x52");
    pix[cod + 9] = pix[cod + 10] = '\0';
  } else {
    const size_t sof = pix.find("\xFF\xF7");
    be(sof + 5, side, 2);
    be(sof + 7, side, 2);
  }
  return dicom_image_payload(side, tid, pix, header_side, pixel_length);
}


// Payloads that make a third-party decoder set up far more than they carry
// are refused on every road, within the constant: the command line, a
// decode in this process (whose decoder runs in a confined child, counted
// here), and the store's GET and HEAD, answered with an error status
// before any byte of a body.
TEST(CraftedAtDefaults, ThirdPartyDecodersRefuseWithinTheConstant) {
  struct Case {
    std::string name;
    std::function<Bytes()> build;
    std::string refusal;  // what the refusal says
    // Stopped by the address-space limit alone, which sanitizer builds do
    // not set (the decode would take a GiB there).
    bool by_memory_limit = false;
  } cases[] = {
      {"dicom JPEG 2000 4096-square of 61,696 tiles, one per row present",
       [] { return dicom_many_tiles(4096, 16, 17, false); },
       "dicom: corrupt JPEG 2000 payload: it declares more tiles than its "},
      {"dicom JPEG 2000 46000-square of 65,025 tiles, one per row present",
       [] { return dicom_many_tiles(46000, 181, 181, false); },
       "dicom: corrupt JPEG 2000 payload: it declares more tiles than its "},
      // Every tile present, so no count is out of range: the library's own
      // allowance stops it.
      // A payload claiming another image than its file's header declares
      // is refused before any decoder is set up, whatever it claims.
      {"dicom JPEG 2000 one 46000-square tile of 4x4 code-blocks in a 64-square file",
       [] { return dicom_claiming(10, 46000); },
       "dicom: the image payload does not match the file's header"},
      {"dicom JPEG-LS 46000-square in a 64-square file", [] { return dicom_claiming(11, 46000); },
       "dicom: the image payload does not match the file's header"},
      // Header, meta and payload all declare 46000 square, but the file they
      // rebuild held 4096 bytes of pixel data: the image is refused by what
      // the original can hold, before any decoder is set up.
      {"dicom JPEG 2000 one 46000-square tile of 4x4 code-blocks, 4096 bytes of pixel data",
       [] { return dicom_claiming(10, 46000, 46000, 64 * 64); },
       "dicom: the image payload (2116000000 bytes) does not fit the pixel data the file's header declares"},
      {"dicom JPEG-LS 46000-square, 4096 bytes of pixel data", [] { return dicom_claiming(11, 46000, 46000, 64 * 64); },
       "dicom: the image payload (2116000000 bytes) does not fit the pixel data the file's header declares"},
      {"dicom JPEG 2000 4096-square of 61,696 tiles, all present", [] { return dicom_many_tiles(4096, 16, 17, true); },
       "dicom: the JPEG 2000 payload cannot be decoded within 96 MB of memory and 30 CPU-seconds", true},
  };
  for (const Case& c : cases) {
    if (c.by_memory_limit && test::kAddressSanitizer) continue;
    const Bytes container = c.build();
    ASSERT_LT(container.size(), 65536u) << c.name;
    test::TempDir dir;
    const std::string in = dir.write("crafted.qv5", container);
    const test::ProgramResult r =
        test::run_program(QV5_BIN_DIR "/qv5", {"decompress", in, dir.path("out")}, "", {"QV5_DECODE_LIMIT_MB"});
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(path_exists(dir.path("out"))) << c.name;
    if (test::kAddressSanitizer) continue;  // the caps below do not fit the sanitizer's shadow
    uint64_t written = 0;
    const test::BoundedOutcome o = test::decompress_at_defaults(container, 0, written);
    EXPECT_EQ(o.how, "error") << c.name << ": " << o.message;
    EXPECT_NE(o.message.find(c.refusal), std::string::npos) << c.name << ": " << o.message;
    EXPECT_LE(o.grew, test::kDefaultsSlack) << c.name << ": grew " << o.grew / 1e6 << " MB";
    EXPECT_EQ(written, 0u) << c.name;
    for (const char* method : {"GET", "HEAD"}) {
      const StoreRead g = get_from_store(container, method);
      EXPECT_EQ(g.status, "HTTP/1.1 500 Internal Server Error") << c.name << " (" << method << ")";
      EXPECT_LE(g.grew, test::kDefaultsSlack) << c.name << " (store " << method << "): grew " << g.grew / 1e6 << " MB";
    }
    // A GET, a HEAD and a range at once: refused together within what one
    // is (the decoders they would start share the store's limit).
    const std::vector<StoreRead> together =
        get_from_store_at_once(container, {{"GET", ""}, {"HEAD", ""}, {"GET", "Range: bytes=0-99\r\n"}});
    for (const StoreRead& g : together) {
      EXPECT_EQ(g.status, "HTTP/1.1 500 Internal Server Error") << c.name << " (three at once)";
      EXPECT_LE(g.grew, test::kDefaultsSlack) << c.name << " (store, three at once): grew " << g.grew / 1e6 << " MB";
    }
    // Where the sidecar gives the size, the decode is still run to its end
    // before the status goes out: a refusal is no 200 cut short.
    const StoreRead t = get_from_store(container, "GET", "", 0, true);
    EXPECT_EQ(t.status, "HTTP/1.1 500 Internal Server Error") << c.name << " (GET, the container's sidecar)";
    EXPECT_EQ(t.body.find("HTTP/1.1 200"), std::string::npos) << c.name;
  }
}

// A log container of `lines` copies of one line without variables: a few
// kilobytes that rebuild honestly to `lines` times its length. With
// `trailer`, the digest of that.
Bytes log_of_one_line(uint64_t lines, bool trailer) {
  const Bytes line = "2024-05-01 INFO worker served the request from the pool\n";
  Bytes meta;
  put_varint(meta, lines);
  meta.push_back('\x01');
  StreamMap streams;
  streams.set("meta", meta);
  streams.set("templates", line.substr(0, line.size() - 1));
  streams.set("flags", Bytes(lines, '\x01'));
  streams.set("tids", Bytes(lines, '\x00'));
  streams.set("vars", "");
  streams.set("verbatim", "");
  if (!trailer) return packed_zstd("log", streams, "");
  Sha256 sha;
  Bytes block;
  for (int i = 0; i < 4096; ++i) block += line;
  for (uint64_t done = 0; done < lines; done += 4096)
    sha.update(BytesView(block).substr(0, std::min<uint64_t>(4096, lines - done) * line.size()));
  return packed_zstd("log", streams, sha.digest() + Bytes(INTEG_MAGIC));
}

// A file without a trailer has nothing to be verified against: `integrity`
// says so from the file's layout, decoding nothing, however much the file
// would rebuild to; a layout that shows the file cut or its trailer damaged
// is refused as invalid, also without a decode. With its trailer the same
// container is decoded and verified within what decompress costs.
TEST(CraftedAtDefaults, IntegrityOfALargeContainerCostsWhatItsDecodeCosts) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow pages blur the resident size";
  const uint64_t lines = uint64_t(4) << 20;
  const uint64_t output = lines * 56;
  test::TempDir dir;
  const Bytes bare = log_of_one_line(lines, false);
  ASSERT_LT(bare.size(), 65536u);
  struct Case {
    std::string name;
    Bytes file;
    int status;
    std::string out, err;
    uint64_t peak;
  } cases[] = {
      {"trailerless", bare, 1, ": no integrity trailer (cannot verify)\n", "", test::kDefaultsSlack},
      {"cut", bare.substr(0, bare.size() - 1), 2, "",
       ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n", test::kDefaultsSlack},
      {"damaged-trailer", bare + Bytes(32, 'x') + "\xA1\x53\x36\x02", 2, "",
       ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n", test::kDefaultsSlack},
      {"framed-trailerless", framed_zeros(size_t(256) << 20), 1,
       ": no integrity trailer (cannot verify)\n  " + std::string(STREAM_END_UNSEEN) + "\n", "",
       test::kDefaultsSlack},
      {"with-trailer", log_of_one_line(lines, true), 0, ": integrity OK  (sha256 ", "",
       2 * output + test::kDefaultsSlack},
  };
  for (const Case& c : cases) {
    const std::string in = dir.write(c.name + ".qv5", c.file);
    const PeakRun r = run_with_peak(QV5_BIN_DIR "/qv5", {"integrity", in});
    EXPECT_EQ(r.result.status, c.status) << c.name << ": " << r.result.err;
    if (c.status == 0) {
      EXPECT_NE(r.result.out.find(in + c.out), std::string::npos) << c.name << ": " << r.result.out;
      EXPECT_NE(r.result.out.find("(" + group_digits(static_cast<int64_t>(output)) + " bytes, hashed, nothing written)"),
                std::string::npos)
          << r.result.out;
    } else {
      EXPECT_EQ(r.result.out, c.out.empty() ? "" : in + c.out) << c.name;
    }
    EXPECT_EQ(r.result.err, c.err.empty() ? "" : in + c.err) << c.name;
    EXPECT_LE(r.peak, c.peak) << c.name << ": peak " << r.peak / 1e6 << " MB";
  }
}

// `integrity` hashes the reconstruction as it is rebuilt and writes none of
// it: under a file-size limit far below the output, with an empty private
// temporary directory, each kind of container it checks is verified, the
// directory stays empty and the memory stays far below the output.
TEST(CraftedAtDefaults, IntegrityWritesNothing) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow pages blur the resident size";
  const size_t n = size_t(256) << 20;
  const uint64_t lines = uint64_t(4) << 20;
  // Two streams of a byte per line: 34 MiB together, past the 32 MiB above
  // which decompress keeps such streams in scratch files.
  const uint64_t big_lines = uint64_t(17) << 20;
  test::TempDir dir;
  const std::string tmp = dir.path("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const struct {
    std::string name;
    Bytes file;
    uint64_t output;
  } cases[] = {
      {"raw", Bytes(MAGIC) + char(RAW_ID) + char(B_ZSTD) + test::zstd_zero_frame(n) + zeros_trailer(n), n},
      {"framed", framed_zeros(n) + zeros_trailer(n), n},
      {"streams", log_of_one_line(lines, true), lines * 56},
      // Streams large enough that decompress keeps them in scratch files:
      // here they are inflated as the decode reads them.
      {"large streams", log_of_one_line(big_lines, true), big_lines * 56},
  };
  for (const auto& c : cases) {
    const std::string in = dir.write(c.name + ".qv5", c.file);
    // A limit above the default: the user's word that the file is trusted,
    // so its streams may be far larger than the file.
    const PeakRun r = run_with_peak(QV5_BIN_DIR "/qv5", {"integrity", in}, uint64_t(1) << 20,
                                    {"TMPDIR=" + tmp, "QV5_DECODE_LIMIT_MB=20000"});
    EXPECT_EQ(r.result.status, 0) << c.name << ": " << r.result.err;
    EXPECT_NE(r.result.out.find("(" + group_digits(static_cast<int64_t>(c.output)) + " bytes, hashed, nothing written)\n"),
              std::string::npos)
        << c.name << ": " << r.result.out;
    EXPECT_NE(r.result.out.find(in + ": integrity OK  (sha256 "), std::string::npos) << c.name << ": " << r.result.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.name;
    EXPECT_LE(r.peak, test::kDefaultsSlack) << c.name << ": peak " << r.peak / 1e6 << " MB";
  }
}

// A qjson archive of a few dozen kilobytes whose rows are many small
// cells: exported to Arrow, in either format, memory stays within twice
// what is written plus the constant, never the whole table of cells.
TEST(CraftedAtDefaults, ArrowExportOfManySmallCellsWithinTwiceTheOutput) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow pages blur the resident size";
  test::TempDir dir;
  {
    Bytes events;
    const char* kinds[] = {"click", "view", "buy"};
    for (int i = 0; i < 600000; ++i)
      events += "{\"user\":" + std::to_string(i % 10) + ",\"event\":\"" + kinds[i % 3] + "\",\"page\":" +
                std::to_string(i % 7) + ",\"ok\":1,\"ms\":2,\"tag\":\"a\",\"n\":3,\"x\":4,\"y\":5,\"z\":6}\n";
    const std::string in = dir.write("events.ndjson", events);
    const test::ProgramResult c =
        test::run_program(QV5_BIN_DIR "/qv5", {"compress", "qjson", in, dir.path("events.qv5"), "--keep-queryable"});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  ASSERT_LT(file_size(dir.path("events.qv5")).value_or(0), 65536u);
  for (const std::string format : {"feather", "ipc"}) {
    const std::string out = dir.path("events." + format);
    const PeakRun r = run_with_peak(QV5_BIN_DIR "/qv5", {"arrow", dir.path("events.qv5"), out, "--format", format});
    ASSERT_EQ(r.result.status, 0) << format << ": " << r.result.err;
    const uint64_t written = file_size(out).value_or(0);
    EXPECT_EQ(r.result.out, "wrote " + group_digits(static_cast<int64_t>(written)) + " bytes -> " + out + "  (" +
                                format + ")\n");
    EXPECT_LE(r.peak, 2 * written + test::kDefaultsSlack)
        << format << ": peak " << r.peak / 1e6 << " MB, wrote " << written / 1e6 << " MB";
  }
}

// The program: at the default and at the untrusted default of 4096 the
// stream allowance refuses with status 2 and its message; a setting above
// that trusts the file up to the limit, and the rule on unused bytes then
// refuses it once decoded.
TEST(CraftedAtDefaults, ProgramRefusesUnlessTheSettingTrustsTheFile) {
  test::TempDir dir;
  // 80 MiB of empty variables after the real ones, which no line uses.
  const Bytes container = crafted("log", encoded("log", Bytes(log_text())), "vars", Where::kAfter,
                                  size_t(80) << 20, B_ZSTD, '\n');
  const std::string in = dir.write("c.qv5", container);
  const std::string allowance = "streams inflate past ";
  struct Case {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"QV5_DECODE_LIMIT_MB"}, "error: " + allowance},
      {{"QV5_DECODE_LIMIT_MB=4096"}, "error: " + allowance},
      {{"QV5_DECODE_LIMIT_MB=8192"}, "error: not a valid QV-5 file (QV5Error: corrupt container: its streams hold "},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r =
        test::run_program(QV5_BIN_DIR "/qv5", {"decompress", in, dir.path("out")}, "", c.env);
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.env[0] << ": " << r.err;
    EXPECT_EQ(r.status, 2) << c.env[0];
    EXPECT_FALSE(path_exists(dir.path("out"))) << c.env[0];
  }
}

}  // namespace
}  // namespace qv5
