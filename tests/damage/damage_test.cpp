// Every road that reads a container, over damaged copies of a small
// container of each kind the build writes: bits changed at every byte of its
// head and tail and at bytes spread over its middle (QV5_DAMAGE_FULL=1: every
// bit of every byte), a byte appended, a second container appended, and cuts
// to a quarter, half, inside the trailer and all but the last byte. Each copy
// is refused (status 2, or the status the program gives a file it cannot
// query or a failed verification; a 5xx before any body; an MCP error
// result; an error chip on the search page) or answered exactly as the sound
// container is; a cut or appended copy is refused. Anything else is a silent
// wrong answer, reported with the road, the damage and its offset.
//
// The kinds and the roads are one list each. A kind the build can write, a
// program, a subcommand or an MCP tool without a row fails the test, as a
// program without a row fails the bad-input table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kBin = QV5_BIN_DIR;

// ---------------------------------------------------------------------------
// Damages

enum class Sweep {
  kEveryBit,   // all eight one-bit changes of every byte
  // For a road that costs a process or a request per copy: every byte of
  // the head and the tail (where headers, indexes and trailers are) and 48
  // bytes spread over the middle, the bit rotating with the offset.
  kSpread,
};

struct Damage {
  std::string what;  // "bit 3 of byte 120", "cut to 1/2", ...
  Bytes bytes;       // the damaged file
  // A container cut short or with bytes after its end is not the container
  // written, whatever a reader makes of it: every road refuses it. A bit
  // changed may leave the answer as it was (a byte nothing reads).
  bool must_refuse = false;
};

// Where the frames of a framed stream file end, its header's end first and
// its last frame's end last (the trailer not counted); nothing for another
// kind of file. A file cut at one of them holds whole frames only: nothing
// but its trailer shows that frames are missing.
std::vector<size_t> frame_ends(const Bytes& file) {
  std::vector<size_t> ends;
  if (!BytesView(file).starts_with(BytesView("QV5\x03", 4)) || file.size() < 5 + 36) return ends;
  const BytesView core = BytesView(file).substr(0, file.size() - 36);
  try {
    size_t pos = decode_varint(core, 5).pos;  // the chunk-line count
    ends.push_back(pos);
    while (pos < core.size()) {
      const auto len = decode_varint(core, pos);
      if (len.value > core.size() - len.pos) return {};
      pos = len.pos + static_cast<size_t>(len.value);
      ends.push_back(pos);
    }
  } catch (const Error&) {
    return {};
  }
  return ends;
}

// A framed stream file cut at each frame boundary, from its header alone to
// all its frames without the trailer: each must be refused.
std::vector<Damage> frame_cuts(const Bytes& sound) {
  std::vector<Damage> out;
  const std::vector<size_t> ends = frame_ends(sound);
  for (size_t i = 0; i < ends.size(); ++i)
    out.push_back({"cut after frame " + std::to_string(i) + " of " + std::to_string(ends.size() - 1) +
                       (i == 0 ? " (the header alone)" : i + 1 == ends.size() ? " (the trailer cut off)" : ""),
                   sound.substr(0, ends[i]), true});
  return out;
}

// `ends_covered`: the kind's end is covered (a trailer, a recorded size),
// so a cut or appended copy must be refused. `frame_cuts_only`: only the
// cuts at frame boundaries.
std::vector<Damage> damages_of(const Bytes& sound, Sweep sweep, bool ends_covered = true,
                               bool frame_cuts_only = false) {
  static const bool full = [] {
    const char* v = std::getenv("QV5_DAMAGE_FULL");
    return v && std::string(v) == "1";
  }();
  if (full) sweep = Sweep::kEveryBit;
  std::vector<Damage> out = frame_cuts(sound);
  if (frame_cuts_only) return out;
  const size_t n = sound.size();
  constexpr size_t kEnds = 48, kMiddle = 48;
  for (size_t i = 0; i < n; ++i) {
    if (sweep == Sweep::kSpread && i >= kEnds && i + kEnds < n) {
      const size_t span = n - 2 * kEnds, step = std::max<size_t>(1, span / kMiddle);
      if ((i - kEnds) % step != 0) continue;
    }
    for (int bit = 0; bit < 8; ++bit) {
      if (sweep != Sweep::kEveryBit && bit != static_cast<int>(i % 8)) continue;
      Bytes b = sound;
      b[i] = static_cast<char>(b[i] ^ (1 << bit));
      out.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(i), std::move(b)});
    }
  }
  const bool r = ends_covered;
  out.push_back({"one byte appended", sound + "\n", r});
  out.push_back({"a second container appended", sound + sound, r});
  out.push_back({"cut to 1/4", sound.substr(0, n / 4), r});
  out.push_back({"cut to 1/2", sound.substr(0, n / 2), r});
  // A SHA-256 trailer is the last 32 bytes and a little more: this cut
  // leaves part of it.
  if (n > 48) out.push_back({"cut inside the trailer", sound.substr(0, n - 20), r});
  out.push_back({"last byte cut", sound.substr(0, n - 1), r});
  return out;
}

// ---------------------------------------------------------------------------
// Kinds: what the build writes that a road reads, each made by the build's
// own writer from a small original.

// Small originals, shaped like the data each writer is for.
Bytes csv_text() {
  Bytes s = "ts,name,val\n";
  for (int i = 1; i <= 40; ++i) s += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 13 % 101) + "\n";
  return s;
}
Bytes ndjson_text() {
  Bytes s;
  for (int i = 1; i <= 30; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"k\": \"v" + std::to_string(i % 5) + "\", \"x\": " + std::to_string(i * 7 % 13) + "}\n";
  return s;
}
Bytes log_text(int lines) {
  Bytes s;
  for (int i = 0; i < lines; ++i)
    s += "2024-01-0" + std::to_string(i % 9 + 1) + " 10:" + std::to_string(10 + i % 50) + ":00 INFO worker " +
         std::to_string(i % 4) + " finished job " + std::to_string(i * 37) + " in " + std::to_string(i % 13) + " ms\n";
  return s;
}
// Bytes nothing can shrink: the writer stores them as they are.
Bytes noise(size_t n) {
  Bytes s;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s += static_cast<char>(x & 0xff);
  }
  return s;
}
Bytes y4m(int w, int h, int frames) {
  Bytes s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n";
  for (int f = 0; f < frames; ++f) {
    s += "FRAME\n";
    for (int i = 0; i < w * h * 3 / 2; ++i) s += static_cast<char>((i * 7 + f * 3 + (i / w) * 5) & 0xff);
  }
  return s;
}
// The line-oriented originals of the framed kinds, long enough for a
// codec to win some of their frames.
Bytes sshd_text(int lines) {
  Bytes s;
  for (int i = 0; i < lines; ++i)
    s += "Jan  " + std::to_string(i % 9 + 1) + " 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 50) +
         " host sshd[" + std::to_string(1000 + i * 7) + "]: " + (i % 3 ? "Accepted" : "Failed") + " password for user" +
         std::to_string(i % 5) + " from 10.0." + std::to_string(i % 4) + "." + std::to_string(i % 200) + " port " +
         std::to_string(40000 + i * 13) + " ssh2\n";
  return s;
}
Bytes csv_rows(int rows) {
  Bytes s = "ts,name,val\n";
  for (int i = 1; i <= rows; ++i) s += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 13 % 101) + "\n";
  return s;
}
Bytes ndjson_rows(int rows) {
  Bytes s;
  for (int i = 1; i <= rows; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"k\": \"v" + std::to_string(i % 5) + "\", \"x\": " + std::to_string(i * 7 % 13) + "}\n";
  return s;
}
Bytes vcf_text(int records) {
  Bytes s = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int i = 0; i < records; ++i)
    s += "1\t" + std::to_string(100 + i * 17) + "\t.\t" + "ACGT"[i % 4] + "\t" + "GTCA"[i % 4] + "\t" +
         std::to_string(30 + i % 20) + "\tPASS\tDP=" + std::to_string(10 + i % 7) + "\n";
  return s;
}
Bytes integer_column() {
  Bytes s;
  for (int i = 0; i < 60; ++i) s += std::to_string(i * 3 + i % 5) + "\n";
  return s;
}

struct Kind {
  std::string name;
  // The original and the writer's arguments: "IN" the original, "OUT" the
  // container, run in the fixture's folder.
  std::string original_name;
  std::function<Bytes()> original;
  std::vector<std::vector<std::string>> writers;  // program + arguments, run in order
  std::string input;    // what a road is given: a file or a folder
  std::string damaged;  // the file damaged, relative to the fixture's folder
  // The damaged file holds the container as base64 in an element: after the
  // first ">" that follows `embedded_after`, up to `embedded_before`. The
  // container's bytes are damaged and put back; the rest (the page's record
  // of what it embedded) stays as built.
  std::string embedded_after = "", embedded_before = "";
  // Whether a cut or appended copy must be refused: false for text a
  // reader may read with a line more or less (the manifest's JSON).
  bool ends_covered = true;
  // Only cut at its frame boundaries: a framed stream file of another
  // codec, whose other damages the framed kind of the log codec stands for.
  bool frame_cuts_only = false;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"plain container", "t.log", [] { return log_text(400); },
       {{"qv5", "compress", "log", "t.log", "c.qv5"}}, "c.qv5", "c.qv5"},
      {"raw-fallback xz", "t.log", [] { return log_text(12); },
       {{"qv5", "compress", "log", "t.log", "c.qv5"}}, "c.qv5", "c.qv5"},
      {"raw-fallback zstd", "t.log", [] { return log_text(12); },
       {{"qv5", "compress", "log", "t.log", "c.qv5", "--backend", "zstd"}}, "c.qv5", "c.qv5"},
      {"raw-fallback stored", "r.bin", [] { return noise(300); },
       {{"qv5", "compress", "auto", "r.bin", "c.qv5"}}, "c.qv5", "c.qv5"},
      {"framed stream", "t.log", [] { return log_text(40); },
       {{"qv5", "compress", "log", "t.log", "c.qv5", "--stream", "--chunk-lines", "15"}}, "c.qv5", "c.qv5"},
      {"framed ssh stream", "t.log", [] { return sshd_text(1200); },
       {{"qv5", "compress", "ssh", "t.log", "c.qv5", "--stream", "--chunk-lines", "500"}}, "c.qv5", "c.qv5", "", "",
       true, true},
      {"framed columnar stream", "t.csv", [] { return csv_rows(1200); },
       {{"qv5", "compress", "columnar", "t.csv", "c.qv5", "--stream", "--chunk-lines", "500"}}, "c.qv5", "c.qv5", "",
       "", true, true},
      {"framed json stream", "t.ndjson", [] { return ndjson_rows(1200); },
       {{"qv5", "compress", "json", "t.ndjson", "c.qv5", "--stream", "--chunk-lines", "500"}}, "c.qv5", "c.qv5", "",
       "", true, true},
      {"framed vcf stream", "t.vcf", [] { return vcf_text(1200); },
       {{"qv5", "compress", "vcf", "t.vcf", "c.qv5", "--stream", "--chunk-lines", "500"}}, "c.qv5", "c.qv5", "", "",
       true, true},
      {"queryable columnar", "t.csv", csv_text,
       {{"qv5", "compress", "qcolumnar", "t.csv", "c.qv5", "--keep-queryable"}}, "c.qv5", "c.qv5"},
      {"queryable json", "t.ndjson", ndjson_text,
       {{"qv5", "compress", "qjson", "t.ndjson", "c.qv5", "--keep-queryable"}}, "c.qv5", "c.qv5"},
      {"bundle", "t.csv", csv_text,
       {{"qv5", "bundle", "c.qv5", "t.csv", "t.log"}}, "c.qv5", "c.qv5"},
      {"table segment", "t.csv", csv_text,
       {{"qv5_table", "tab", "append", "t.csv"}, {"qv5_table", "tab", "append", "t.csv"}}, "tab",
       "tab/seg_000001.qv5"},
      {"table manifest", "t.csv", csv_text,
       {{"qv5_table", "tab", "append", "t.csv"}, {"qv5_table", "tab", "append", "t.csv"}}, "tab",
       "tab/_manifest.json", "", "", false},
      {"media", "c.y4m", [] { return y4m(16, 16, 2); }, {{"qv5", "media", "build", "c.y4m", "c.qv5m"}}, "c.qv5m",
       "c.qv5m"},
      {".qv5o", "col.txt", integer_column, {{"qv5", "optimize", "compress", "col.txt", "c.qv5o"}}, "c.qv5o", "c.qv5o"},
      {".qv5v", "c.y4m", [] { return y4m(16, 16, 3); }, {{"qv5", "video", "compress", "c.y4m", "c.qv5v"}}, "c.qv5v",
       "c.qv5v"},
      {"page's archive", "t.csv", csv_text, {{"qv5", "page", "t.csv", "c.html"}}, "c.html", "c.html",
       "<script id=\"archive\"", "</script>"},
  };
  return all;
}

// Each codec `qv5 compress` offers, by the kind its container is. A codec
// added to the build without a kind here fails: its containers need rows.
const std::map<std::string, std::string> kCodecKinds = {
    {"ssh", "plain container"},     {"json", "plain container"},       {"osm", "plain container"},
    {"log", "plain container"},     {"columnar", "plain container"},   {"vcf", "plain container"},
    {"jsondoc", "plain container"}, {"dicom", "plain container"},      {"embed", "plain container"},
    {"qjson2", "queryable json"},   {"qcolumnar", "queryable columnar"}, {"qjson", "queryable json"},
    {"auto", "plain container"},
};

// ---------------------------------------------------------------------------
// Roads

enum class Via {
  kProgram,   // a built program: status 2 or the sound status, output and {out}
  kMcp,       // a tool call to qv5_mcp: an error result or the sound text
  kStore,     // a request to qv5_cloud over the store's own container
  kGateway,   // a request to s3_read_gateway
  kColdTier,  // a request to parquet_cold_gateway
  kVault,     // POST /query to `qv5 vault serve` of the damaged file
  kDesktop,   // a request to qv5_desktop naming the damaged file
  kPage,      // the search page in a headless browser: an error chip or the sound page
};

struct Road {
  std::string kind;
  Via via;
  // kProgram: the program and its arguments, "{}" the input, "{out}" an
  // output path. kMcp: the tool and its arguments as JSON, "{}" the input.
  // Services: method, target and body, "{}" the object's key or the file.
  std::vector<std::string> args;
  Sweep sweep;
  // The statuses a program refuses with: 2, and where a program says so,
  // 3 for a file it cannot query or 1 for a failed verification.
  std::set<int> refusals = {2};
};

// The label a report gives a road.
std::string label(const Road& r) {
  std::string s;
  switch (r.via) {
    case Via::kProgram: break;
    case Via::kMcp: s = "mcp "; break;
    case Via::kStore: s = "store "; break;
    case Via::kGateway: s = "s3 gateway "; break;
    case Via::kColdTier: s = "cold-tier gateway "; break;
    case Via::kVault: s = "vault "; break;
    case Via::kDesktop: s = "desktop "; break;
    case Via::kPage: s = "browser "; break;
  }
  for (size_t i = 0; i < r.args.size(); ++i) {
    if (r.via != Via::kProgram && r.via != Via::kMcp && i == 2) break;  // a body
    s += (i ? " " : "") + r.args[i];
  }
  return s + " [" + r.kind + "]";
}

// The whole table within a few minutes on two loaded cores: a spread of
// damages per road. QV5_DAMAGE_FULL=1 in the environment changes every bit
// of every byte on every road instead (a longer run, for a look at a road).
const Sweep kProcess = Sweep::kSpread;  // a process per damaged copy
const Sweep kRequest = Sweep::kSpread;  // a request to a running service

// The roads that open an engine container (what `qv5 decompress` reads),
// for one kind.
void engine_roads(std::vector<Road>& out, const std::string& kind, bool served = true) {
  // A framed stream file without its trailer cannot be checked: decompress
  // and info say so with the status integrity gives a file it cannot
  // verify.
  const std::set<int> unchecked = kind.starts_with("framed") ? std::set<int>{1, 2} : std::set<int>{2};
  out.push_back({kind, Via::kProgram, {"qv5", "decompress", "{}", "{out}"}, kProcess, unchecked});
  out.push_back({kind, Via::kProgram, {"qv5", "integrity", "{}"}, kProcess, unchecked});
  // Mended by the `qv5 info` item: today an unknown codec id or a damaged
  // trailer is shown with status 0.
  out.push_back({kind, Via::kProgram, {"qv5", "info", "{}"}, kProcess, unchecked});
  out.push_back({kind, Via::kMcp, {"qv5_info", R"({"qv5_path": "{}"})"}, kProcess});
  out.push_back({kind, Via::kMcp, {"qv5_verify_integrity", R"({"qv5_path": "{}"})"}, kProcess});
  // The gateways serve any container but a bundle under its name. Mended by
  // the gateways item where a refusal comes after the status.
  if (!served) return;
  out.push_back({kind, Via::kGateway, {"GET", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kGateway, {"HEAD", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kColdTier, {"GET", "/{}"}, kRequest});
}

// The roads that answer queries over a queryable container.
void query_roads(std::vector<Road>& out, const std::string& kind) {
  const std::set<int> q = {2, 3};  // 3: not a queryable file
  out.push_back({kind, Via::kProgram, {"qv5", "query", "{}"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5", "sql", "{}", "SELECT *"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5", "arrow", "--format", "ipc", "{}", "{out}"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5_sql", "{}", "SELECT *"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5reader", "{}"}, kProcess, q});
  // Over HTTP ranges from a plain file server ("{url}": the damaged file's).
  out.push_back({kind, Via::kProgram, {"qv5remote", "{url}"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5_arrow", "{}", "--to", "ipc", "--out", "{out}"}, kProcess, q});
  out.push_back({kind, Via::kProgram, {"qv5_duckdb", "{}"}, kProcess, q});
  out.push_back({kind, Via::kMcp, {"qv5_query", R"({"qv5_path": "{}", "sql": "SELECT *"})"}, kProcess});
  // Mended by the vault and desktop item: today appended bytes are answered
  // with every row and damage with a 4xx.
  out.push_back({kind, Via::kVault, {"POST", "/query", R"({"sql": "SELECT *"})"}, kProcess});
  out.push_back({kind, Via::kDesktop, {"GET", "/api/schema?path={}"}, kRequest});
  out.push_back({kind, Via::kDesktop, {"POST", "/api/query", R"({"path": "{}"})"}, kRequest});
  // Mended by the gateways item.
  const std::string first = kind == "queryable json" ? "id" : "ts";
  out.push_back({kind, Via::kGateway, {"POST", "/qv5/{}?select=", R"({"where": {")" + first + R"(": [1, 100]}})"},
                 kRequest});
}

// The store's requests over the container it writes for the kind's
// original. Mended by the object store item: today a damaged plain object
// is listed, HEAD and conditional requests answer 200, and the SQL roads
// answer what GET refuses.
void store_roads(std::vector<Road>& out, const std::string& kind, bool queryable) {
  out.push_back({kind, Via::kStore, {"GET", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kStore, {"HEAD", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kStore, {"GET range", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kStore, {"GET if-match", "/qv5/{}"}, kRequest});
  out.push_back({kind, Via::kStore, {"LIST", "/qv5?list-type=2&prefix={}"}, kRequest});
  if (queryable) {
    out.push_back({kind, Via::kStore, {"POST", "/sql", R"({"sql": "SELECT * FROM {}"})"}, kRequest});
    out.push_back({kind, Via::kStore, {"POST", "/qv5/{}?select=", R"({"where": {"ts": [1, 100]}})"}, kRequest});
  }
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = [] {
    std::vector<Road> r;
    for (const char* kind : {"plain container", "raw-fallback xz", "raw-fallback zstd", "raw-fallback stored",
                             "framed stream", "framed ssh stream", "framed columnar stream", "framed json stream",
                             "framed vcf stream", "queryable columnar", "queryable json"})
      engine_roads(r, kind);
    engine_roads(r, "bundle", false);
    for (const char* kind : {"queryable columnar", "queryable json"}) query_roads(r, kind);
    // The page is built from a queryable table or a bundle of documents.
    for (const char* program : {"qv5 page", "qv5_page"}) {
      std::vector<std::string> a = program == std::string("qv5 page") ? std::vector<std::string>{"qv5", "page"}
                                                                      : std::vector<std::string>{"qv5_page"};
      a.insert(a.end(), {"{}", "{out}"});
      r.push_back({"queryable columnar", Via::kProgram, a, kProcess, {2, 3}});
    }
    r.push_back({"queryable columnar", Via::kProgram, {"lakehouse_adapter", "from", "{}", "{out}"}, kProcess, {2, 3}});
    // The cold tier serves a queryable table as Parquet.
    r.push_back({"queryable columnar", Via::kColdTier, {"GET", "/{}.parquet"}, kRequest});
    store_roads(r, "plain container", false);
    store_roads(r, "queryable columnar", true);
    // The store keeps NDJSON this small as a raw container: no SQL road.
    store_roads(r, "queryable json", false);
    // The page checks its archive before it shows a row or says verified:
    // mended by the page item.
    r.push_back({"page's archive", Via::kPage, {"open"}, kProcess});
    r.push_back({"bundle", Via::kProgram, {"qv5_bundle", "list", "{}"}, kProcess});
    r.push_back({"bundle", Via::kProgram, {"qv5_bundle", "verify", "{}"}, kProcess});
    r.push_back({"bundle", Via::kProgram, {"qv5_bundle", "extract", "{}", "-C", "{out}"}, kProcess});
    // Mended by the table item: today scan and append answer a damaged
    // segment or an edited manifest with status 0.
    for (const char* kind : {"table segment", "table manifest"}) {
      r.push_back({kind, Via::kProgram, {"qv5_table", "{}", "scan"}, kProcess});
      r.push_back({kind, Via::kProgram, {"qv5_table", "{}", "scan", "ts:5:30"}, kProcess});
      r.push_back({kind, Via::kProgram, {"qv5_table", "{}", "append", "t.csv"}, kProcess});
      // A live stream appending to the table (no lines: it opens, seals
      // nothing and reports the chain).
      r.push_back({kind, Via::kProgram, {"qv5_live", "{}"}, kProcess});
      // A verification that fails is its status 1.
      r.push_back({kind, Via::kProgram, {"qv5_attest", "{}"}, kProcess, {1, 2}});
      r.push_back({kind, Via::kProgram, {"qv5_attest", "--deep", "{}"}, kProcess, {1, 2}});
    }
    r.push_back({"media", Via::kProgram, {"qv5", "media", "info", "{}"}, kProcess});
    r.push_back({"media", Via::kProgram, {"qv5", "media", "verify", "{}"}, kProcess});
    r.push_back({"media", Via::kProgram, {"qv5", "media", "query", "{}", "cuts"}, kProcess});
    r.push_back({"media", Via::kProgram, {"qv5", "media", "get", "{}", "1", "{out}"}, kProcess});
    for (const char* op : {"clip", "export", "redact"})
      r.push_back({"media", Via::kProgram, {"qv5", "media", op, "{}", "{out}", "0,1"}, kProcess});
    for (const std::vector<std::string>& p : {std::vector<std::string>{"qv5", "optimize"}, {"qv5-optimize"}}) {
      std::vector<std::string> v = p, d = p;
      v.insert(v.end(), {"verify", "{}"});
      d.insert(d.end(), {"decompress", "{}", "{out}"});
      r.push_back({".qv5o", Via::kProgram, v, kProcess});
      r.push_back({".qv5o", Via::kProgram, d, kProcess});
    }
    for (const std::vector<std::string>& p : {std::vector<std::string>{"qv5", "video"}, {"qv5-video"}}) {
      std::vector<std::string> v = p, d = p;
      v.insert(v.end(), {"verify", "{}"});
      d.insert(d.end(), {"decompress", "{}", "{out}"});
      r.push_back({".qv5v", Via::kProgram, v, kProcess});
      r.push_back({".qv5v", Via::kProgram, d, kProcess});
    }
    return r;
  }();
  return all;
}

// ---------------------------------------------------------------------------
// Answers

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct Answer {
  bool refused = false;
  std::string text;  // what the road answered, for comparison with the sound answer
};

// Removes times ("0.0s", "0.12 s", "12 ms") from `s`: they differ between
// runs of the same answer.
std::string without_times(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    if (j > i) {
      size_t k = j;
      if (k < s.size() && s[k] == ' ') ++k;
      const size_t unit = k < s.size() && s[k] == 's' ? 1 : k + 1 < s.size() && s[k] == 'm' && s[k + 1] == 's' ? 2 : 0;
      const bool word = unit && k + unit < s.size() && std::isalpha(static_cast<unsigned char>(s[k + unit]));
      if (unit && !word) {
        out += "T";
        i = k + unit;
        continue;
      }
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Removes clock times ("2026-12-15T13:37:40Z") and the names of temporary
// files ("/tmp/qv5F4camF", "/tmp/qvTpJ55m") from `s`.
std::string without_clock(std::string s) {
  for (size_t at = 0; (at = s.find("/tmp/qv", at)) != std::string::npos; at += 7) {
    size_t end = at + 7;
    while (end < s.size() && std::isalnum(static_cast<unsigned char>(s[end]))) ++end;
    s.replace(at + 7, end - at - 7, "TMP");
  }
  auto digit = [&](size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
  for (size_t i = 0; i + 20 <= s.size(); ++i)
    if (digit(i) && digit(i + 3) && s[i + 4] == '-' && s[i + 7] == '-' && s[i + 10] == 'T' && s[i + 13] == ':' &&
        s[i + 19] == 'Z')
      s.replace(i, 20, "CLOCK");
  return s;
}

// A page embeds its archive's bytes as they are, with their digest; a byte
// no decoder reads (the last bits of an xz block's range coder) can change
// while the archive still decodes to its trailer's digest, which the page
// builder proves before it embeds anything. Such a page answers as the sound
// one does, so the answer compares the page without its embedded bytes
// (the browser's rows check what the page does with them).
std::string without_archive(std::string s) {
  const size_t at = s.find("<script id=\"archive\"");
  const size_t end = at == std::string::npos ? at : s.find("</script>", at);
  if (end != std::string::npos) s.replace(at, end - at, "ARCHIVE");
  return s;
}

std::string slurp_output(const std::string& out) {
  if (fs::is_regular_file(out)) return without_archive(read_file(out));
  std::string all;
  if (fs::is_directory(out)) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) all += fs::relative(f, out).string() + '\0' + read_file(f);
  }
  return all;
}

// Copies the fixture's input (file or folder) from `from` into `to`.
void copy_input(const std::string& from, const std::string& to, const Kind& kind) {
  fs::copy(from + "/" + kind.input, to + "/" + kind.input, fs::copy_options::recursive);
  fs::copy(from + "/" + kind.original_name, to + "/" + kind.original_name);
}

// Runs `exe` to its end, or kills it when it has not ended within `limit`
// (generous for a loaded machine: a run that long hangs); `hung` says which.
test::ProgramResult run_bounded(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                                std::chrono::seconds limit, bool* hung, const std::vector<std::string>& env = {},
                                int stdin_fd = -1) {
  test::RunningProgram p = test::start_program(exe, args, cwd, env, stdin_fd);
  const pid_t pid = p.pid();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  *hung = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; }) && pid > 0) {
      *hung = true;
      ::kill(pid, SIGKILL);
    }
  });
  test::ProgramResult r = p.wait();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watch.join();
  return r;
}

// The URL under which the test's file server serves `path`.
std::string files_url(const std::string& path);

// A program road run in `work` where the input is in place.
Answer run_program_road(const Road& road, const std::string& work, const std::string& input) {
  std::vector<std::string> args;
  for (size_t i = 1; i < road.args.size(); ++i) {
    std::string a = road.args[i];
    if (a == "{out}") a = work + "/out";
    else if (a == "{url}") a = files_url(input);
    else if (size_t at = a.find("{}"); at != std::string::npos) a.replace(at, 2, input);
    args.push_back(a);
  }
  bool hung = false;
  const test::ProgramResult r = run_bounded(kBin + "/" + road.args[0], args, work, std::chrono::seconds(300), &hung);
  Answer a;
  if (hung) {
    a.text = "no end within 300 s";
  } else if (road.refusals.count(r.status)) {
    a.refused = true;
    a.text = r.err + r.out;
    if (a.text.empty()) a = {false, "status " + std::to_string(r.status) + " without a word"};
  } else if (r.status == 0) {
    const std::string out = without_clock(without_times(replace_all(r.out, work, "WORK")));
    a.text = "status 0\n" + out + "\n--- output ---\n" + slurp_output(work + "/out");
  } else {
    a.text = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
  }
  fs::remove_all(work + "/out");
  return a;
}

// ---------------------------------------------------------------------------
// Services

struct Reply {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Reply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  if (method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  test::LoopbackClient c(static_cast<uint16_t>(port));
  Reply r;
  if (!c.connected()) return r;
  c.send(req);
  const std::string in = c.read_all(std::chrono::milliseconds(120'000));
  const size_t split = in.find("\r\n\r\n");
  r.head = in.substr(0, split);
  r.body = split == std::string::npos ? "" : in.substr(split + 4);
  if (in.rfind("HTTP/1.", 0) == 0 && in.size() > 12) r.status = std::atoi(in.c_str() + 9);
  return r;
}

int port_after(const std::string& banner, const std::string& marker) {
  const size_t at = banner.find(marker);
  return at == std::string::npos ? 0 : std::atoi(banner.c_str() + at + marker.size());
}

using test::free_port;

// A service program of the build on 127.0.0.1, started once for the suite.
struct Service {
  Service(const std::string& program, const std::vector<std::string>& args, const std::string& marker,
          const std::vector<std::string>& env = {})
      : p(kBin + "/" + program, args, env) {
    banner = p.line();
    port = port_after(banner, marker);
  }
  test::ServiceProgram p;
  std::string banner;
  int port = 0;
};

// The answer of a reply: a 5xx is a refusal (its status line comes before
// any body), anything else is compared whole. `name` is the damaged
// object's own name, which the answer may show.
Answer http_answer(const Reply& r, const std::string& method, const std::string& name) {
  Answer a;
  if (r.status >= 500) {
    a.refused = true;
    a.text = std::to_string(r.status);
    return a;
  }
  a.text = std::to_string(r.status) + "\n";
  if (method == "HEAD") {
    a.text += "Content-Length: " + r.header("Content-Length") + "\nETag: " + r.header("ETag");
  } else if (method == "LIST") {
    // The listing's entry for the object, without its time: absent is the
    // listing's refusal.
    std::string body = r.body;
    const size_t at = body.find("<Contents>");
    if (at == std::string::npos) {
      a.refused = true;
      return a;
    }
    body = body.substr(at, body.find("</Contents>", at) - at);
    const size_t t = body.find("<LastModified>");
    if (t != std::string::npos) body.erase(t, body.find("</LastModified>", t) + 15 - t);
    a.text += body;
  } else {
    a.text += r.body;
  }
  a.text = replace_all(a.text, name, "NAME");
  return a;
}

// ---------------------------------------------------------------------------
// The sweep

struct Fixture {
  std::string dir;    // the folder the writers ran in
  Bytes sound;        // the sound bytes of what is damaged
  std::string input;  // the input's path
  Bytes before = "", after = "";  // around an embedded container, its base64 between them
  // The damaged file holding `container`.
  Bytes file(const Bytes& container) const {
    return before.empty() ? container : before + base64_encode(container) + after;
  }
};

class DamageTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new test::TempDir("qv5-damage-");
    for (const Kind& k : kinds()) {
      const std::string dir = base_->path(replace_all(replace_all(replace_all(k.name, " ", "_"), "'", ""), ".", ""));
      fs::create_directories(dir);
      write_file(dir + "/" + k.original_name, k.original());
      if (k.original_name == "t.csv") write_file(dir + "/t.log", log_text(30));
      for (const auto& w : k.writers) {
        const test::ProgramResult r = test::run_program(kBin + "/" + w[0], {w.begin() + 1, w.end()}, dir);
        if (r.status != 0) {
          writer_errors_ += k.name + ": " + r.out + r.err + "\n";
          break;
        }
      }
      Fixture f{dir, fs::exists(dir + "/" + k.damaged) ? read_file(dir + "/" + k.damaged) : "", dir + "/" + k.input};
      if (!k.embedded_after.empty()) {
        size_t from = f.sound.find(k.embedded_after);
        if (from != std::string::npos) from = f.sound.find('>', from);
        if (from != std::string::npos) ++from;
        const size_t to = from == std::string::npos ? from : f.sound.find(k.embedded_before, from);
        const std::optional<Bytes> inner =
            to == std::string::npos ? std::nullopt : base64_decode(BytesView(f.sound).substr(from, to - from));
        if (!inner) {
          writer_errors_ += k.name + ": no embedded container\n";
          f.sound.clear();
        } else {
          f.before = f.sound.substr(0, from);
          f.after = f.sound.substr(to);
          f.sound = *inner;
        }
      }
      fixtures_[k.name] = f;
    }
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  static const Kind& kind(const std::string& name) {
    for (const Kind& k : kinds())
      if (k.name == name) return k;
    throw std::runtime_error("no kind " + name);
  }

  // Runs `answer` over the sound file and every damage of the rows in
  // `rows`, `workers` at a time, each in a folder of its own; returns the
  // faults, one line each.
  using AnswerFn = std::function<Answer(const Road&, const std::string& work, const std::string& input, int serial)>;
  std::vector<std::string> sweep(const std::vector<const Road*>& rows, const AnswerFn& answer, int workers) {
    std::vector<std::string> faults;
    std::mutex m;
    std::atomic<int> serial{0};
    for (const Road* road : rows) {
      const Kind& k = kind(road->kind);
      Fixture f = fixtures_[k.name];
      if (sound_override_.count(road)) f.sound = sound_override_[road];
      if (f.sound.empty()) {
        faults.push_back(label(*road) + ": no fixture");
        continue;
      }
      // The sound answer first.
      const std::string sound_dir = base_->path("sound-" + std::to_string(serial++));
      fs::create_directories(sound_dir);
      copy_input(f.dir, sound_dir, k);
      write_file(sound_dir + "/" + k.damaged, f.file(f.sound));
      const Answer sound = answer(*road, sound_dir, sound_dir + "/" + k.input, serial++);
      fs::remove_all(sound_dir);
      const bool http_road = road->via != Via::kProgram && road->via != Via::kVault;
      if (sound.refused || sound.text.empty() || (http_road && sound.text[0] != '2' && sound.text[0] != '3')) {
        faults.push_back(label(*road) + ": the sound container is not answered: " + sound.text.substr(0, 300));
        continue;
      }
      const std::vector<Damage> ds = damages_of(f.sound, road->sweep, k.ends_covered, k.frame_cuts_only);
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      int shown = 0, wrong = 0;
      for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
          const std::string work = base_->path("w" + std::to_string(w) + "-" + std::to_string(serial++));
          for (size_t i; (i = next++) < ds.size();) {
            fs::create_directories(work);
            copy_input(f.dir, work, k);
            write_file(work + "/" + k.damaged, f.file(ds[i].bytes));
            const Answer a = answer(*road, work, work + "/" + k.input, serial++);
            fs::remove_all(work);
            if (a.refused || (!ds[i].must_refuse && a.text == sound.text)) continue;
            std::lock_guard<std::mutex> lock(m);
            ++wrong;
            if (shown++ < 3)
              faults.push_back(label(*road) + ": " + ds[i].what + ": " +
                               (a.text == sound.text ? "answered as the sound container, not refused"
                                                     : "answered " + a.text.substr(0, 200) +
                                                           "\n    the sound answer: " + sound.text.substr(0, 200)));
          }
        });
      }
      for (std::thread& t : pool) t.join();
      if (wrong)
        faults.push_back(label(*road) + ": " + std::to_string(wrong) + " of " + std::to_string(ds.size()) +
                         " damaged copies answered wrong");
    }
    return faults;
  }

  std::vector<const Road*> rows_via(Via via) const {
    std::vector<const Road*> out;
    for (const Road& r : roads())
      if (r.via == via) out.push_back(&r);
    return out;
  }

  static void report(const std::vector<std::string>& faults) {
    for (const std::string& f : faults) ADD_FAILURE() << f;
  }

  static inline test::TempDir* base_ = nullptr;
  static inline std::map<std::string, Fixture> fixtures_;
  static inline std::string writer_errors_;
  // The sound bytes of a road that reads another container than its
  // kind's fixture: the store reads what it wrote for the kind's original.
  static inline std::map<const Road*, Bytes> sound_override_;
};

// A plain file server for the roads that read over HTTP ranges: the target
// is the file's path.
testing::HttpServer& file_server() {
  static testing::HttpServer server([](const testing::HttpRequest& req) {
    if (!fs::is_regular_file(req.target)) {
      testing::HttpReply r;
      r.status = 404;
      r.reason = "Not Found";
      return r;
    }
    return testing::serve_bytes(req, read_file(req.target));
  });
  return server;
}
std::string files_url(const std::string& path) { return file_server().url(path); }

TEST_F(DamageTable, EveryKindIsWrittenByTheBuild) { EXPECT_EQ(writer_errors_, ""); }

TEST_F(DamageTable, Programs) {
  report(sweep(rows_via(Via::kProgram),
               [](const Road& road, const std::string& work, const std::string& input, int) {
                 return run_program_road(road, work, input);
               },
               3));
}

// One qv5_mcp session per road: a tool call for the sound file and one for
// each damaged copy. An error result is the refusal; any other result must
// be the sound file's text.
TEST_F(DamageTable, McpTools) {
  std::vector<std::string> faults;
  for (const Road* road : rows_via(Via::kMcp)) {
    const Kind& k = kind(road->kind);
    const Fixture& f = fixtures_[k.name];
    const test::TempDir dir("qv5-damage-mcp-");
    std::vector<Damage> ds = damages_of(f.sound, road->sweep, k.ends_covered, k.frame_cuts_only);
    ds.insert(ds.begin(), Damage{"sound", f.sound});
    std::string session =
        R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
        "\n";
    for (size_t i = 0; i < ds.size(); ++i) {
      const std::string file = dir.write("d" + std::to_string(i) + ".qv5", ds[i].bytes);
      Json call = {{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}};
      call["params"] = {{"name", road->args[0]}, {"arguments", Json::parse(replace_all(road->args[1], "{}", file))}};
      session += call.dump() + "\n";
    }
    const std::string in = dir.write("session.in", session);
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    bool hung = false;
    const test::ProgramResult r =
        run_bounded(kBin + "/mcp_server/qv5_mcp", {}, dir.dir(), std::chrono::seconds(1200), &hung, {}, fd);
    ::close(fd);
    EXPECT_FALSE(hung) << label(*road) << ": the session did not end";
    std::map<size_t, Answer> answers;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) nl = r.out.size();
      const Json reply = Json::parse(r.out.substr(start, nl - start), nullptr, false);
      start = nl + 1;
      if (reply.is_discarded() || !reply.contains("id") || !reply["id"].is_number() || reply["id"] == 0) continue;
      const size_t i = reply["id"].get<size_t>() - 1;
      Answer a;
      if (!reply.contains("result")) {
        a.text = "no result: " + reply.dump();
      } else {
        a.refused = reply["result"].value("isError", false);
        std::string text;
        for (const Json& c : reply["result"]["content"]) text += c.value("text", "");
        a.text = replace_all(text, dir.path("d" + std::to_string(i) + ".qv5"), "FILE");
      }
      answers[i] = a;
    }
    const Answer& sound = answers[0];
    if (sound.refused || sound.text.empty()) {
      faults.push_back(label(*road) + ": the sound container is not answered: " + sound.text.substr(0, 300) + r.err);
      continue;
    }
    int wrong = 0;
    for (size_t i = 1; i < ds.size(); ++i) {
      const auto it = answers.find(i);
      if (it == answers.end()) {
        if (wrong++ < 3) faults.push_back(label(*road) + ": " + ds[i].what + ": no answer");
        continue;
      }
      if (it->second.refused || (!ds[i].must_refuse && it->second.text == sound.text)) continue;
      if (wrong++ < 3)
        faults.push_back(label(*road) + ": " + ds[i].what + ": answered " + it->second.text.substr(0, 200) +
                         "\n    the sound answer: " + sound.text.substr(0, 200));
    }
    if (wrong)
      faults.push_back(label(*road) + ": " + std::to_string(wrong) + " of " + std::to_string(ds.size() - 1) +
                       " damaged copies answered wrong");
  }
  report(faults);
}

// The search page in one headless browser: an error chip is the refusal;
// any other page must show what the sound page shows.
TEST_F(DamageTable, SearchPage) {
  std::vector<std::string> faults;
  for (const Road* road : rows_via(Via::kPage)) {
    const Kind& k = kind(road->kind);
    const Fixture& f = fixtures_[k.name];
    ASSERT_FALSE(f.sound.empty()) << k.name;
    const test::TempDir dir("qv5-damage-page-");
    std::vector<Damage> ds = damages_of(f.sound, road->sweep, k.ends_covered, k.frame_cuts_only);
    ds.insert(ds.begin(), Damage{"sound", f.sound});
    std::string list;
    for (size_t i = 0; i < ds.size(); ++i) list += dir.write("d" + std::to_string(i) + ".html", f.file(ds[i].bytes)) + "\n";
    const std::string in = dir.write("pages.txt", list);
    bool hung = false;
    const test::ProgramResult r =
        run_bounded(QV5_NODE, {std::string(QV5_SOURCE_DIR) + "/tests/damage/open_pages.mjs", in}, dir.dir(),
                    std::chrono::seconds(1200), &hung, {std::string("QV5_DEPS_DIR=") + QV5_DEPS_DIR});
    EXPECT_FALSE(hung) << label(*road) << ": the browser did not end";
    std::vector<Answer> answers;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) nl = r.out.size();
      const Json line = Json::parse(r.out.substr(start, nl - start), nullptr, false);
      start = nl + 1;
      if (line.is_discarded()) continue;
      answers.push_back({line.value("refused", false), line["shown"].dump() + line["errors"].dump()});
    }
    ASSERT_EQ(answers.size(), ds.size()) << r.err;
    if (answers[0].refused) {
      faults.push_back(label(*road) + ": the sound page is refused: " + answers[0].text);
      continue;
    }
    int wrong = 0;
    for (size_t i = 1; i < ds.size(); ++i) {
      if (answers[i].refused || (!ds[i].must_refuse && answers[i].text == answers[0].text)) continue;
      if (wrong++ < 3)
        faults.push_back(label(*road) + ": " + ds[i].what + ": shown " + answers[i].text.substr(0, 300) +
                         "\n    the sound page: " + answers[0].text.substr(0, 300));
    }
    if (wrong)
      faults.push_back(label(*road) + ": " + std::to_string(wrong) + " of " + std::to_string(ds.size() - 1) +
                       " damaged archives shown");
  }
  report(faults);
}

// The services, each started once: every damaged copy is put in place under
// a name of its own (a new file, so no verdict kept for another applies)
// and asked once.
TEST_F(DamageTable, Services) {
  const test::TempDir roots("qv5-damage-roots-");
  for (const char* d : {"store", "gateway", "cold", "cache", "desk"}) fs::create_directories(roots.path(d));
  Service store("qv5_cloud", {"serve", roots.path("store"), "--port", "0"}, "at http://127.0.0.1:",
                {"QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_TOKEN"});
  Service gateway("s3_read_gateway", {"serve", roots.path("gateway"), "--port", "0"}, "at http://127.0.0.1:");
  Service cold("parquet_cold_gateway", {"serve", roots.path("cold"), "--port", "0", "--cache", roots.path("cache")},
               "at http://127.0.0.1:");
  Service desktop("qv5_desktop", {"--outdir", roots.path("desk"), "--no-browser", "--port", "0"},
                  "at http://127.0.0.1:");
  ASSERT_GT(store.port, 0) << store.banner;
  ASSERT_GT(gateway.port, 0) << gateway.banner;
  ASSERT_GT(cold.port, 0) << cold.banner;
  ASSERT_GT(desktop.port, 0) << desktop.banner;
  const std::string page = http(desktop.port, "GET", "/").body;
  const size_t at = page.find("name=\"qv5-session\" content=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string session = "X-QV5-Session: " + page.substr(at + 28, 32);

  // The store's sidecar for each kind's original, as the store writes it;
  // its container must be the kind's own.
  std::map<std::string, std::pair<std::string, std::string>> sidecars;  // kind -> (sidecar, ETag)
  std::map<std::string, Bytes> store_containers;                          // kind -> what the store wrote
  std::vector<std::string> faults;
  int n = 0;
  for (const Road* road : rows_via(Via::kStore)) {
    if (sidecars.count(road->kind)) continue;
    const Kind& k = kind(road->kind);
    const Fixture& f = fixtures_[k.name];
    const std::string key = "orig" + std::to_string(n++);
    const Reply put = http(store.port, "PUT", "/qv5/" + key, read_file(f.dir + "/" + k.original_name));
    EXPECT_EQ(put.status, 200) << put.body;
    sidecars[road->kind] = {replace_all(read_file(roots.path("store/" + key + ".qv5meta")), "\"" + key + "\"",
                                        "\"{}\""),
                            http(store.port, "HEAD", "/qv5/" + key).header("ETag")};
    store_containers[road->kind] = read_file(roots.path("store/" + key + ".qv5"));
  }
  for (const Road* road : rows_via(Via::kStore)) sound_override_[road] = store_containers[road->kind];

  auto request = [&](const Road& road, int port, const std::string& name, const std::string& shown,
                     std::vector<std::string> headers) {
    std::string method = road.args[0];
    const std::string target = replace_all(road.args[1], "{}", name);
    const std::string body = road.args.size() > 2 ? replace_all(road.args[2], "{}", name) : "";
    if (method == "GET range") method = "GET", headers.push_back("Range: bytes=0-9");
    if (method == "GET if-match") method = "GET", headers.push_back("If-Match: " + sidecars[road.kind].second);
    const std::string sent = method == "LIST" ? "GET" : method;
    const Reply r = http(port, sent, target, body, headers);
    return http_answer(r, road.args[0], shown);
  };
  // A HEAD, a listing or a conditional GET that vouches for an object
  // gives the same account as a GET of the same bytes: where it answers as
  // for the sound object, a GET of a twin copy must answer the original.
  auto agrees = [&](const Road& road, Answer a, int port, const std::string& twin_path, const std::string& twin,
                    const std::string& input) {
    const std::string& m = road.args[0];
    if (a.refused || (m != "HEAD" && m != "LIST")) return a;
    write_file(twin_path, read_file(input));
    const Reply get = http(port, "GET", "/qv5/" + twin);
    const Kind& k = kind(road.kind);
    if (get.status != 200 || get.body != read_file(fixtures_[k.name].dir + "/" + k.original_name))
      a.text += "\nbut a GET of the same bytes answers " + std::to_string(get.status) + " with " +
                std::to_string(get.body.size()) + " bytes";
    return a;
  };
  auto one = [&](const std::vector<const Road*>& rows, const AnswerFn& fn) {
    const std::vector<std::string> f = sweep(rows, fn, 2);
    faults.insert(faults.end(), f.begin(), f.end());
  };
  one(rows_via(Via::kStore), [&](const Road& road, const std::string&, const std::string& input, int serial) {
    const std::string name = "d" + std::to_string(serial);
    write_file(roots.path("store/" + name + ".qv5"), read_file(input));
    write_file(roots.path("store/" + name + ".qv5meta"), replace_all(sidecars[road.kind].first, "{}", name));
    const Answer a = request(road, store.port, name, name, {});
    write_file(roots.path("store/" + name + "t.qv5meta"), replace_all(sidecars[road.kind].first, "{}", name + "t"));
    return agrees(road, a, store.port, roots.path("store/" + name + "t.qv5"), name + "t", input);
  });
  one(rows_via(Via::kGateway), [&](const Road& road, const std::string&, const std::string& input, int serial) {
    const std::string name = "d" + std::to_string(serial);
    write_file(roots.path("gateway/" + name + ".qv5"), read_file(input));
    const Answer a = request(road, gateway.port, name, name, {});
    return agrees(road, a, gateway.port, roots.path("gateway/" + name + "t.qv5"), name + "t", input);
  });
  one(rows_via(Via::kColdTier), [&](const Road& road, const std::string&, const std::string& input, int serial) {
    const std::string name = "d" + std::to_string(serial);
    const bool parquet = road.args[1].ends_with(".parquet");
    write_file(roots.path("cold/" + name + (parquet ? ".parquet.qv5" : ".qv5")), read_file(input));
    // A tiered table keeps its schema beside it, and the gateway refuses one
    // without: the columnar fixture's (its CSV has a header), in the form a
    // sidecar had before it was sealed to its container.
    if (parquet)
      write_file(roots.path("cold/" + name + ".parquet.qv5.schema.json"),
                 R"({"columns": [{"name": "ts", "type": "int64"}, {"name": "name", "type": "string"}, )"
                 R"({"name": "val", "type": "int64"}], "header": true})");
    return request(road, cold.port, name, name, {});
  });
  one(rows_via(Via::kDesktop), [&](const Road& road, const std::string& work, const std::string& input, int) {
    return request(road, desktop.port, input, work, {session});
  });
  one(rows_via(Via::kVault), [&](const Road& road, const std::string& work, const std::string& input, int) {
    // Port 0 and the port its banner names: a port picked free here could
    // be taken by another suite's server before the vault binds it, and the
    // requests would then reach that server.
    test::ServiceProgram vault(kBin + "/qv5", {"vault", "serve", input, "--port", "0", "--mode", "rows"});
    const std::string banner = vault.line();
    const int port = port_after(banner, " on :");
    Reply r;
    for (int tries = 0; tries < 400 && r.status == 0 && !banner.empty(); ++tries) {
      r = http(port, road.args[0], road.args[1], road.args[2]);
      if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (r.status == 0) {
      // It refused the file before it served: a program's refusal.
      const test::ProgramResult end = vault.finish(banner.empty() ? 0 : SIGKILL);
      return Answer{end.status == 2 || end.status == 3, "status " + std::to_string(end.status) + ": " + end.err};
    }
    return http_answer(r, "POST", work);
  });
  report(faults);
}

// ---------------------------------------------------------------------------
// The roads the build has, against the rows above

// What reaches containers without a row here, and why.
const std::map<std::string, std::string> kNoRoad = {
    // qv5 subcommands that write, or read originals only
    {"qv5 compress", "writes a container; a container given is bytes to compress"},
    {"qv5 verify", "checks a compression of its input; a container given is bytes to it"},
    {"qv5 bench", "compresses its input; a container given is bytes to it"},
    {"qv5 bundle", "writes a bundle; the bundle rows read it"},
    {"qv5 migrate", "compresses folders of originals"},
    {"qv5 fetch", "compresses what it fetches"},
    {"qv5 vendrel-ai", "an optional engine of its own"},
    {"qv5 audit", "an optional engine of its own"},
    {"qv5 condition-monitor", "an optional engine of its own"},
    {"qv5 risk-tape", "an optional engine of its own"},
    {"qv5 evidence-capsule", "an optional engine of its own"},
    {"qv5 media build", "writes a media container"},
    {"qv5 optimize compress", "writes a .qv5o"},
    {"qv5-optimize compress", "writes a .qv5o"},
    {"qv5 video compress", "writes a .qv5v"},
    {"qv5-video compress", "writes a .qv5v"},
    {"qv5_bundle create", "writes a bundle"},
    {"qv5_table append", "the table rows run it as `qv5_table DIR append`"},
    {"qv5_table scan", "the table rows run it as `qv5_table DIR scan`"},
    {"mcp qv5_compress", "writes a container"},
    // programs that read originals or containers of their own making
    {"columnar_codec_harness", "round-trips a codec over an original"},
    {"json_derive_codec_harness", "round-trips a codec over an original"},
    {"json_shred_codec_harness", "round-trips a codec over an original"},
    {"log_template_codec_harness", "round-trips a codec over an original"},
    {"sshd_log_codec_harness", "round-trips a codec over an original"},
    {"osm_codec_harness", "round-trips a codec over an original"},
    {"osm_columnar_codec_harness", "round-trips a codec over an original"},
    {"qv5_migrate", "compresses folders of originals"},
    {"qv5-tier", "uploads originals to an object store"},
    {"qv5_watch", "compresses the originals of a folder"},
    // Left out of this table so far: each reads containers it wrote itself
    // (a Delta table's tiered files, a database's tiered rows) and needs a
    // fixture of that shape.
    {"delta_qv5", "left out: reads the containers of a Delta table it tiered"},
    {"db_cold_tier", "left out: reads the containers of database rows it tiered"},
    {"qv5_doctor", "measures how originals compress; containers are never measured"},
};

// The words a program's usage offers in braces ("{a,b,c}").
std::vector<std::string> braced_words(const std::string& help) {
  std::vector<std::string> out;
  const size_t open = help.find('{'), close = help.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return out;
  const std::string list = help.substr(open + 1, close - open - 1);
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The operations a usage line offers as "a ... | b ... | c ...", or
// "a|b|c ...": the first word of each alternative.
std::vector<std::string> barred_words(std::string text) {
  std::vector<std::string> out;
  for (char& c : text)
    if (c == '\n') c = ' ';
  for (size_t at = 0; at < text.size();) {
    // " | " between alternatives; a bare "|" between words of one place.
    size_t bar = text.find(" | ", at);
    if (bar == std::string::npos) bar = text.size();
    std::string part = text.substr(at, bar - at);
    if (part.find(' ') == std::string::npos && part.find('|') != std::string::npos) {
      for (size_t b = 0; b <= part.size();) {
        const size_t e = std::min(part.find('|', b), part.size());
        out.push_back(part.substr(b, e - b));
        b = e + 1;
      }
      at = bar + 3;
      continue;
    }
    const size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, part.find(' ', b) - b));
    at = bar + 3;
  }
  return out;
}

TEST_F(DamageTable, EveryRoadOfTheBuildHasARow) {
  // The roads of the table, as "program word" and "mcp tool".
  std::set<std::string> rows, programs;
  std::set<std::string> kinds_read;
  for (const Road& r : roads()) {
    kinds_read.insert(r.kind);
    if (r.via == Via::kMcp) {
      rows.insert("mcp " + r.args[0]);
      programs.insert("mcp_server/qv5_mcp");
    } else if (r.via == Via::kProgram) {
      programs.insert(r.args[0]);
      rows.insert(r.args[0]);
      const std::string& word = r.args[1] == "{}" && r.args.size() > 2 ? r.args[2] : r.args[1];
      rows.insert(r.args[0] + " " + word);
      if (r.args.size() > 2) rows.insert(r.args[0] + " " + r.args[1] + " " + r.args[2]);
    } else {
      programs.insert(r.via == Via::kStore      ? "qv5_cloud"
                      : r.via == Via::kGateway  ? "s3_read_gateway"
                      : r.via == Via::kColdTier ? "parquet_cold_gateway"
                      : r.via == Via::kDesktop  ? "qv5_desktop"
                      : r.via == Via::kPage     ? "qv5"
                                                : "qv5");
      if (r.via == Via::kVault) rows.insert("qv5 vault");
    }
  }
  auto has_row = [&](const std::string& road) {
    EXPECT_TRUE(rows.count(road) || programs.count(road) || kNoRoad.count(road))
        << road << " reads containers without a row in the damage table";
  };

  // Every program of the build.
  for (const std::string& path : test::built_program_paths(kBin)) {
    const std::string name = fs::relative(path, kBin).string();
    if (name.ends_with("_tests")) continue;
    EXPECT_TRUE(programs.count(name) || kNoRoad.count(name)) << name << " has no row in the damage table";
  }
  // Every subcommand of the programs that have them.
  for (const std::string& program : {std::string("qv5"), std::string("qv5_bundle")}) {
    const test::ProgramResult help = test::run_program(kBin + "/" + program, {"--help"});
    const std::vector<std::string> words = braced_words(help.out);
    EXPECT_FALSE(words.empty()) << program << " --help shows no subcommands: " << help.out;
    for (const std::string& w : words) has_row(program + " " + w);
  }
  // Every operation of media, optimize and video, under both names.
  {
    const test::ProgramResult help = test::run_program(kBin + "/qv5", {"media"});
    const std::string line = help.out + help.err;
    const size_t at = line.find("qv5 media ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string ops = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
    for (const std::string& op : barred_words(ops)) has_row("qv5 media " + op);
  }
  for (const std::string& tool : {std::string("optimize"), std::string("video")}) {
    const test::ProgramResult help = test::run_program(kBin + "/qv5", {tool, "--help"});
    const size_t at = help.out.find("rest ");
    ASSERT_NE(at, std::string::npos) << help.out;
    std::string ops = help.out.substr(at + 5, help.out.find("\n\n", at) - at - 5);
    for (const std::string& op : barred_words(ops)) {
      has_row("qv5 " + tool + " " + op);
      has_row("qv5-" + tool + " " + op);
    }
  }
  // Every tool of the MCP server.
  {
    const test::TempDir dir("qv5-damage-mcp-");
    const std::string in = dir.write(
        "session.in",
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
        "\n"
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}})"
        "\n");
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const test::ProgramResult r = test::start_program(kBin + "/mcp_server/qv5_mcp", {}, dir.dir(), {}, fd).wait();
    ::close(fd);
    int tools = 0;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) nl = r.out.size();
      const Json reply = Json::parse(r.out.substr(start, nl - start), nullptr, false);
      start = nl + 1;
      if (reply.is_discarded() || reply.value("id", 0) != 2) continue;
      for (const Json& t : reply["result"]["tools"]) {
        ++tools;
        has_row("mcp " + t.value("name", ""));
      }
    }
    EXPECT_GT(tools, 0) << r.out << r.err;
  }
  // Every codec `qv5 compress` writes is a kind of the table, and every kind
  // is read by some road.
  {
    const test::ProgramResult help = test::run_program(kBin + "/qv5", {"compress", "--help"});
    const size_t positional = help.out.find("positional arguments:");
    ASSERT_NE(positional, std::string::npos) << help.out;
    const std::vector<std::string> codecs = braced_words(help.out.substr(positional));
    EXPECT_FALSE(codecs.empty()) << help.out;
    for (const std::string& c : codecs) {
      const auto it = kCodecKinds.find(c);
      EXPECT_TRUE(it != kCodecKinds.end()) << "the codec " << c << " has no kind in the damage table";
      if (it != kCodecKinds.end()) {
        EXPECT_TRUE(kinds_read.count(it->second)) << it->second;
      }
    }
  }
  std::set<std::string> kind_names;
  for (const Kind& k : kinds()) {
    kind_names.insert(k.name);
    EXPECT_TRUE(kinds_read.count(k.name)) << k.name << " is read by no road of the damage table";
  }
  for (const std::string& k : kinds_read) EXPECT_TRUE(kind_names.count(k)) << k << " is no kind";
}

}  // namespace
}  // namespace qv5
