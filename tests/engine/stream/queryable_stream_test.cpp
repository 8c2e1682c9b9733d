// The queryable streaming compress against the batch encode of the same codec.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/stream.hpp"
#include "stream_support.hpp"
#include "tests/support/address_cap.hpp"

#if defined(QV5_HAVE_QUERYABLE_COLUMNAR)
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#endif
#if defined(QV5_HAVE_QUERYABLE_NDJSON)
#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#endif

namespace qv5::stest {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Builds a CSV with a header, `rows` rows of four fields and one closing row of only two. Row 0 is
// "1000,Oslo,-5.0,n0" and row 1 is "1001,Lima,-4.1,n31", so the temperatures start below zero. The
// result depends on `rows` alone, which lets two encodes of it be compared byte for byte.
Bytes table(int rows) {
  Bytes csv = "id,city,temp,note\n";
  const char* cities[] = {"Oslo", "Lima", "Pune", "Graz"};
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(1000 + i) + "," + cities[i % 4] + "," + std::to_string(i % 37 - 5) +
           "." + std::to_string(i % 10) + ",n" + std::to_string(i * 31 % 97) + "\n";
  // Two fields under a header of four: a row that does not fit the table and still has to come
  // back byte for byte.
  csv += "short,row\n";
  return csv;
}

// Events of one shape with a few lines of others, none last.
Bytes events(int rows) {
  Bytes s;
  for (int i = 0; i < rows; ++i) {
    if (i % 17 == 5) {
      s += "{\"heartbeat\": " + std::to_string(i) + "}\n";
      continue;
    }
    s += "{\"ts\": " + std::to_string(1700000000 + i * 7) + ", \"kind\": \"k" + std::to_string(i % 5) +
         "\", \"tags\": [" + std::to_string(i % 3) + "], \"ok\": " + (i % 2 ? "true" : "false") + "}\n";
  }
  return s;
}

// Events of eighteen shapes, as a web product's event log has them (page
// views with and without a referrer or campaign, clicks, purchases with
// nested orders and item arrays, errors with stacks, logins, searches,
// heartbeats...), about `bytes` long: the most common shape takes about a
// third of the lines, so about two thirds are verbatim.
Bytes eighteen_event_shapes(size_t bytes) {
  static const char* pages[] = {"/", "/home", "/p/1842", "/cart", "/search", "/account/settings", "/help/faq"};
  static const char* cc[] = {"NO", "IT", "PE", "IN", "DE", "BR", "JP", "US"};
  // Weights of the shapes, out of 100: shape 0 is the modal one.
  static const int weight[18] = {34, 8, 4, 8, 3, 5, 2, 3, 2, 5, 3, 5, 3, 4, 2, 2, 5, 2};
  Bytes s;
  // The seed is fixed, so each run builds the same bytes and a failure can be repeated. It must
  // not be zero: the shifts and xors below would then give zero for ever.
  uint64_t x = 88172645463325252ull, ts = 1700000000000;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // The size is tested before each whole line is added, so the result is never cut inside a line
  // and passes `bytes` by less than one line.
  while (s.size() < bytes) {
    const uint64_t r = rnd(), r2 = rnd();
    // Steps of 0 to 899, so timestamps never go back but two neighbours may be equal.
    ts += r2 % 900;
    // Walks the weights to turn a number from 0 to 99 into a shape. For 45: 45 - 34 leaves 11, 11
    // - 8 leaves 3, and 3 is below 4, so k is 2. The weights add up to exactly 100, which is what
    // stops k at 17 at the latest; a changed weight has to be made up for in another.
    int pick = static_cast<int>(r % 100), k = 0;
    while (pick >= weight[k]) pick -= weight[k++];
    const std::string t = "{\"ts\":" + std::to_string(ts);
    const std::string uid = std::to_string(r2 % 200000), c = cc[(r2 >> 20) % 8];
    const std::string user = ",\"user\":{\"id\":" + uid + ",\"country\":\"" + c + "\"}";
    // n1 runs from 0 to 999 and n2 from 0 to 4999. They are shared by the cases below as ids,
    // sizes, coordinates and search words.
    const std::string page = pages[(r2 >> 24) % 7], n1 = std::to_string((r2 >> 28) % 1000),
                      n2 = std::to_string((r2 >> 38) % 5000);
    switch (k) {
      case 0: s += t + ",\"event\":\"page_view\"" + user + ",\"page\":\"" + page + "\",\"ms\":" + n1 + "}"; break;
      // The same event name as shape 0 with one key more. It is the set of keys, not the event's
      // name, that makes this another shape.
      case 1: s += t + ",\"event\":\"page_view\"" + user + ",\"page\":\"" + page + "\",\"ms\":" + n1 +
                   ",\"referrer\":\"https://www.google.com/search?q=w" + n2 + "\"}"; break;
      case 2: s += t + ",\"event\":\"page_view\"" + user + ",\"page\":\"" + page + "\",\"ms\":" + n1 +
                   ",\"utm\":{\"source\":\"newsletter\",\"campaign\":\"spring-" + n1 + "\"}}"; break;
      case 3: s += t + ",\"event\":\"click\",\"user\":{\"id\":" + uid + "},\"target\":{\"id\":\"btn-" + n1 +
                   "\",\"x\":" + n2 + ",\"y\":" + n1 + "}}"; break;
      case 4: s += t + ",\"event\":\"click\",\"user\":{\"id\":" + uid + "},\"target\":{\"id\":\"btn-" + n1 +
                   "\",\"x\":" + n2 + ",\"y\":" + n1 + "},\"modifiers\":[\"shift\"]}"; break;
      // The part after the point is 0 to 99 without padding, so totals such as 12.7 and 12.50 both
      // occur, and the text of the number has to survive, not just its value.
      case 5: s += t + ",\"event\":\"purchase\"" + user + ",\"order\":{\"id\":\"o-" + std::to_string(r) +
                   "\",\"total\":" + n1 + "." + std::to_string(r2 % 100) + ",\"currency\":\"EUR\",\"items\":[" + n2 +
                   "," + n1 + "]}}"; break;
      case 6: s += t + ",\"event\":\"purchase\"" + user + ",\"order\":{\"id\":\"o-" + std::to_string(r) +
                   "\",\"total\":" + n1 + ".5,\"currency\":\"EUR\",\"items\":[" + n2 + "],\"coupon\":\"SAVE10\"}}"; break;
      case 7: s += t + ",\"event\":\"error\",\"code\":" + std::to_string(500 + r2 % 4) +
                   ",\"error\":{\"message\":\"upstream timed out after " + n2 +
                   " ms\",\"stack\":[\"at fetch (app.js:" + n1 + ")\",\"at main (app.js:12)\"]}}"; break;
      case 8: s += t + ",\"event\":\"error\",\"code\":404,\"request\":{\"method\":\"GET\",\"path\":\"" + page +
                   "/" + n2 + "\"}}"; break;
      case 9: s += t + ",\"event\":\"login\",\"user\":{\"id\":" + uid + "},\"ok\":" + (r2 % 9 ? "true" : "false") +
                   ",\"method\":\"password\"}"; break;
      case 10: s += t + ",\"event\":\"logout\",\"user\":{\"id\":" + uid + "}}"; break;
      case 11: s += t + ",\"event\":\"search\"" + user + ",\"q\":\"w" + n2 + " w" + n1 + "\",\"hits\":" + n1 + "}"; break;
      case 12: s += t + ",\"event\":\"search\",\"q\":\"w" + n2 + "\",\"hits\":" + n1 + "}"; break;
      case 13: s += t + ",\"event\":\"add_to_cart\",\"user\":{\"id\":" + uid + "},\"sku\":\"SKU-" + n2 +
                    "\",\"qty\":" + std::to_string(1 + r2 % 4) + "}"; break;
      case 14: s += t + ",\"event\":\"remove_from_cart\",\"user\":{\"id\":" + uid + "},\"sku\":\"SKU-" + n2 + "\"}"; break;
      case 15: s += t + ",\"event\":\"signup\",\"user\":{\"id\":" + uid + ",\"email\":\"u" + uid +
                    "@example.com\"},\"plan\":\"" + (r2 % 3 ? "free" : "pro") + "\"}"; break;
      case 16: s += t + ",\"event\":\"heartbeat\",\"node\":\"web-" + std::to_string(r2 % 16) + "\",\"load\":" +
                    std::to_string(r2 % 4) + "." + std::to_string(r2 % 100) + "}"; break;
      // Reached with k at 17, the last weight.
      default: s += t + ",\"event\":\"video_play\",\"user\":{\"id\":" + uid + "},\"video\":{\"id\":\"v" + n2 +
                    "\",\"position\":" + n1 + "}}";
    }
    s += "\n";
  }
  return s;
}

TEST(QueryableStream, MatchesTheBatchEncode) {
  struct Case {
    std::string codec, file;
    // The codec id byte expected right after MAGIC in the container.
    int id;
    Bytes data;
  };
  // Inputs whose streams stay short are packed as the batch encode packs
  // them, so the whole container is the same.
  const Case cases[] = {{"qcolumnar", "t.csv", 7, table(300)},
                        {"qjson", "t.ndjson", 8, events(300)},
                        {"qjson", "shapes.ndjson", 8, eighteen_event_shapes(200000)}};
  for (const Case& c : cases) {
    // Each input runs once with the row group left unset and once with 64. The same value goes to
    // the streaming and the batch side, since they can only agree when both split the rows alike.
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(64)}) {
      if (!has_codec(c.codec)) GTEST_SKIP() << c.codec << " not in this build";
      SCOPED_TRACE(c.codec + (rg ? " row group 64" : " default row group"));
      TempDir dir;
      // Called csv, but it holds NDJSON in the qjson cases.
      const Bytes& csv = c.data;
      const std::string in = dir.write(c.file, csv);
      QueryableStreamOptions o;
      o.preset = 1;
      o.row_group = rg;
      const std::string out = dir.path("t.qv5");
      CaptureStdout();
      const uint64_t size = compress_queryable_streaming(c.codec, in, out, o);
      auto report = lines_of(GetCapturedStdout());
      const Bytes file = read_file(out);
      EXPECT_EQ(size, file.size());

      CodecOptions copts;
      copts.row_group = rg;
      auto batch = make_codec(c.codec, copts);
      EncodeResult enc = batch->encode(in, std::nullopt);
      EXPECT_FALSE(enc.streams.contains("bloom"));
      // Rebuilds the container by hand from the batch streams: MAGIC, the id byte, the packed
      // streams, then the integrity trailer, which is given the original input and not the packed
      // bytes. The preset 1 passed to pack has to stay equal to o.preset above, or the two files
      // may differ for that reason alone.
      Bytes expected(MAGIC);
      expected.push_back(static_cast<char>(c.id));
      expected += pack(enc.streams, 1, B_XZ, batch->stored_streams()).blob;
      EXPECT_EQ(file, detail::append_integrity(expected, csv));

      ASSERT_EQ(report.size(), 5u);
      EXPECT_EQ(report[0], "[" + c.codec + " stream] " + c.file);
      EXPECT_EQ(report[1], "  original : " + group_digits(static_cast<int64_t>(csv.size()), 14) + " bytes");
      // rfind with position 0 can only match at the start, so a result of 0 means "starts with".
      // The rest of the line holds a ratio that is not pinned here.
      EXPECT_EQ(report[2].rfind("  QV-5     : " + group_digits(static_cast<int64_t>(size), 14) + " bytes  (", 0), 0u);
      EXPECT_NE(report[2].find("% of original)  [bounded-memory]"), std::string::npos);
      EXPECT_EQ(report[3].rfind("  stats    : {", 0), 0u);
      EXPECT_NE(report[3].find("'streaming': True"), std::string::npos);
      EXPECT_EQ(report[4].rfind("  LOSSLESS (byte-for-byte): True   (", 0), 0u);

      CaptureStdout();
      decompress(out, dir.path("back.csv"));
      GetCapturedStdout();
      EXPECT_EQ(read_file(dir.path("back.csv")), csv);
    }
  }
}

#if defined(QV5_HAVE_QUERYABLE_NDJSON)
// Events of three shapes, about `bytes` long: two thirds of the lines are
// verbatim, so at a few megabytes that stream is encoded as it comes, in
// many pieces, rather than held and packed whole.
Bytes three_event_shapes(size_t bytes) {
  Bytes s;
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    const std::string ts = std::to_string(1700000000000 + i * 37), id = std::to_string(i * 7919 % 100003);
    switch (i % 3) {
      case 0:
        s += "{\"ts\":" + ts + ",\"kind\":\"view\",\"page\":\"/p/" + id + "\",\"ms\":" + std::to_string(i % 900) + "}\n";
        break;
      case 1:
        s += "{\"ts\":" + ts + ",\"user\":{\"id\":" + id + ",\"ip\":\"10.0." + std::to_string(i % 256) +
             ".7\"},\"ok\":" + (i % 7 ? "true" : "false") + "}\n";
        break;
      default:
        s += "{\"ts\":" + ts + ",\"search\":{\"q\":\"w" + id + "\",\"hits\":" + std::to_string(i % 80) + "}}\n";
    }
  }
  return s;
}

// Compares stream by stream instead of whole files, because long streams may be packed differently
// from the batch encode while their contents must be the same.
TEST(QueryableStream, QjsonLongStreamsComeOutAsTheBatchEncodes) {
  if (!has_codec("qjson")) GTEST_SKIP() << "qjson not in this build";
  const std::pair<const char*, Bytes> inputs[] = {{"three shapes", three_event_shapes(size_t(3600) << 10)},
                                                  {"eighteen shapes", eighteen_event_shapes(size_t(3600) << 10)}};
  for (const auto& [what, data] : inputs) {
    SCOPED_TRACE(what);
    TempDir dir;
    const std::string in = dir.write("e.ndjson", data);
    CaptureStdout();
    compress_queryable_streaming("qjson", in, dir.path("e.qv5"));
    GetCapturedStdout();
    // Every stream is the batch encode's, so every query answers alike.
    const Bytes file = read_file(dir.path("e.qv5"));
    ASSERT_GT(file.size(), MAGIC.size() + 1);
    EXPECT_EQ(static_cast<uint8_t>(file[MAGIC.size()]), 8);
    // Starts one byte past MAGIC to skip the codec id.
    const StreamMap got = unpack(file, MAGIC.size() + 1);
    const EncodeResult batch = QueryableJSON().encode(in);
    // Guards the premise of the test: were the verbatim stream short, it would be held and packed
    // whole, and the piecewise path would go untested.
    ASSERT_GT(batch.streams.at("verbatim").size(), size_t(2) << 20);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : got) {
      names.push_back(name);
      // Compared inside EXPECT_TRUE so that a failure prints the stream's name and not megabytes
      // of content.
      EXPECT_TRUE(bytes == batch.streams.at(name)) << name;
    }
    // The loop only checks streams that are present, so this list is what notices a missing one.
    // It also pins their order.
    EXPECT_EQ(names, (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}));
    PredicateMap p;
    p.set(0, Predicate::between(BigInt(int64_t(1700000100000)), BigInt(int64_t(1700000200000))));
    const QueryResult a = QueryableJSON().query(got, p), b = QueryableJSON().query(batch.streams, p);
    // Without this, two empty answers would pass as agreement.
    EXPECT_FALSE(a.rows.empty());
    EXPECT_EQ(a.rows, b.rows);

    CaptureStdout();
    decompress(dir.path("e.qv5"), dir.path("back.ndjson"));
    GetCapturedStdout();
    EXPECT_TRUE(read_file(dir.path("back.ndjson")) == data);
  }
}
#endif

// A figure of this process from /proc/self/status ("VmRSS:", "VmHWM:"), in
// bytes.
uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    // The field has to be given with its colon, as it is part of the word read. The kernel reports
    // kB, so "VmRSS: 2048 kB" gives 2097152. A field that is not found gives 0.
    if (key == field) {
      uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    // Drops the rest of the line, so the next word read is the next line's field name.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// How far the resident size of a child rose over what it started with while
// it compressed `in` with `qjson --stream` at `preset`; 0 when the child failed.
uint64_t stream_compress_rise(const std::string& in, const std::string& out, int preset) {
  // The compress runs in a forked child so that its peak is measured apart from the later work of
  // the test process. The child sends the figure back through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
  // output and could write it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    uint64_t rise = 0;
    if (std::freopen("/dev/null", "w", stdout)) {
      {
        // The inner scope closes the stream, which pushes the write to the kernel before the
        // starting size is read.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from here
      }
      const uint64_t start = status_bytes("VmRSS:");
      try {
        QueryableStreamOptions o;
        o.preset = preset;
        compress_queryable_streaming("qjson", in, out, o);
        // Taking at least start + 1 keeps the unsigned subtraction from wrapping and makes a
        // success at least 1, as 0 stands for failure. A start of 50 MiB and a peak of 62 MiB give
        // 12 MiB.
        rise = std::max<uint64_t>(status_bytes("VmHWM:"), start + 1) - start;
      } catch (...) {
        // The exception must end here: passing further, it would unwind into the test runner's
        // copy inside the child.
        rise = 0;
      }
    }
    // Eight bytes fit a pipe without blocking. The child then leaves by _exit, so it runs none of
    // the parent's exit handlers and flushes none of its buffers.
    const ssize_t w = ::write(fds[1], &rise, sizeof rise);
    ::_exit(w == sizeof rise ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t rise = 0;
  // The parent has closed its own write end, so a child that dies early shows up as end of file
  // here instead of a read that never returns.
  if (::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = 0;
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return rise;
}

// Mostly verbatim events: the streaming compress holds no stream whole, so
// five times the input costs no more memory, and what it writes decodes to
// the input. (Holding the verbatim lines alone costs two thirds of the
// input.)
TEST(QueryableStream, QjsonMemoryStaysFlatOnMostlyVerbatimLines) {
  if (!has_codec("qjson")) GTEST_SKIP() << "qjson not in this build";
  // The sanitizer keeps freed memory in quarantine, so its peak grows with
  // everything allocated.
  if (test::kAddressSanitizer) GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer";
  TempDir dir;
  const size_t sizes[] = {size_t(6) << 20, size_t(30) << 20};
  uint64_t rise[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const std::string in = dir.write("e.ndjson", eighteen_event_shapes(sizes[i]));
    const std::string out = dir.path("e.qv5");
    rise[i] = stream_compress_rise(in, out, 1);
    ASSERT_GT(rise[i], 0u) << "the compress of " << sizes[i] << " bytes failed";
    // Only the larger output is decoded. This happens in the parent, after the child's figure is
    // in, so it does not count towards the rise.
    if (i == 1) {
      CaptureStdout();
      decompress(out, dir.path("back.ndjson"));
      GetCapturedStdout();
      EXPECT_TRUE(read_file(dir.path("back.ndjson")) == read_file(in));
    }
    ::unlink(out.c_str());
  }
  // Holding the verbatim lines would add about two thirds of the extra 24 MiB, some 16 MiB, which
  // is twice the allowance of 8 MiB.
  EXPECT_LT(rise[1], rise[0] + (uint64_t(8) << 20)) << "peak rise " << (rise[0] >> 20) << " MiB at 6 MiB, "
                                                     << (rise[1] >> 20) << " MiB at 30 MiB";
}

TEST(QueryableStream, EmptyInputAndRefusedCodecs) {
  if (!has_codec("qcolumnar")) GTEST_SKIP() << "qcolumnar not in this build";
  TempDir dir;
  const std::string empty = dir.write("e.csv", "");
  CaptureStdout();
  const uint64_t size = compress_queryable_streaming("qcolumnar", empty, dir.path("e.qv5"));
  auto report = lines_of(GetCapturedStdout());
  // Empty input still yields a container, and the returned size is that of the file on disk. The
  // report says "(empty input)" where it otherwise gives a percentage.
  EXPECT_EQ(size, read_file(dir.path("e.qv5")).size());
  EXPECT_EQ(report.at(2), "  QV-5     : " + group_digits(static_cast<int64_t>(size), 14) +
                              " bytes  (empty input)  [bounded-memory]");

  // A codec without a streaming encode, and a name that is no codec.
  ScopedRunCodec vcf("vcf");
  // The run codec is registered under this name, so the lookup succeeds and the refusal comes from
  // its having no streaming encode. The unregistered name below fails with a different error, and
  // neither call may create the output.
  EXPECT_THROW(compress_queryable_streaming("vcf", empty, dir.path("x.qv5")), NotImplementedError);
  EXPECT_THROW(compress_queryable_streaming("nope", empty, dir.path("x.qv5")), ValueError);
  EXPECT_FALSE(path_exists(dir.path("x.qv5")));
}

#if defined(QV5_HAVE_QUERYABLE_COLUMNAR)
// A queryable codec whose decode is changed by `lie`: the check must catch
// it, however the decode differs.
class LyingQueryable : public QueryableColumnar {
 public:
  explicit LyingQueryable(std::function<Bytes(Bytes)> lie) : lie_(std::move(lie)) {}
  // The base class is named explicitly to get the true decode before it is altered. Encoding is
  // not overridden, so the streams are right and only the reconstruction is wrong.
  Bytes decode(const StreamMap& streams) override { return lie_(QueryableColumnar::decode(streams)); }
  // Goes through the overridden decode, so both ways of decoding tell the same lie. The sink gets
  // everything in one piece.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override { sink(decode(streams)); }

 private:
  std::function<Bytes(Bytes)> lie_;
};

TEST(QueryableStream, MismatchRefusesAndKeepsTheExistingFile) {
  // In order: one byte too many, one too few, the right length with a wrong last byte, a single
  // bit flipped in the middle, and nothing at all. Comparing only lengths, or only a common
  // prefix, would miss some of them.
  const std::function<Bytes(Bytes)> lies[] = {
      [](Bytes b) { return b + "!"; },
      [](Bytes b) { return b.substr(0, b.size() - 1); },
      [](Bytes b) { return b.substr(0, b.size() - 1) + "?"; },
      [](Bytes b) {
        b[b.size() / 2] ^= 1;
        return b;
      },
      [](Bytes) { return Bytes(); },
  };
  for (const auto& lie : lies) {
    // Registers the lying codec under the real name for this round only. The factory holds `lie`
    // by reference, which is sound as the loop's element outlives `liar`.
    test::ScopedCodec liar("qcolumnar", [&](const CodecOptions&) {
      return std::make_unique<LyingQueryable>(lie);
    });
    TempDir dir;
    const std::string in = dir.write("t.csv", table(20));
    const std::string out = dir.write("t.qv5", "existing");
    QueryableStreamOptions o;
    o.preset = 1;
    CaptureStdout();
    // Stays -1 if no ExitRequest is thrown, so an accepted bad output fails the status check
    // below.
    int status = -1;
    try {
      compress_queryable_streaming("qcolumnar", in, out, o);
    } catch (const ExitRequest& e) {
      status = e.status;
    }
    EXPECT_EQ(lines_of(GetCapturedStdout()),
              std::vector<std::string>{"  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch"});
    EXPECT_EQ(status, 2);
    // The old file survives byte for byte, and the listing after it shows that no temporary file
    // is left beside it.
    EXPECT_EQ(read_file(out), "existing");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.csv", "t.qv5"}));
  }
}
#endif

}  // namespace
}  // namespace qv5::stest
