// Containers with bytes after their data: a byte or more appended, the same
// or another container appended; and containers cut short. Every road that
// reads a plain container refuses them in the one sentence and leaves no
// output: the library's decompress and staged decompress, a decode in
// pieces of the file (integrity, the store's GET) and of bytes in memory (a
// bundle's entries), the program's decompress, integrity and info, the
// layout check info runs, and the store's GET. A container written without
// a trailer still decodes on every road. Files of a few bytes get one verdict
// on the same roads.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "core/escape.hpp"
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::TempDir;

const std::string BIN = QV5_BIN_DIR;

// What a road did with a file: its refusal in the library's words ("" when
// it answered), and the original when it answered with all of it.
struct Outcome {
  std::string refusal;
  bool whole_original = false;
  bool output_left = false;  // a file or a reply that a caller could take for the original
};

// A raw-fallback container's core of `original` with back end `b` (with
// B_STORED: as stored originals were written before they had a length).
Bytes raw_core(const Bytes& original, int b) {
  return Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(b) + detail::backend_compress(original, b, 6);
}

// A raw-fallback container's core of `original` stored with its length, as
// compress writes an original with nothing to gain.
Bytes stored_core(const Bytes& original) {
  return Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(RAW_STORED_SIZED) +
         encode_varint(static_cast<uint64_t>(original.size())) + original;
}

// A container of the log codec's streams: its core of `original`.
Bytes streams_core(const Bytes& original) {
  TempDir dir;
  return Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("log")) +
         pack(make_codec("log")->encode(dir.write("in", original)).streams, 1).blob;
}

// The library's words: "QV5Error: <sentence>", or "no error".
std::string library_words(const std::string& refusal) { return refusal.empty() ? "no error" : refusal; }

// The refusal in the words of `qv5 decompress`, from its standard error.
std::string program_words(const test::ProgramResult& r) {
  const std::string lead = "error: not a valid QV-5 file (";
  if (r.err.rfind(lead, 0) != 0 || r.err.size() < lead.size() + 2) return r.err;
  return r.err.substr(lead.size(), r.err.size() - lead.size() - 2);  // less ")\n"
}

struct Road {
  std::string name;
  // Reads the container at `path` (its bytes `file`), writing anything to
  // `out`; `expected` is the original a sound file gives.
  std::function<Outcome(const std::string& path, const Bytes& file, const std::string& out, const Bytes& expected)>
      read;
  // Judges the header, trailer and layout alone: it compares no digest, so
  // a file only a digest shows damaged is no refusal of it.
  bool layout_only = false;
};

// Every road that decodes a plain container, but the store's (read below
// for all files at once by one server).
std::vector<Road> roads() {
  auto pieces = [](PieceDecode& d, const Bytes& expected) {
    Bytes handed;
    Outcome o;
    o.refusal = library_words(test::error_of([&] { d.run([&](BytesView p) { handed.append(p); }); }));
    o.whole_original = handed == expected;
    o.output_left = !handed.empty();
    return o;
  };
  return {
      {"decompress",
       [](const std::string& in, const Bytes&, const std::string& out, const Bytes& expected) {
         Outcome o;
         test::capture_stdout([&] { o.refusal = library_words(test::error_of([&] { decompress(in, out); })); });
         o.output_left = path_exists(out);
         o.whole_original = o.output_left && read_file(out) == expected;
         return o;
       }},
      {"decompress_staged",
       [](const std::string& in, const Bytes&, const std::string& out, const Bytes& expected) {
         Outcome o;
         test::capture_stdout([&] {
           o.refusal = library_words(test::error_of([&] {
             OutputFile file(out);
             decompress_staged(in, file);
             file.commit();
           }));
         });
         o.output_left = path_exists(out);
         o.whole_original = o.output_left && read_file(out) == expected;
         return o;
       }},
      {"PieceDecode of the file",
       [&](const std::string& in, const Bytes&, const std::string&, const Bytes& expected) {
         std::optional<PieceDecode> d;
         Outcome o;
         o.refusal = library_words(test::error_of([&] { d.emplace(in); }));
         return d ? pieces(*d, expected) : o;
       }},
      {"PieceDecode of bytes in memory",
       [&](const std::string&, const Bytes& file, const std::string&, const Bytes& expected) {
         std::optional<PieceDecode> d;
         Outcome o;
         o.refusal = library_words(
             test::error_of([&] { d.emplace(file, "entry.qv5", detail::MAX_BACKEND_OUT, std::nullopt); }));
         return d ? pieces(*d, expected) : o;
       }},
      {"qv5 decompress",
       [](const std::string& in, const Bytes&, const std::string& out, const Bytes& expected) {
         const test::ProgramResult r = test::run_program(BIN + "/qv5", {"decompress", in, out});
         Outcome o;
         if (r.status != 0) o.refusal = r.status == 2 ? program_words(r) : "status " + std::to_string(r.status);
         o.output_left = path_exists(out);
         o.whole_original = o.output_left && read_file(out) == expected;
         return o;
       }},
      {"qv5 integrity",
       [](const std::string& in, const Bytes&, const std::string&, const Bytes&) {
         const test::ProgramResult r = test::run_program(BIN + "/qv5", {"integrity", in});
         Outcome o;
         // Its verdict names no sentence: a failure is the fixed FAIL line.
         const std::string fail = in + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV5Error)\n";
         if (r.status == 2 && r.err == fail) o.refusal = "FAIL";
         else if (r.status != 0 && r.status != 1) o.refusal = "status " + std::to_string(r.status) + ": " + r.err;
         // Sound without a trailer (1), or verified (0): it vouched for
         // what the file holds.
         o.whole_original = r.status == 0 || r.status == 1;
         return o;
       }},
      {"qv5 info",
       [](const std::string& in, const Bytes&, const std::string&, const Bytes&) {
         const test::ProgramResult r = test::run_program(BIN + "/qv5", {"info", in});
         Outcome o;
         // The readers' sentence, before any line of the report.
         if (r.status == 2 && r.out.empty() && r.err == "error: " + in + ": " + NOT_A_VALID_CONTAINER + "\n")
           o.refusal = "the readers' sentence";
         else if (r.status != 0) o.refusal = "status " + std::to_string(r.status) + ": " + r.err;
         o.whole_original = r.status == 0;  // it vouched for the file's layout
         return o;
       },
       true},
      {"check_layout",
       [](const std::string&, const Bytes& file, const std::string&, const Bytes&) {
         Outcome o;
         o.refusal = library_words(test::error_of([&] { check_layout(file, detail::MAX_BACKEND_OUT); }));
         o.whole_original = o.refusal == "no error";
         return o;
       },
       true},
  };
}

struct Reply {
  std::string status;  // the status line
  std::string body;
};

// The store's GET of each of `objects`, kept as object "k<i>" under `root`
// with a sidecar that records `original`, read by one server.
std::vector<Reply> store_gets(const std::string& root, const std::vector<Bytes>& objects, const Bytes& original) {
  EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    write_file(root + "/" + key + ".qv5", objects[i]);
    Json m = Json::object();
    m["key"] = key;
    m["content_type"] = "text/plain";
    m["orig_bytes"] = original.size();
    m["compressed_bytes"] = objects[i].size();
    m["ratio"] = 1.0;
    m["sha256"] = sha256_hex(original);
    m["codec"] = "log";
    m["ts"] = 1700000000;
    write_file(root + "/" + key + ".qv5meta", json_dumps(m));
  }
  test::ServiceProgram server(BIN + "/qv5_cloud", {"serve", root, "--port", "0"},
                              {"QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_TOKEN"});
  const std::string banner = server.line();
  const size_t colon = banner.find(':', banner.find("http://") + 5);
  EXPECT_NE(colon, std::string::npos) << banner;
  const auto port = static_cast<uint16_t>(std::atoi(banner.c_str() + colon + 1));
  std::vector<Reply> replies;
  for (size_t i = 0; i < objects.size(); ++i) {
    test::LoopbackClient c(port);
    c.send("GET /qv5/k" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string reply = c.read_all(std::chrono::seconds(120));
    const size_t body_at = reply.find("\r\n\r\n");
    replies.push_back({reply.substr(0, reply.find("\r\n")),
                       body_at == std::string::npos ? "" : reply.substr(body_at + 4)});
  }
  server.finish(SIGINT);
  return replies;
}

// Bytes that never end in the trailer's marker, so the file keeps none.
Bytes junk(size_t n) {
  Bytes j = test::random_bytes(n, 7);
  if (!j.empty()) j.back() = 'j';
  return j;
}

TEST(BytesAfterTheData, RefusedOnEveryRoadWithNothingLeft) {
  TempDir dir;
  const Bytes original = test::sample_lines(3000);
  ASSERT_LT(original.size(), size_t(1) << 20);  // one piece: a decode in pieces holds all of it back
  const Bytes other = test::sample_lines(200) + "another original\n";
  struct Kind {
    std::string name;
    std::function<Bytes(const Bytes& original)> core;
    bool stored = false;  // its payload runs to the trailer
  };
  const std::vector<Kind> kinds = {
      {"raw stored with its length", stored_core},
      {"raw stored as before", [](const Bytes& o) { return raw_core(o, B_STORED); }, true},
      {"raw xz", [](const Bytes& o) { return raw_core(o, B_XZ); }},
      {"raw zstd", [](const Bytes& o) { return raw_core(o, B_ZSTD); }},
      {"streams", streams_core},
  };
  struct Appended {
    std::string name;
    std::function<Bytes(const Bytes& c, const Kind& k)> file;
  };
  const std::vector<Appended> appended = {
      {"1 byte", [](const Bytes& c, const Kind&) { return c + "X"; }},
      {"36 bytes", [](const Bytes& c, const Kind&) { return c + junk(36); }},
      {"37 bytes", [](const Bytes& c, const Kind&) { return c + junk(37); }},
      {"100 bytes", [](const Bytes& c, const Kind&) { return c + junk(100); }},
      {"the same container again", [](const Bytes& c, const Kind&) { return c + c; }},
      {"another container",
       [&](const Bytes& c, const Kind& k) { return c + detail::append_integrity(k.core(other), other); }},
  };

  // Cut short: the same sentence on every road, in words that depend on
  // where the cut fell.
  const std::vector<std::pair<std::string, std::function<Bytes(const Bytes& c)>>> cuts = {
      {"cut to a quarter", [](const Bytes& c) { return c.substr(0, c.size() / 4); }},
      {"cut to half", [](const Bytes& c) { return c.substr(0, c.size() / 2); }},
      {"cut by its last byte", [](const Bytes& c) { return c.substr(0, c.size() - 1); }},
  };

  struct File {
    std::string label, path;
    Bytes bytes;
    // In the library's words; "" where it decodes to `original`, "*" for
    // any refusal.
    std::string refusal;
    bool digest_only = false;  // only a digest compared shows it damaged
  };
  std::vector<File> files;
  for (const Kind& k : kinds) {
    const Bytes core = k.core(original);
    const Bytes c = detail::append_integrity(core, original);
    files.push_back({k.name + ", as written", "", c, ""});
    files.push_back({k.name + ", written without a trailer", "", core, ""});
    for (const Appended& a : appended) {
      const Bytes f = a.file(c, k);
      const bool trailer = detail::split_integrity(f).digest.has_value();
      std::string refusal;
      if (!trailer)
        refusal = "QV5Error: corrupt container: " + std::to_string(f.size() - core.size()) +
                  " bytes follow its data but no integrity trailer closes it (a damaged trailer)";
      else if (k.stored)
        // A stored payload runs to the trailer: what follows it is decoded
        // as its data and fails the digest.
        refusal =
            "QV5Error: INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or "
            "tampered output); output discarded";
      else
        refusal = "QV5Error: corrupt container: " + std::to_string(f.size() - INTEG_LEN - core.size()) +
                  " bytes follow its data";
      files.push_back({k.name + ", " + a.name + " appended", "", f, refusal, trailer && k.stored});
    }
    // A stored payload written before it had a length runs to the file's
    // end: cut, it reads as a shorter original (the reason it has one now).
    if (k.stored) continue;
    for (const auto& [name, cut] : cuts) files.push_back({k.name + ", " + name, "", cut(c), "*"});
  }
  for (size_t i = 0; i < files.size(); ++i) files[i].path = dir.write("k" + std::to_string(i) + ".qv5", files[i].bytes);

  for (const File& f : files) {
    for (const Road& road : roads()) {
      SCOPED_TRACE(f.label + " / " + road.name);
      const std::string out = dir.path("out");
      const Outcome o = road.read(f.path, f.bytes, out, original);
      if (f.refusal.empty()) {
        EXPECT_TRUE(o.refusal == "" || o.refusal == "no error") << o.refusal;
        EXPECT_TRUE(o.whole_original);
      } else if (road.layout_only && f.digest_only) {
        // Its layout is sound: the digest is integrity's to compare.
      } else if (road.name == "qv5 integrity") {
        EXPECT_EQ(o.refusal, "FAIL");
      } else if (road.name == "qv5 info") {
        EXPECT_EQ(o.refusal, "the readers' sentence");
      } else if (f.refusal == "*") {
        EXPECT_TRUE(!o.refusal.empty() && o.refusal != "no error" && o.refusal.rfind("status ", 0) != 0)
            << o.refusal;
        EXPECT_FALSE(o.output_left);
      } else {
        EXPECT_EQ(o.refusal, f.refusal);
        EXPECT_FALSE(o.output_left);
      }
      ::unlink(out.c_str());
    }
  }

  // The store's GET: every file as an object whose sidecar records the
  // original, read by one server.
  std::vector<Bytes> objects;
  for (const File& f : files) objects.push_back(f.bytes);
  const std::vector<Reply> replies = store_gets(dir.path("store"), objects, original);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].label + " / the store's GET");
    if (files[i].refusal.empty()) {
      EXPECT_EQ(replies[i].status, "HTTP/1.1 200 OK");
      EXPECT_TRUE(replies[i].body == original);
    } else {
      // Refused before its status, or cut short after it: never a whole
      // body a client could take for the object.
      EXPECT_TRUE(replies[i].status != "HTTP/1.1 200 OK" || replies[i].body.size() < original.size())
          << replies[i].status;
    }
  }
}

// An original with nothing to gain is stored as it is. Written so, cut to a
// quarter or to half it decoded to that part of the original with status 0
// (a half-downloaded file came back as half of it); it now carries its
// length, so every road refuses it cut anywhere or with a byte appended.
TEST(BytesAfterTheData, AStoredOriginalShowsWhereItEnds) {
  TempDir dir;
  const Bytes original = test::random_bytes(100000, 11);
  const std::string written = dir.path("stored.qv5");
  test::capture_stdout([&] { compress("log", dir.write("noise.bin", original), written); });
  const Bytes c = read_file(written);
  ASSERT_EQ(byte_at(c, 4), RAW_ID);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"as written", c},
      {"cut to a quarter", c.substr(0, c.size() / 4)},
      {"cut to half", c.substr(0, c.size() / 2)},
      {"cut by its last byte", c.substr(0, c.size() - 1)},
      {"a byte appended", c + "X"},
  };
  for (const auto& [label, bytes] : files) {
    const std::string in = dir.write("f.qv5", bytes);
    for (const Road& road : roads()) {
      SCOPED_TRACE(label + " / " + road.name);
      const std::string out = dir.path("out");
      const Outcome o = road.read(in, bytes, out, original);
      if (label == "as written") {
        EXPECT_TRUE(o.refusal == "" || o.refusal == "no error") << o.refusal;
        EXPECT_TRUE(o.whole_original);
      } else {
        EXPECT_TRUE(!o.refusal.empty() && o.refusal != "no error" && o.refusal.rfind("status ", 0) != 0)
            << o.refusal;
        EXPECT_FALSE(o.output_left);
        EXPECT_FALSE(o.whole_original && road.name != "qv5 integrity");
      }
      ::unlink(out.c_str());
    }
  }
}

// A stored original's length is read before anything else of it: a length
// cut short, one that is no varint and one larger than what the file holds
// (even beyond 64 bits) are refused on every road, with or without a
// trailer, and nothing is allocated from them; an empty original decodes.
TEST(BytesAfterTheData, AStoredOriginalsLengthIsCheckedFirst) {
  TempDir dir;
  const Bytes head = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(RAW_STORED_SIZED);
  struct Case {
    std::string name;
    Bytes core;
    std::string refusal;  // "" where it decodes to nothing
  };
  const std::vector<Case> cases = {
      {"an empty original", head + Bytes(1, '\0'), ""},
      {"no length", head, "truncated raw container"},
      {"a length cut short", head + "\x80", "truncated raw container"},
      {"a length of ten bytes that goes on", head + Bytes(10, '\x80') + "ab", "corrupt raw container: its length is no varint"},
      {"a length past what it holds", head + "\x05" + "abc",
       "truncated raw container: it holds 3 of the 5 bytes it declares"},
      {"a length past 64 bits", head + Bytes(9, '\xff') + "\x7f" + "ab",
       "truncated raw container: it holds 2 of the 1180591620717411303423 bytes it declares"},
  };
  for (const Case& c : cases) {
    for (bool trailer : {false, true}) {
      SCOPED_TRACE(c.name + (trailer ? ", with a trailer" : ", without a trailer"));
      const Bytes file = trailer ? detail::append_integrity(c.core, "") : c.core;
      const std::string in = dir.write("l.qv5", file), out = dir.path("out");
      const std::string want = c.refusal.empty() ? "no error" : "QV5Error: " + c.refusal;
      test::capture_stdout([&] { EXPECT_EQ(test::error_of([&] { decompress(in, out); }), want); });
      EXPECT_EQ(path_exists(out), c.refusal.empty());
      ::unlink(out.c_str());
      EXPECT_EQ(test::error_of([&] { PieceDecode(in).run([](BytesView) {}); }), want);
      EXPECT_EQ(test::error_of([&] { check_layout(file); }), want);
    }
  }
}

// A stored payload without a trailer is refused where a trailer stands in
// it, wherever that is (across the blocks a decode in pieces reads), or
// where it ends in one cut within its marker; it decodes where its bytes
// only look like one: a marker after bytes that are not the digest of what
// precedes them, markers everywhere, a trailer cut within its digest (which
// no reader can tell from data).
TEST(BytesAfterTheData, StoredPayloadTellsATrailerFromItsLikeness) {
  TempDir dir;
  const Bytes near_block = test::random_bytes((size_t(1) << 20) - 20, 3);
  struct Case {
    std::string name;
    Bytes payload;
    std::string refusal;  // "" where it decodes
  };
  auto trailed = [](const Bytes& data) { return data + sha256_digest(data) + Bytes(INTEG_MAGIC); };
  const Bytes markers = [] {
    Bytes m;
    for (int i = 0; i < 100000; ++i) m += INTEG_MAGIC;
    return m + "end";
  }();
  const std::vector<Case> cases = {
      {"a trailer across a block's end, then a byte", trailed(near_block) + "X",
       "corrupt container: 37 bytes follow its data but no integrity trailer closes it (a damaged trailer)"},
      {"a trailer of nothing at its start, then text", trailed("") + "text",
       "corrupt container: 40 bytes follow its data but no integrity trailer closes it (a damaged trailer)"},
      {"its trailer's last byte cut", trailed(near_block).substr(0, near_block.size() + INTEG_LEN - 1),
       "corrupt container: 35 bytes follow its data but no integrity trailer closes it (a damaged trailer)"},
      {"its trailer's marker cut away", near_block + sha256_digest(near_block),
       "corrupt container: 32 bytes follow its data but no integrity trailer closes it (a damaged trailer)"},
      {"its trailer cut within the digest", trailed(near_block).substr(0, near_block.size() + 31), ""},
      {"a marker's start after another digest",
       near_block + sha256_digest("else") + Bytes(INTEG_MAGIC.substr(0, 2)), ""},
      {"a marker after another digest", near_block + sha256_digest("else") + Bytes(INTEG_MAGIC) + "tail", ""},
      {"markers everywhere", markers, ""},
      {"fewer bytes than a trailer", Bytes(INTEG_MAGIC) + "ab", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(B_STORED) + c.payload;
    ASSERT_FALSE(detail::split_integrity(file).digest);
    const std::string in = dir.write("s.qv5", file);
    const std::string out = dir.path("out");
    const std::string want = c.refusal.empty() ? "no error" : "QV5Error: " + c.refusal;
    test::capture_stdout([&] { EXPECT_EQ(test::error_of([&] { decompress(in, out); }), want); });
    EXPECT_EQ(path_exists(out), c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(read_file(out) == c.payload);
    }
    ::unlink(out.c_str());
    Bytes handed;
    EXPECT_EQ(test::error_of([&] { PieceDecode(in).run([&](BytesView p) { handed.append(p); }); }), want);
    EXPECT_EQ(handed == c.payload, c.refusal.empty());
    bool whole = false;
    EXPECT_EQ(test::error_of([&] { whole = whole_without_trailer(in); }), want);
    EXPECT_EQ(whole, c.refusal.empty());
  }
}

// A raw payload is one xz stream or one zstd frame. Two back to back, without
// a trailer, were decoded as the first alone: a shorter original with status
// 0. Every road now refuses them, as it refuses any bytes after the first.
TEST(BytesAfterTheData, ASecondStreamOrFrameIsNotPartOfThePayload) {
  TempDir dir;
  const Bytes first = test::sample_lines(300), second = "second part\n";
  for (int b : {B_XZ, B_ZSTD}) {
    SCOPED_TRACE(b == B_XZ ? "xz" : "zstd");
    const Bytes tail = detail::backend_compress(second, b, 6);
    const Bytes file = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(b) +
                       detail::backend_compress(first, b, 6) + tail;
    const std::string in = dir.write("two.qv5", file);
    const std::string want = "QV5Error: corrupt container: " + std::to_string(tail.size()) +
                             " bytes follow its data but no integrity trailer closes it (a damaged trailer)";
    const std::string out = dir.path("out");
    test::capture_stdout([&] { EXPECT_EQ(test::error_of([&] { decompress(in, out); }), want); });
    EXPECT_FALSE(path_exists(out));
    EXPECT_EQ(test::error_of([&] { PieceDecode(in).run([](BytesView) {}); }), want);
    // `integrity` cannot call it whole from its layout: it decodes to tell.
    bool whole = true;
    const std::string pre = test::error_of([&] { whole = whole_without_trailer(in); });
    EXPECT_TRUE(pre == want || (pre == "no error" && !whole)) << pre;
    const test::ProgramResult r = test::run_program(BIN + "/qv5", {"integrity", in});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
  }
}

// Files of a few bytes, crafted and as compress writes an empty input: each
// gets one verdict on every road, the empty original or the same refusal.
// A raw container's compressed payload shows where it ends; one of no bytes
// (the container cut right after its header) was decoded as an empty
// original with status 0 by decompress, a decode in pieces and the store,
// while info and integrity refused it. A framed stream file of no frames
// naming a queryable codec was shown by info and then refused; one naming a
// codec this build lacks was refused by decompress alone although no frame
// needs it. A container naming such a codec, cut short, is damaged whatever
// the build lacks.
TEST(ShortFiles, OneVerdictOnEveryRoad) {
  TempDir dir;
  const Bytes empty;
  auto trailed = [](const Bytes& core) { return detail::append_integrity(core, ""); };
  auto raw = [](int backend) { return Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(backend); };
  auto framed = [](const std::string& domain) {
    return Bytes(MAGIC_STREAM) + static_cast<char>(CODEC_ID.at(domain)) + '\x00';
  };
  // What the programs write for an empty input.
  const std::string none = dir.write("empty", "");
  auto written = [&](const std::vector<std::string>& args) {
    const std::string out = dir.path("written.qv5");
    std::vector<std::string> a = {"compress"};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.begin() + 2, {none, out});
    const test::ProgramResult r = test::run_program(BIN + "/qv5", a);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes file = read_file(out);
    ::unlink(out.c_str());
    return file;
  };
  struct Row {
    std::string label;
    Bytes file;
    // In the library's words; "" where it gives the empty original;
    // "unseen" for a framed stream file without its trailer, which nothing
    // shows whole.
    std::string refusal;
  };
  const std::string cut = "QV5Error: truncated raw container";
  const std::vector<Row> rows = {
      {"raw xz, nothing after its header", raw(B_XZ), cut},
      {"raw xz, nothing after its header, an empty original's trailer", trailed(raw(B_XZ)), cut},
      {"raw back end 4 (read as xz), nothing after its header", raw(4), cut},
      {"raw back end 255 (read as xz), nothing after its header", raw(255), cut},
      {"raw zstd, nothing after its header, an empty original's trailer", trailed(raw(B_ZSTD)), cut},
      {"raw, no back end", Bytes(MAGIC) + static_cast<char>(RAW_ID), cut},
      {"raw stored as before, empty", raw(B_STORED), ""},
      {"raw stored as before, empty, its trailer", trailed(raw(B_STORED)), ""},
      {"raw stored with its length 0", raw(RAW_STORED_SIZED) + '\x00', ""},
      {"framed stream of the log codec, no frames", framed("log"), "unseen"},
      {"framed stream of the log codec, no frames, its trailer", trailed(framed("log")), ""},
      {"framed stream naming qcolumnar, no frames, its trailer", trailed(framed("qcolumnar")), ""},
      {"framed stream naming qjson, no frames", framed("qjson"), "unseen"},
      {"framed stream naming the embed codec, no frames, its trailer", trailed(framed("embed")), ""},
      {"container naming the embed codec, cut after its id", Bytes(MAGIC) + static_cast<char>(CODEC_ID.at("embed")),
       "*"},
      {"written: compress log", written({"log"}), ""},
      {"written: compress log --backend zstd", written({"log", "--backend", "zstd"}), ""},
      {"written: compress log --stream", written({"log", "--stream"}), ""},
      {"written: compress qcolumnar --keep-queryable", written({"qcolumnar", "--keep-queryable"}), ""},
      {"written: compress qjson --keep-queryable", written({"qjson", "--keep-queryable"}), ""},
  };
  std::vector<Bytes> objects;
  for (const Row& row : rows) {
    objects.push_back(row.file);
    const bool framed_file = BytesView(row.file).starts_with(MAGIC_STREAM);
    const std::string in = dir.write("short.qv5", row.file);
    for (const Road& road : roads()) {
      // A framed stream file is no single-file container, by design.
      if (framed_file && road.name == "decompress_staged") continue;
      SCOPED_TRACE(row.label + " / " + road.name);
      const std::string out = dir.path("out");
      const Outcome o = road.read(in, row.file, out, empty);
      if (row.refusal.empty()) {
        EXPECT_EQ(library_words(o.refusal), "no error");
        EXPECT_TRUE(o.whole_original);
      } else if (row.refusal == "unseen") {
        // The frames it holds are written, and no road answers for them as
        // whole: the programs say so with the status of a file they cannot
        // verify; integrity's verdict and the layout say nothing more.
        if (road.name == "qv5 decompress") {
          EXPECT_EQ(o.refusal, "status 1");
        } else if (road.name == "qv5 info") {
          EXPECT_EQ(o.refusal, "status 1: ");
        } else if (road.name == "qv5 integrity" || road.name == "check_layout") {
          EXPECT_EQ(library_words(o.refusal), "no error");
        } else {
          EXPECT_EQ(o.refusal, std::string("QV5Error: ") + STREAM_END_UNSEEN);
        }
      } else if (row.refusal == "*") {
        // Damaged, in whatever words (status 2): never "this build lacks
        // the codec" (ImportError, status 1).
        EXPECT_NE(library_words(o.refusal), "no error");
        EXPECT_NE(o.refusal.rfind("ImportError", 0), 0u) << o.refusal;
        EXPECT_NE(o.refusal.rfind("status 1", 0), 0u) << o.refusal;
        EXPECT_FALSE(o.output_left);
      } else if (road.name == "qv5 integrity") {
        EXPECT_EQ(o.refusal, "FAIL");
      } else if (road.name == "qv5 info") {
        EXPECT_EQ(o.refusal, "the readers' sentence");
      } else {
        EXPECT_EQ(o.refusal, row.refusal);
        EXPECT_FALSE(o.output_left);
      }
      ::unlink(out.c_str());
    }
  }
  // The store's GET of each as an object recorded as the empty original.
  const std::vector<Reply> replies = store_gets(dir.path("store"), objects, empty);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label + " / the store's GET");
    // A service refuses a framed stream file without its trailer.
    if (rows[i].refusal.empty()) {
      EXPECT_EQ(replies[i].status, "HTTP/1.1 200 OK");
      EXPECT_EQ(replies[i].body, "");
    } else {
      EXPECT_NE(replies[i].status, "HTTP/1.1 200 OK");
    }
  }
}

}  // namespace
}  // namespace qv5
