// The page builder: which way each input goes, the slot values the page
// carries, what it leaves behind (nothing in the temporary directory, the old
// page on failure), and the `qv5 page` and `qv5_page` commands around it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/program.hpp"
#include "apps/page/page.hpp"
#include "apps/page/wasm/qv5_block.h"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "readers/query_command.hpp"
#include "readers/qv5reader.hpp"
#include "tests/apps/page/crafted_pdf.hpp"
#include "tests/apps/page/long_word_document.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

using test::PrivateTmpdir;
using test::TempDir;
using Names = std::vector<std::string>;

const std::string kData = std::string(QV5_SOURCE_DIR) + "/tests/data/page/";
const std::string kWasmDir = std::string(QV5_LIB_DIR) + "/demo/wasm/";
const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string kQv5Page = std::string(QV5_BIN_DIR) + "/qv5_page";

const std::string kHeader = "order_id,country,amount,note\n";
// A typed table; row i has amount i * 3.
Bytes orders_body(int rows) {
  Bytes s;
  for (int i = 0; i < rows; ++i)
    s += std::to_string(1000 + i) + "," + (i % 3 ? "DE" : "FR") + "," + std::to_string(i * 3) + ".50,n" +
         std::to_string(i % 7) + "\n";
  return s;
}

Bytes base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

// The text between `open` and the next `close` after it.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t a = text.find(open);
  if (a == std::string::npos) return "<missing " + open + ">";
  const size_t b = text.find(close, a + open.size());
  return text.substr(a + open.size(), b - a - open.size());
}

// What a page carries in its slots.
struct Page {
  std::string name, title, subtitle, cols, site;  // the JSON texts as written
  std::string holds;  // what the page says its download decodes to (JSON text)
  Bytes data;
  std::string seal;    // what the page checks its script and archive against
  std::string script;  // the script after the archive's element
  std::string wasm_b64;
};

Page read_page(const std::string& path) {
  const std::string html = read_file(path);
  Page p;
  p.name = between(html, "const NAME = ", ", TITLE = ");
  p.title = between(html, ", TITLE = ", ", SUBTITLE = ");
  p.subtitle = between(html, ", SUBTITLE = ", ", COLS = ");
  p.cols = between(html, ", COLS = ", ", SITE = ");
  p.site = between(html, ", SITE = ", ";\n");
  p.holds = between(html, "const HOLDS = ", ";\n");
  const std::string archive = between(html, "<script id=\"archive\"", "</script>");
  p.seal = between(archive, "data-sha256=\"", "\"");
  p.data = base64_decode(archive.substr(std::min(archive.find('>') + 1, archive.size())));
  p.wasm_b64 = between(html, "const wasmBinary = b64(\"", "\")");
  const size_t script = html.find("<script>", html.find("</script>", html.find("<script id=\"archive\""))) + 8;
  p.script = html.substr(script, html.find("</script>", script) - script);
  return p;
}

// The seal a page's script and archive call for: the SHA-256 of the
// script's length (eight bytes, least significant first), the script and
// the archive.
std::string seal_of(const Page& p) {
  Bytes sealed;
  for (int i = 0; i < 8; ++i) sealed.push_back(static_cast<char>(static_cast<uint64_t>(p.script.size()) >> (8 * i)));
  return sha256_hex(sealed + p.script + p.data);
}

std::string text_of(const std::string& json) { return json_loads(json).get<std::string>(); }

Names names_of(const std::string& json) {
  Names out;
  for (const Json& v : json_loads(json)) out.push_back(v.get<std::string>());
  return out;
}

// The backend bytes of the archive's stream set: the page's decoder reads
// zstd (1) and stored (2) streams only.
std::vector<int> stream_backends(BytesView container) {
  std::vector<int> out;
  ByteCursor cur(container, 5);
  for (size_t n = narrow_size(cur.varint(), "count"); n--;) {
    cur.take(narrow_size(cur.varint(), "name"));
    out.push_back(cur.byte());
    cur.take(narrow_size(cur.varint(), "payload"));
  }
  return out;
}

// The original bytes of a container.
Bytes decoded(const TempDir& dir, BytesView container) {
  const std::string in = dir.write("check.qv5", container), out = dir.path("check.out");
  test::capture_stdout([&] { decompress(in, out); });
  Bytes back = read_file(out);
  fs::remove(in);
  fs::remove(out);
  return back;
}

// A zstd-profile queryable container of `csv`.
Bytes zstd_container(const TempDir& dir, const Bytes& csv) {
  const std::string in = dir.write("src.csv", csv), out = dir.path("src.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = B_ZSTD;
  o.block_backend = "zstd";
  compress("qcolumnar", in, out, o);
  Bytes c = read_file(out);
  fs::remove(in);
  fs::remove(out);
  return c;
}

// A codec whose decode never gives the original back: the gate refuses it.
class LossyCodec : public Codec {
 public:
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    EncodeResult r;
    r.original = read_file(path);
    r.streams.set("raw", r.original);
    return r;
  }
  Bytes decode(const StreamMap& streams) override { return streams.at("raw") + "!"; }
};

TEST(PageBuild, EachInputTakesItsWayAndItsSlots) {
  TempDir dir;
  PrivateTmpdir tmp;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  const Bytes body = orders_body(300);
  Bytes numbers;
  for (int i = 0; i < 60; ++i) numbers += std::to_string(i) + "," + std::to_string(i * i) + ",7\n";
  const Bytes container = zstd_container(dir, kHeader + body);
  {
    test::ScopedCwd cwd(dir.dir());
    write_file("m.pdf", pdf);
    write_file("a.csv", kHeader + body);
    test::capture_stdout([] { bundle::create("docs.qv5", {"m.pdf", "a.csv"}, true); });
    fs::remove("m.pdf");
    fs::remove("a.csv");
  }

  enum class Archive { table, same_bytes, document };
  struct Case {
    std::string file;
    Bytes content;
    std::optional<std::string> title;
    std::string name, want_title, want_subtitle;
    Names cols;
    Archive archive;
    // The archive's original (table), its bytes (same_bytes) or how its
    // original starts (document).
    Bytes archive_bytes;
    int64_t rows = -1;  // the rows of a table's archive, where given
    // Whether the page takes the archive's first row as its line of names,
    // where given.
    std::optional<bool> skip_first = std::nullopt;
  };
  const Bytes kLog = "0,081109,203615,INFO\n1,081109,203616,WARN\n2,081109,203617,INFO\n3,081110,004106,INFO\n";
  const std::string doc_sub = " \xE2\x80\x94 every page, in one offline file.";
  const Names order_cols = {"order_id", "country", "amount", "note"};
  const Case cases[] = {
      {"report.PDF", pdf, {}, "report.PDF.qv5", "report", "Full-text search of report.PDF" + doc_sub,
       {"page", "text"}, Archive::document, "1\t"},
      {"_-_.pdf", pdf, {}, "_-_.pdf.qv5", "Document", "Full-text search of _-_.pdf" + doc_sub, {"page", "text"},
       Archive::document, "1\t"},
      // The container test is case-sensitive: this goes the table's way.
      {"archive.QV5", kHeader + body, {}, "archive.QV5.qv5", "archive", "", order_cols, Archive::table,
       kHeader + body},
      {"sales_2024.csv", kHeader + body, {}, "sales_2024.csv.qv5", "sales 2024", "", order_cols, Archive::table,
       kHeader + body},
      {"sales-2024.csv", kHeader + body, std::string(), "sales-2024.csv.qv5", "", "", order_cols, Archive::table,
       kHeader + body},
      // Without a header the columns are c0, c1, ..., as every query path names them.
      {"plain.csv", numbers, {}, "plain.csv.qv5", "plain", "", {"c0", "c1", "c2"}, Archive::table, numbers},
      // The archive is the file itself, whatever its line ends and bytes.
      {"crlf.csv", "a,b\r\nx,\xFF\r\ny,2\r\nz,3\r\n", {}, "crlf.csv.qv5", "crlf", "", {"a", "b"}, Archive::table,
       "a,b\r\nx,\xFF\r\ny,2\r\nz,3\r\n"},
      // The header is the first record as the archive cuts the rows: lines
      // ended by a lone CR wherever the first line end lies, quoted line
      // ends inside their cells.
      {"cr.csv", "id,v\r1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", {}, "cr.csv.qv5", "cr", "", {"id", "v"}, Archive::table,
       "id,v\r1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", 3},
      {"crq.csv", "id,\"v\nw\"\r1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", {}, "crq.csv.qv5", "crq", "", {"id", "v\nw"},
       Archive::table, "id,\"v\nw\"\r1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", 3},
      // A byte-order mark is no part of a name, nor makes a row of numbers
      // a header.
      {"bom.csv", "\xEF\xBB\xBFid,v\n1,a\n2,b\n", {}, "bom.csv.qv5", "bom", "", {"id", "v"}, Archive::table,
       "\xEF\xBB\xBFid,v\n1,a\n2,b\n", 2},
      {"bom1.csv", "\xEF\xBB\xBF" "1,a\n2,b\n3,a\n", {}, "bom1.csv.qv5", "bom1", "", {"c0", "c1"}, Archive::table,
       "\xEF\xBB\xBF" "1,a\n2,b\n3,a\n", 3},
      // The first line is the header exactly where every query road takes
      // it as one (read_csv's rule): a name left empty is named as those
      // roads name it; a line that fits the types of the rows below (dates,
      // a log's dates written 081109) is a row.
      {"unnamed.csv", "a,,c\n1,2,3\n4,5,6\n", {}, "unnamed.csv.qv5", "unnamed", "", {"a", "c1", "c"},
       Archive::table, "a,,c\n1,2,3\n4,5,6\n", 2, true},
      {"dated.csv", "2024-01-01,a\n2024-01-02,b\n2024-01-03,c\n", {}, "dated.csv.qv5", "dated", "", {"c0", "c1"},
       Archive::table, "2024-01-01,a\n2024-01-02,b\n2024-01-03,c\n", 3, false},
      {"log.csv", kLog, {}, "log.csv.qv5", "log", "", {"c0", "c1", "c2", "c3"}, Archive::table, kLog, 4, false},
      // Whole numbers past 64 bits are doubles to a reader, as those below
      // them: the first line is a row.
      {"huge.csv", "18446744073709551616,a\n18446744073709551617,b\n18446744073709551618,c\n", {}, "huge.csv.qv5",
       "huge", "", {"c0", "c1"}, Archive::table,
       "18446744073709551616,a\n18446744073709551617,b\n18446744073709551618,c\n", 3, false},
      // A container's header names the columns.
      {"sales_2024.qv5", container, {}, "sales_2024.qv5", "sales 2024", "", {"order_id", "country", "amount", "note"},
       Archive::same_bytes, container},
      {".qv5", container, {}, ".qv5", "Vendrel Database", "", {"order_id", "country", "amount", "note"},
       Archive::same_bytes, container},
      {"docs.qv5", read_file(dir.path("docs.qv5")), {}, "docs.qv5.qv5", "docs",
       "Full-text search across the documents in docs.qv5.", {"file", "page", "text"}, Archive::document,
       "m.pdf\t1\t"},
  };
  const std::string wasm_b64 = base64_encode(read_file(kWasmDir + "qv5_block.wasm"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string src = dir.write(c.file, c.content), out = dir.path("page.html");
    const page::PageResult r = page::build(src, out, c.title);
    const Page p = read_page(out);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(text_of(p.name), c.name);
    EXPECT_EQ(text_of(p.title), c.want_title);
    EXPECT_EQ(text_of(p.subtitle), c.want_subtitle);
    EXPECT_EQ(r.cols, c.cols);
    EXPECT_EQ(names_of(p.cols), c.cols);
    EXPECT_EQ(text_of(p.site), "qv5.example");
    EXPECT_EQ(p.wasm_b64, wasm_b64);
    EXPECT_EQ(r.archive_bytes, p.data.size());
    EXPECT_EQ(p.seal, seal_of(p));
    EXPECT_EQ(r.html_bytes, read_file(out).size());
    if (c.skip_first) {
      EXPECT_NE(read_file(out).find(std::string("const SKIP_FIRST = ") + (*c.skip_first ? "true;" : "false;")),
                std::string::npos);
    }
    switch (c.archive) {
      case Archive::same_bytes:
        EXPECT_EQ(p.data, c.archive_bytes);
        EXPECT_NE(text_of(p.holds).find("which decodes to the file it was made from"), std::string::npos) << p.holds;
        break;
      case Archive::table:
      case Archive::document:
        ASSERT_GT(p.data.size(), 5u);
        EXPECT_EQ(p.data[4], 7);
        for (int b : stream_backends(p.data)) EXPECT_TRUE(b == B_ZSTD || b == B_STORED) << b;
        if (c.archive == Archive::table) {
          // The download is the file: it decodes to it byte for byte, as
          // the page says.
          EXPECT_EQ(decoded(dir, p.data), c.archive_bytes);
          EXPECT_NE(text_of(p.holds).find("decodes to " + c.file + " byte for byte"), std::string::npos)
              << p.holds;
          if (c.rows >= 0) {
            const std::string archive = dir.write("shown.qv5", p.data);
            const test::ProgramResult all = test::run_program(kQv5, {"sql", archive, "--", "SELECT *"});
            EXPECT_EQ(all.status, 0) << all.err;
            EXPECT_EQ(test::count_after(all.out + "\n" + all.err, "# matched "), c.rows) << all.out << all.err;
            EXPECT_EQ(QV5Reader(archive).meta().ncols, c.cols.size());
            fs::remove(archive);
          }
        } else {
          // A document's archive holds its text, and the page says so.
          EXPECT_EQ(decoded(dir, p.data).rfind(c.archive_bytes, 0), 0u);
          EXPECT_NE(text_of(p.holds).find("not to the document itself"), std::string::npos) << p.holds;
        }
        break;
    }
    fs::remove(src);
  }
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

// A container an earlier build wrote keeps a byte-order mark in its header's
// first cell: the page's names leave it out, as every reader's do.
// A line of names with another number of fields than the rows: the page
// labels each column the rows have, its count is those labels, and names
// past the last field are said in the page's sentence on its download.
TEST(PageBuild, ALineOfNamesOfAnotherWidthLabelsTheColumnsTheRowsHave) {
  TempDir dir;
  struct Case {
    std::string text;
    Names cols;
    std::string said;  // in the sentence on the download
  };
  const Case cases[] = {
      {"a,b,c,d,e\n1,2,3\n4,5,6\n", {"a", "b", "c"}, "its names d, e name no field of them"},
      {"a,b\n1,2,3\n4,5,6\n", {"a", "b", "c2"}, "(shown above the rows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string src = dir.write("wide.csv", c.text), out = dir.path("wide.html");
    const auto r = test::run_program(kQv5Page, {src, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; " + std::to_string(c.cols.size()) + " named cols;"), std::string::npos) << r.out;
    const Page p = read_page(out);
    EXPECT_EQ(names_of(p.cols), c.cols);
    EXPECT_NE(text_of(p.holds).find(c.said), std::string::npos) << p.holds;
    EXPECT_NE(text_of(p.holds).find("without its line of column names"), std::string::npos) << p.holds;
    const std::string archive = dir.write("shown.qv5", p.data);
    EXPECT_EQ(QV5Reader(archive).meta().ncols, c.cols.size());
  }
}

TEST(PageBuild, AnEarlierContainersMarkIsNoPartOfAName) {
  const std::string hex =
      "515635020705046d6574610044fd377a585a000004e6d6b4460200210100000000372797d601000b0301012c02808001"
      "0301010000d948842e78b4ed650001240ca618d8d81fb6f37d010000000004595a09726f775f6d6f646573003cfd377a"
      "585a000004e6d6b4460200210100000000372797d60100020101010000ef18c4bea08b353200011b030b2fb9101fb6f3"
      "7d010000000004595a08766572626174696d0020fd377a585a000004e6d6b446000000001cdf44211fb6f37d01000000"
      "0004595a05696e646578003cfd377a585a000004e6d6b4460200210100000000372797d6010003170204130040615579"
      "406b476c00011c046f2c9cc11fb6f37d010000000004595a06626c6f636b73022a0128b52ffd2409490000efbbbf6964"
      "0a310a32118877360128b52ffd2405290000760a610a62919402c101a0967d365bdcb0f5ed1fef0451c591acd6dc9173"
      "d0d223303614491c20c65ba1533601";
  Bytes container;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) container.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  TempDir dir;
  const std::string src = dir.write("earlier.qv5", container), out = dir.path("page.html");
  const page::PageResult r = page::build(src, out, std::nullopt);
  EXPECT_EQ(r.cols, (Names{"id", "v"}));
  EXPECT_EQ(names_of(read_page(out).cols), (Names{"id", "v"}));
}

// Slot values that hold script or slot texts stay data: nothing ends the
// script element early and no later slot lands inside an earlier value.
TEST(PageBuild, SlotValuesCannotBreakOutOfTheScript) {
  TempDir dir;
  const Names header = {"</script><b>x</b>", "/*__GLUE__*/", "a&b", "__DATA_B64__"};
  Bytes csv = header[0] + "," + header[1] + "," + header[2] + "," + header[3] + "\n";
  for (int i = 0; i < 20; ++i) csv += std::to_string(i) + ",x,y,z\n";
  const std::string src = dir.write("__COLS__.csv", csv), out = dir.path("p.html");
  const std::string title = "Z\xC3\xBCrich \xE2\x98\x83 </script>__NAME__", subtitle = "caf\xE9 __SITE__";
  page::build(src, out, title, subtitle);

  const std::string html = read_file(out);
  const std::string glue = read_file(kWasmDir + "qv5_block.js");
  // Two script elements end: the archive's, right after its base64 text,
  // and the script's, at its end.
  const size_t archive_end = html.find("</script>");
  EXPECT_EQ(html.find_last_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", archive_end - 1),
            html.find('>', html.find("<script id=\"archive\"")));
  EXPECT_EQ(html.find("</script>", archive_end + 1), html.rfind("</script>"));
  EXPECT_EQ(html.find("/*__GLUE__*/"), std::string::npos);
  EXPECT_NE(html.find(glue), std::string::npos);
  const Page p = read_page(out);
  EXPECT_EQ(text_of(p.name), "__COLS__.csv.qv5");
  EXPECT_EQ(names_of(p.cols), header);
  EXPECT_EQ(text_of(p.title), title);
  // Pure ASCII, lower-case hex; a byte that is not UTF-8 reaches the script
  // as a lone surrogate.
  EXPECT_EQ(p.title, "\"Z\\u00fcrich \\u2603 \\u003c/script\\u003e\\u005f\\u005fNAME\\u005f\\u005f\"");
  EXPECT_EQ(p.subtitle, "\"caf\\udce9 \\u005f\\u005fSITE\\u005f\\u005f\"");
  EXPECT_EQ(p.data.substr(0, 4), MAGIC);
}

// The page reaches its archive through one open, the sealed one, whose
// seal is the digest of the page's script (its code, its constants, its
// decoder) and the archive embedded: every search, count, export and
// download of the page rests on that open's verdict.
TEST(PageBuild, ThePageOpensItsArchiveOnlyUnderItsSeal) {
  TempDir dir;
  const std::string src = dir.write("t.csv", kHeader + orders_body(40)), out = dir.path("p.html");
  page::build(src, out);
  const std::string html = read_file(out);
  // The decoder's functions are called by their quoted names.
  const size_t open = html.find("\"qv5q_open");
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(html.compare(open, 18, "\"qv5q_open_sealed\""), 0) << html.substr(open, 40);
  EXPECT_EQ(html.find("\"qv5q_open", open + 1), std::string::npos) << "a second open of the archive";
  // The script holds the column names, the constants that say how cells
  // are read, the decoder and the very call of the sealed open.
  const Page p = read_page(out);
  for (const std::string& part : {", COLS = " + p.cols, std::string("const TEXT_READ = "), std::string("const NUMBERS_PAST64 = "),
                                  std::string("const SKIP_FIRST = "), std::string("const ESCAPED = "), p.wasm_b64,
                                  std::string("\"qv5q_open_sealed\"")})
    EXPECT_NE(p.script.find(part), std::string::npos) << part.substr(0, 40);
  EXPECT_EQ(p.seal, seal_of(p));
}

TEST(PageBuild, FailuresLeaveNoPageAndNoTemporaryFile) {
  TempDir dir;
  PrivateTmpdir tmp;
  const std::string out = dir.write("page.html", "old page");
  const std::string csv = dir.write("t.csv", kHeader + orders_body(50));
  const std::string pdf = dir.path("m.pdf");
  fs::copy_file(kData + "three_pages.pdf", pdf);
  {
    test::ScopedCodec lossy("qcolumnar", [](const CodecOptions&) { return std::make_unique<LossyCodec>(); });
    for (const std::string& src : {csv, pdf}) {
      SCOPED_TRACE(src);
      int status = -1;
      const std::string said = test::capture_stdout([&] {
        try {
          page::build(src, out);
        } catch (const ExitRequest& e) {
          status = e.status;
        }
      });
      EXPECT_EQ(status, 2);
      EXPECT_EQ(said, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
    }
  }
  EXPECT_EQ(test::error_of([&] { page::build(dir.path("gone.qv5"), out); }),
            "FileNotFoundError: [Errno 2] No such file or directory: '" + dir.path("gone.qv5") + "'");
  fs::copy_file(kData + "scan.pdf", dir.path("scan.pdf"));
  EXPECT_EQ(test::error_of([&] { page::build(dir.path("scan.pdf"), out); }).rfind("RuntimeError: no searchable text in scan.pdf", 0),
            0u);
  EXPECT_EQ(read_file(out), "old page");
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

// Only a page that opens on its rows is written: input whose archive the
// page would open on no table (JSON lines, a log, nothing at all: the
// engine keeps them as other containers) is refused in the sentence
// `qv5 page` gives such a container, leaving the old page and no temporary
// file.
TEST(PageBuild, InputThePageShowsNoTableOfIsRefusedAsItsContainerIs) {
  TempDir dir;
  PrivateTmpdir tmp;
  const std::string out = dir.write("page.html", "old page");
  Bytes events, log;
  for (int i = 0; i < 60; ++i) {
    events += "{\"ts\": " + std::to_string(1714557600 + i) + ".5, \"uid\": \"C" + std::to_string(9000 + i) +
              "\", \"proto\": \"tcp\", \"orig_bytes\": " + std::to_string(i * 37) + "}\n";
    log += "May  1 10:00:" + std::to_string(10 + i % 50) + " web-1 sshd[" + std::to_string(700 + i) +
           "]: Accepted publickey for deploy\n";
  }
  for (const std::string& src : {dir.write("conn.log", events), dir.write("auth.log", log), dir.write("empty.csv", "")})
    EXPECT_EQ(test::error_of([&] { page::build(src, out); }), "NotQueryable: " + detail::not_queryable_message(src, detail::Road::page));
  EXPECT_EQ(read_file(out), "old page");
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

// Whether the page's own decoder reads every block of every column.
bool page_decoder_reads_all(BytesView container) {
  auto* p = static_cast<uint8_t*>(std::malloc(container.size()));
  std::memcpy(p, container.data(), container.size());
  if (qv5fs_put("/page.qv5", p, static_cast<uint32_t>(container.size())) != 0) return false;
  const int h = qv5q_open("/page.qv5");
  if (!h) return false;
  bool ok = true;
  std::vector<uint32_t> offs(70000);
  std::vector<uint8_t> buf(1 << 20);
  for (int g = 0; g < qv5q_nrowgroups(h); ++g)
    for (int c = 0; c < qv5q_ncols(h); ++c) {
      uint32_t need = 0;
      ok = ok && qv5q_decode_text(h, g, c, offs.data(), static_cast<int>(offs.size()), buf.data(),
                                  static_cast<int>(buf.size()), &need) == qv5q_rows_in_group(h, g);
    }
  qv5q_close(h);
  return ok;
}

// An existing container is embedded only once its integrity is proven; one
// of the default profile (xz streams and blocks) is re-encoded into what the
// page's decoder reads, with the same original and trailer.
TEST(PageBuild, ExistingContainersAreCheckedAndMadeReadable) {
  TempDir dir;
  PrivateTmpdir tmp;
  const Bytes original = kHeader + orders_body(3000);
  const std::string csv = dir.write("o.csv", original);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 700;
  compress("qcolumnar", csv, dir.path("xz.qv5"), o);
  const Bytes xz = read_file(dir.path("xz.qv5"));
  ASSERT_FALSE(page_decoder_reads_all(xz));  // what the page said "not a queryable archive" to

  const std::string out = dir.path("page.html");
  page::build(dir.path("xz.qv5"), out);
  const Page p = read_page(out);
  for (int b : stream_backends(p.data)) EXPECT_TRUE(b == B_ZSTD || b == B_STORED) << b;
  EXPECT_TRUE(page_decoder_reads_all(p.data));
  EXPECT_EQ(decoded(dir, p.data), original);
  EXPECT_EQ(p.data.substr(p.data.size() - 36), xz.substr(xz.size() - 36));

  // A zstd-profile container goes in as it is.
  const Bytes zstd = zstd_container(dir, original);
  page::build(dir.write("z.qv5", zstd), out);
  EXPECT_EQ(read_page(out).data, zstd);
  const Bytes good_page = read_file(out);

  // Damaged, without a trailer, or a kind the page does not show: refused,
  // through the library and both commands, and the old page stays.
  Bytes flipped = zstd;
  flipped[flipped.size() / 2] ^= 0x01;
  Bytes bad_digest = zstd;
  bad_digest[bad_digest.size() - 10] ^= 0x01;
  const std::string qjson_src = dir.write("r.ndjson", "{\"a\":1,\"k\":\"x\"}\n{\"a\":2,\"k\":\"y\"}\n");
  compress("qjson", qjson_src, dir.path("j.qv5"), o);
  // A bundle of a document, which the page reads through the bundle's own
  // checks: damaged, it is said as a damaged container is.
  Bytes bundled;
  {
    test::ScopedCwd cwd(dir.dir());
    write_file("m.pdf", read_file(kData + "three_pages.pdf"));
    test::capture_stdout([] { bundle::create("docs.qv5", {"m.pdf"}, true); });
    bundled = read_file("docs.qv5");
    fs::remove("docs.qv5");
    fs::remove("m.pdf");
  }
  Bytes bundle_flipped = bundled;
  bundle_flipped[bundled.size() / 2] ^= 0x01;
  struct Case {
    std::string file;
    Bytes content;
    std::string kind;     // of the library's error
    std::string message;  // after the path
    int status;           // of `qv5 page`
  } cases[] = {
      // A damaged file reads as the readers' one sentence, never the kind of
      // what went wrong inside.
      {"flip.qv5", flipped, "QV5Error", std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      // Cut short, a byte after its trailer, a damaged magic before a
      // trailer: damaged, as every road that reads a container says it.
      {"cut.qv5", zstd.substr(0, zstd.size() / 2), "QV5Error",
       std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      {"after.qv5", zstd + "x", "QV5Error", std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it",
       2},
      {"magic.qv5", "X" + zstd.substr(1), "QV5Error",
       std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      // Its bytes do not match its trailer's digest: the same sentence.
      {"digest.qv5", bad_digest, "QV5Error",
       std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      {"bcut.qv5", bundled.substr(0, bundled.size() / 2), "QV5Error",
       std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      {"bflip.qv5", bundle_flipped, "QV5Error",
       std::string(": ") + NOT_A_VALID_CONTAINER + ": no page is built from it", 2},
      // Whole as it stands: nothing vouches for its bytes.
      {"bare.qv5", zstd.substr(0, zstd.size() - 36), "RuntimeError",
       " has no integrity trailer, so the page cannot show it as verified: build the page from the original file "
       "instead",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string src = dir.write(c.file, c.content);
    const std::string err = test::error_of([&] { page::build(src, out); });
    EXPECT_EQ(err, c.kind + ": " + src + c.message) << err;
    const auto cmd = test::run_program(kQv5, {"page", c.file, "c.html"}, dir.dir());
    EXPECT_EQ(cmd.status, c.status);
    EXPECT_EQ(cmd.err, "error: " + c.file + c.message + "\n") << cmd.err;
    const auto own = test::run_program(kQv5Page, {c.file, "c.html"}, dir.dir());
    EXPECT_EQ(own.status, 2);
    EXPECT_EQ(own.err, "error: " + c.file + c.message + "\n") << own.err;
    EXPECT_FALSE(path_exists(dir.path("c.html")));
  }
  EXPECT_EQ(test::error_of([&] { page::build(dir.path("j.qv5"), out); }),
            "NotQueryable: j.qv5 is a queryable NDJSON (qjson) container, which the search page does not show: query "
            "it with `qv5 sql` or `qv5 query`");
  EXPECT_EQ(read_file(out), good_page);
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

// ------------------------------------------------------------ the commands

class PageCommands : public ::testing::Test {
 protected:
  test::ProgramResult run(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    return test::run_program(exe, args, dir_.dir(), env);
  }
  std::string path(const std::string& name) const { return dir_.path(name); }
  TempDir dir_;
};

TEST_F(PageCommands, RefusedContainersEndWithStatus3AndWriteNothing) {
  dir_.write("t.csv", kHeader + orders_body(40));
  ASSERT_EQ(run(kQv5, {"compress", "columnar", "t.csv", "log.qv5"}).status, 0);
  // Whole as their layouts show (bytes after a stream set, or a raw
  // payload shorter than its length, would be damage).
  ASSERT_EQ(run(kQv5, {"compress", "log", "t.csv", "multi.qv5"}).status, 0);
  dir_.write("raw.qv5", std::string(MAGIC) + "\xff\x03\x04" + "rest");
  dir_.write("short.qv5", "QV5");
  const std::string refused[] = {"log.qv5", "multi.qv5", "raw.qv5", "short.qv5"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const auto r = run(kQv5, {"page", name});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + detail::not_queryable_message(path(name), detail::Road::page) + "\n");
  }
  // A name that is not there is said as such, not as a file of another kind.
  const auto absent = run(kQv5, {"page", "x.qv5"});
  EXPECT_EQ(absent.status, 2);
  EXPECT_EQ(absent.err, "error: x.qv5: no such file\n");
  fs::copy_file(kData + "scan.pdf", path("scan.pdf"));
  const auto scan = run(kQv5, {"page", "scan.pdf", "s.html"});
  EXPECT_EQ(scan.status, 3);
  EXPECT_EQ(scan.err.rfind("error: no searchable text in scan.pdf \xE2\x80\x94 it looks scanned", 0), 0u) << scan.err;
  for (const std::string& left : TempDir::entries_of(dir_.dir()))
    EXPECT_EQ(left.find(".html"), std::string::npos) << left;
}

// A program run to its end in a child of its own, and the peak resident size
// of that run (the largest of the child's children, which is only it).
struct PeakRun {
  int status = -1;
  std::string err;
  uint64_t peak = 0;
  // Bytes the run wrote to files (its scratch and its output), counted by
  // the kernel as it dirtied them, also for files removed since.
  uint64_t written = 0;
};

PeakRun run_with_peak(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const test::ProgramResult r = test::run_program(exe, args, cwd);
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    const std::string report = std::to_string(r.status) + "\n" + std::to_string(uint64_t(ru.ru_maxrss) << 10) +
                               "\n" + std::to_string(test::file_bytes_written()) + "\n" + r.err;
    const bool sent = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  PeakRun out;
  const size_t a = got.find('\n'), b = a == std::string::npos ? a : got.find('\n', a + 1);
  const size_t c = b == std::string::npos ? b : got.find('\n', b + 1);
  if (c == std::string::npos) return out;
  out.status = std::stoi(got.substr(0, a));
  out.peak = std::stoull(got.substr(a + 1, b - a - 1));
  out.written = std::stoull(got.substr(b + 1, c - b - 1));
  out.err = got.substr(c + 1);
  return out;
}

// A PDF whose table declares ten million objects in 1,128 bytes is refused
// as an unreadable PDF is, with no page written, at about the memory a page
// of the real document takes (the PDF library, asked first, reserved 640 MiB).
TEST_F(PageCommands, APdfDeclaringMoreObjectsThanItHoldsIsRefused) {
  fs::copy_file(kData + "three_pages.pdf", path("good.pdf"));
  fs::copy_file(kData + "huge_xref.pdf", path("huge.pdf"));
  const PeakRun good = run_with_peak(kQv5, {"page", "good.pdf", "good.html"}, dir_.dir());
  ASSERT_EQ(good.status, 0) << good.err;
  const PeakRun huge = run_with_peak(kQv5, {"page", "huge.pdf", "huge.html"}, dir_.dir());
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.err, "error: 'huge.pdf' is not a readable PDF: it declares 10000000 objects, more "
                      "than its 1128 bytes can hold\n");
  EXPECT_FALSE(path_exists(path("huge.html")));
  if (test::kAddressSanitizer) return;  // the sanitizer's own memory hides the decoder's
  EXPECT_LE(huge.peak, good.peak + (uint64_t(64) << 20)) << huge.peak / 1e6 << " MB against " << good.peak / 1e6;
}

// A PDF of a few kilobytes whose one page draws a form that draws the
// next form twice, `depth` deep, the last showing one letter: 2^(depth-1)
// letters in one place, each of which the library's text layer keeps at a
// few KiB. No count in it is out of range.
Bytes forms_pdf(int depth) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /XObject << /X 6 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length 5 >>\nstream\n/X Do\nendstream", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (int k = 0; k < depth; ++k) {
    const bool last = k == depth - 1;
    const std::string content = last ? "BT /F1 12 Tf 20 100 Td (A) Tj ET" : "/X Do /X Do";
    const std::string resources =
        last ? "<< /Font << /F1 5 0 R >> >>" : "<< /XObject << /X " + std::to_string(objects.size() + 2) + " 0 R >> >>";
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources " + resources + " /Length " +
                      std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objects.size(); ++i) {
    at.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  const std::string count = std::to_string(objects.size() + 1);
  pdf += "xref\n0 " + count + "\n0000000000 65535 f \n";
  for (size_t o : at) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size " + count + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// PDFs that would make the PDF library take a GiB or more are refused as an
// unreadable PDF is on every road (`qv5 page`, `qv5_page`, a bundle of
// documents), with no page written and within 64 MiB of what a page of a
// real document takes: by the check of declared objects where it sees the
// cause, by the library's allowance where no check does.
TEST_F(PageCommands, PdfsTheLibraryWouldTakeGigabytesForAreRefusedOnEveryRoad) {
  fs::copy_file(kData + "three_pages.pdf", path("good.pdf"));
  const PeakRun good = run_with_peak(kQv5, {"page", "good.pdf", "good.html"}, dir_.dir());
  ASSERT_EQ(good.status, 0) << good.err;
  struct Case {
    std::string name;
    Bytes bytes;
    std::string why;  // the end of the refusal
  };
  std::vector<Case> cases;
  // Without the allowance this one takes about 500 MB (and the sanitizer's
  // build sets no address-space limit).
  if (!test::kAddressSanitizer)
    cases.push_back({"forms", forms_pdf(17), "it cannot be read within 64 MB of memory and 30 CPU-seconds"});
  for (const auto& [name, header] : test::broken_header_forms()) {
    const Bytes pdf = test::broken_xref_pdf(header);
    cases.push_back({"header_" + name, pdf,
                     "it declares 30000001 objects, more than its " + std::to_string(pdf.size()) + " bytes can hold"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = c.name + ".pdf";
    dir_.write(pdf, c.bytes);
    const std::string refusal = "'" + pdf + "' is not a readable PDF: " + c.why + "\n";
    const PeakRun cmd = run_with_peak(kQv5, {"page", pdf, "p.html"}, dir_.dir());
    EXPECT_EQ(cmd.status, 2);
    EXPECT_EQ(cmd.err, "error: " + refusal);
    const PeakRun own = run_with_peak(kQv5Page, {pdf, "p.html"}, dir_.dir());
    EXPECT_EQ(own.status, 2);
    EXPECT_EQ(own.err, "error: " + refusal);
    EXPECT_FALSE(path_exists(path("p.html")));
    // In a bundle the document adds nothing, and a bundle of nothing else
    // has no searchable documents.
    const std::string bundle = c.name + ".qv5";
    {
      test::ScopedCwd cwd(dir_.dir());
      test::capture_stdout([&] { bundle::create(bundle, {pdf}, true); });
    }
    const PeakRun inside = run_with_peak(kQv5, {"page", bundle, "b.html"}, dir_.dir());
    EXPECT_EQ(inside.status, 3);
    EXPECT_NE(inside.err.find("has no searchable documents"), std::string::npos) << inside.err;
    EXPECT_FALSE(path_exists(path("b.html")));
    if (test::kAddressSanitizer) continue;  // the sanitizer's own memory hides the decoder's
    for (const PeakRun* r : {&cmd, &own, &inside})
      EXPECT_LE(r->peak, good.peak + (uint64_t(64) << 20)) << r->peak / 1e6 << " MB against " << good.peak / 1e6;
  }
}

// A Word document of a few dozen kilobytes whose one run holds 64 MiB of
// text. On every road that reads a Word document (`qv5 page`, `qv5_page`,
// a bundle holding it) the text goes to disk once, as the table the page
// compresses, and the page costs no more memory than compressing that
// table does: the zip and XML libraries read the document in a confined
// child within twice what the zip declares plus 64 MiB, and nothing holds
// the text beside it.
TEST_F(PageCommands, AWordDocumentCostsWhatItsZipDeclares) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  test::LongWordDocument doc = test::write_long_word_document(path("run.docx"));
  const uint64_t declared = doc.declared;
  // The table the page compresses, compressed as the page does, from a
  // pipe: the text held in memory once. (From a file of 64 MiB or more the
  // compress maps it and hands its pages back as it goes, so its peak
  // depends on when they went back, and on a loaded machine it dips.)
  dir_.write("table.tsv", "1\t" + doc.text + "\n");
  doc.text = std::string();
  const PeakRun table =
      run_with_peak("/bin/sh",
                    {"-c", "cat table.tsv | \"$0\" compress qcolumnar --delim '\t' --backend zstd --block-backend zstd "
                           "--keep-queryable /dev/stdin table.qv5",
                     kQv5},
                    dir_.dir());
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_LT(*file_size(path("run.docx")), MiB);
  {
    test::ScopedCwd cwd(dir_.dir());
    test::capture_stdout([&] { bundle::create("run.qv5", {"run.docx"}, true); });
  }
  struct Road {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
  };
  const Road roads[] = {
      {"qv5 page", kQv5, {"page", "run.docx", "a.html"}},
      {"qv5_page", kQv5Page, {"run.docx", "b.html"}},
      {"qv5 page of a bundle", kQv5, {"page", "run.qv5", "c.html"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const PeakRun r = run_with_peak(road.exe, road.args, dir_.dir());
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t page = *file_size(path(road.args.back()));
    EXPECT_LT(page, MiB);
    // The text's table once, the archive made of it and the page.
    EXPECT_LE(r.written, declared + 2 * page + 4 * MiB) << r.written / 1e6 << " MB written";
    if (test::kAddressSanitizer) continue;  // the sanitizer's own memory hides the readers'
    EXPECT_LE(r.peak, table.peak + 32 * MiB) << r.peak / 1e6 << " MB against " << table.peak / 1e6;
  }
}

TEST_F(PageCommands, OutputThatIsTheSourceIsRefused) {
  dir_.write("d.csv", kHeader + orders_body(40));
  const Bytes csv = read_file(path("d.csv"));
  auto r = run(kQv5, {"page", "d.csv", "d.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: output 'd.csv' is the same file as input 'd.csv'\n");
  r = run(kQv5Page, {"d.csv", "d.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: output 'd.csv' is the same file as input 'd.csv'\n");
  EXPECT_EQ(read_file(path("d.csv")), csv);
  EXPECT_EQ(TempDir::entries_of(dir_.dir()), std::vector<std::string>{"d.csv"});
}

TEST_F(PageCommands, PagesAndTheirResultLines) {
  dir_.write("sales.csv", kHeader + orders_body(40));
  dir_.write("DATA.QV5", kHeader + orders_body(40));  // no container test: a table
  dir_.write("plain.csv", "1,2,x\n3,4,y\n5,6,z\n");   // no header: c0, c1, c2
  auto line = [&](const std::string& page, int cols) {
    return "vendrel-database HTML written: " + page + " (" + group_digits(static_cast<int64_t>(*file_size(path(page)))) +
           " B self-contained; " + (cols ? std::to_string(cols) : "?") + " named cols)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string page;
    int cols;
  } cases[] = {
      {{"page", "sales.csv"}, "sales.vendrel.html", 4},
      {{"page", "sales.csv", "", "--title", "Q3"}, "sales.vendrel.html", 4},
      {{"page", "sales.csv", "out.html"}, "out.html", 4},
      {{"page", "DATA.QV5"}, "DATA.vendrel.html", 4},
      {{"page", "plain.csv"}, "plain.vendrel.html", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run(kQv5, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line(c.page, c.cols));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(text_of(read_page(path("sales.vendrel.html")).title), "Q3");

  // The program of its own: options anywhere.
  const auto ok = run(kQv5Page, {"--subtitle", "S", "sales.csv", "p.html", "--title", "Orders"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  const Page p = read_page(path("p.html"));
  EXPECT_EQ(ok.out, "p.html: " + group_digits(static_cast<int64_t>(*file_size(path("p.html")))) +
                        " B self-contained (archive " + group_digits(static_cast<int64_t>(p.data.size())) +
                        " B + decoder); 4 named cols; open it in any browser\n");
  EXPECT_EQ(text_of(p.title), "Orders");
  EXPECT_EQ(text_of(p.subtitle), "S");
  // Other than two paths: the usage. An option it cannot take: the
  // parser's refusal. Neither makes a page.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"sales.csv"}, {"sales.csv", "q.html", "r.html"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto u = run(kQv5Page, args);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.out.rfind("usage: qv5_page SRC OUT.html", 0), 0u) << u.out;
    EXPECT_FALSE(path_exists(path("q.html")));
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--title", "a", "--title", "b", "sales.csv", "q.html"}, {"sales.csv", "q.html", "--title"},
           {"sales.csv", "q.html", "--tilte", "a"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto u = run(kQv5Page, args);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.out, "");
    EXPECT_NE(u.err.find("qv5_page: error: "), std::string::npos) << u.err;
    EXPECT_FALSE(path_exists(path("q.html")));
    fs::remove(path("q.html"));
  }
}

// The decoder files are read from beside the library that was loaded: a copy
// of the program and the libraries in another tree finds none there, and the
// build fails after its temporary files are gone.
TEST_F(PageCommands, MissingDecoderFilesFailWithoutAPage) {
  const std::string root = path("tree");
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/lib");
  fs::copy_file(kQv5, root + "/bin/qv5");
  fs::copy_file(std::string(QV5_LIB_DIR) + "/libqv5_page.so", root + "/lib/libqv5_page.so");
  // The page command itself is in the program's module of such commands.
  fs::copy_file(std::string(QV5_LIB_DIR) + "/libqv5_cli_more.so", root + "/lib/libqv5_cli_more.so");
  fs::permissions(root + "/bin/qv5", fs::perms::owner_all);
  dir_.write("t.csv", kHeader + orders_body(40));
  PrivateTmpdir tmp;
  const auto r = run(root + "/bin/qv5", {"page", "t.csv", "t.html"}, {"TMPDIR=" + tmp.dir().dir()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: " + root + "/bin/../lib/demo/wasm/qv5_block.js: no such file\n");
  EXPECT_FALSE(path_exists(path("t.html")));
  EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
}

}  // namespace
}  // namespace qv5
