// The search page's inputs: header sniffing and the number test, the text of
// PDF and Word documents, bundles of documents, and the bad inputs, each of
// which must end in its error and leave no temporary file behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "apps/page/inputs.hpp"
#include "core/compress.hpp"
#include "tests/apps/page/crafted_pdf.hpp"
#include "tests/apps/page/long_word_document.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/errors.hpp"

namespace fs = std::filesystem;

namespace qv5 {
namespace {

using test::error_of;
using test::PrivateTmpdir;
using test::ScopedCwd;
using test::TempDir;
using Labels = std::optional<std::vector<std::string>>;

const std::string kData = std::string(QV5_SOURCE_DIR) + "/tests/data/page/";
const std::string kScanned =
    " \xE2\x80\x94 it looks scanned/image-only. OCR is out of scope; the file still compresses byte-for-byte, "
    "it just isn't searchable.";
const std::string kNoDocs =
    " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the original files back.";

// A zip archive holding the named members.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A Word document whose body is `body`.
void write_docx(const std::string& path, const std::string& body, const std::string& prolog = "") {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", prolog + "<w:document xmlns:w=\"" + kWordNs + "\"><w:body>" + body +
                                             "</w:body></w:document>"}});
}

// A raw-fallback inner container of `data` on the xz back end: a few
// kilobytes for megabytes of zeros.
Bytes append_integrity_of(BytesView data) {
  return qv5::detail::append_integrity(Bytes(MAGIC) + '\xFF' + '\x00' + xz_compress(data, 6), data);
}

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// The table's text, after which the table is removed.
std::string take_table(const detail::DocumentTable& t) {
  struct stat st;
  EXPECT_EQ(::stat(t.first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Bytes text = read_file(t.first);
  fs::remove(t.first);
  return text;
}

TEST(PageInputs, SniffHeader) {
  struct Case {
    std::string content, delim;
    Labels want;
  };
  const std::string arabic_year = "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4";  // 2024 in Arabic-Indic digits
  const Case cases[] = {
      {"id,name\n1,a\n", ",", std::vector<std::string>{"id", "name"}},
      {"id,name\n", ",", std::nullopt},  // one line only
      {"id,name", ",", std::nullopt},
      {"id,name\n\n", ",", std::vector<std::string>{"id", "name"}},  // an empty second line counts
      {"id,name\rx\r", ",", std::vector<std::string>{"id", "name"}},
      {"id,name\r\n", ",", std::nullopt},  // CR LF is one line end
      {"id,name\r", ",", std::nullopt},
      {" id , name \r\n1,2\r\n", ",", std::vector<std::string>{"id", "name"}},
      {"id\n1\n", ",", std::nullopt},
      {"id,,name\n1\n", ",", std::nullopt},
      {"id, ,name\n1\n", ",", std::nullopt},
      {"id,name,\n1\n", ",", std::nullopt},
      {"name,2024\n1\n", ",", std::nullopt},
      {"name, 3.5 \n1\n", ",", std::nullopt},
      {"name,1e5\n1\n", ",", std::nullopt},
      {"name,NaN\n1\n", ",", std::nullopt},
      {"name,-Infinity\n1\n", ",", std::nullopt},
      {"name,1_000_000\n1\n", ",", std::nullopt},
      {"name," + arabic_year + "\n1\n", ",", std::nullopt},
      {"id,2024a\n1\n", ",", std::vector<std::string>{"id", "2024a"}},
      {"id,0x1F\n1\n", ",", std::vector<std::string>{"id", "0x1F"}},
      {"id;1,000\n1\n", ";", std::vector<std::string>{"id", "1,000"}},
      {"\"id\",\"name\"\n1\n", ",", std::vector<std::string>{"\"id\"", "\"name\""}},
      {"\"1\",\"2\"\n1\n", ",", std::vector<std::string>{"\"1\"", "\"2\""}},
      {"\"a,b\",c\n1\n", ",", std::vector<std::string>{"\"a", "b\"", "c"}},
      // A byte-order mark is no part of the first label, and a number after
      // it is a number.
      {"\xEF\xBB\xBFid,name\n1\n", ",", std::vector<std::string>{"id", "name"}},
      {"\xEF\xBB\xBF" "1,name\n1\n", ",", std::nullopt},
      // Lone CR line ends wherever the first line end lies: past 64 KiB.
      {"id," + std::string(70000, 'n') + "\r1,2\r", ",", std::vector<std::string>{"id", std::string(70000, 'n')}},
      {"id\tname\n1\n", "\t", std::vector<std::string>{"id", "name"}},
      {"id::name:x\n1\n", "::", std::vector<std::string>{"id", "name:x"}},
      {"i\xFF" "d,name\n1\n", ",", std::vector<std::string>{"i\xEF\xBF\xBD" "d", "name"}},
      {"", ",", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("t.csv", c.content);
    EXPECT_EQ(detail::sniff_header(path, c.delim), c.want) << testing::PrintToString(c.content);
  }
  EXPECT_EQ(detail::sniff_header(dir.path("missing.csv"), ","), std::nullopt);
  EXPECT_EQ(detail::sniff_header(dir.dir(), ","), std::nullopt);
  EXPECT_EQ(error_of([&] { detail::sniff_header(dir.path("t.csv"), ""); }), "ValueError: empty separator");

  // Cut as a quote-aware container cuts its rows, so each label stands over
  // its own column.
  const std::vector<Case> quoted = {
      {"\"a,b\",c\n1,2\n", ",", std::vector<std::string>{"a,b", "c"}},
      {"\"id\", \"say \"\"hi\"\"\"\n1,2\n", ",", std::vector<std::string>{"id", "say \"hi\""}},
      {"plain,names\r\n1,2\r\n", ",", std::vector<std::string>{"plain", "names"}},
      {"\"1\",\"2\"\n1\n", ",", std::nullopt},
      // The header holds a quoted line feed in a table of lone CR line ends;
      // a line feed outside quotes makes it a table of line feeds.
      {"id,\"v\nw\"\r1,\"a\nb\"\r2,c\r", ",", std::vector<std::string>{"id", "v\nw"}},
      {"\"i\rd\",v\n1,2\n", ",", std::vector<std::string>{"i\rd", "v"}},
      {"\xEF\xBB\xBF\"id\",v\r1,2\r", ",", std::vector<std::string>{"id", "v"}},
  };
  for (const Case& c : quoted) {
    const std::string path = dir.write("q.csv", c.content);
    EXPECT_EQ(detail::sniff_header(path, c.delim, true), c.want) << testing::PrintToString(c.content);
  }
}

TEST(PageInputs, IsNumber) {
  for (const char* s : {"1", "-1.5", " 3.5 ", "+.5", "5.", "1e5", "1E-05", "1e999", "nan", "-NaN", "inf", "+Infinity",
                        "iNfInItY", "1_000", "1_0.2_5e1_0", "\t7\n", "\xD9\xA3", "\xEF\xBC\x91\xEF\xBC\x92",
                        "\xE3\x80\x80" "4\xC2\xA0"})
    EXPECT_TRUE(detail::is_number(s)) << testing::PrintToString(s);
  for (const char* s : {"", " ", ".", "e5", "1e", "1e+", "0x10", "1,000", "1 000", "$5", "5%", "_1", "1_", "1__0",
                        "1_.5", "1._5", "1_e5", "+_1", "infinit", "infinityy", "\x1c" "1", "1\x1f", "--1", "1.2.3",
                        "\xEF\xBB\xBF" "1", "1\xE2\x80\x8B", "\xEF\xBF\xBD", "\xFF"})
    EXPECT_FALSE(detail::is_number(s)) << testing::PrintToString(s);
}

TEST(PageInputs, PdfPagesWithText) {
  TempDir dir;
  PrivateTmpdir tmp;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  // The kind comes from the extension alone, in any case.
  for (const char* name : {"Report.PDF", "archive.tar.pdf"}) {
    const auto table = detail::extract_document(dir.write(name, pdf));
    EXPECT_EQ(table.second, (std::vector<std::string>{"page", "text"}));
    EXPECT_EQ(take_table(table), "page\ttext\n1\tFirst page of the report\n3\tThird page text\n");
  }
  EXPECT_TRUE(tmp.entries().empty());
}

// A PDF whose tables declare far more objects than its bytes can hold is
// refused before the PDF library reserves an entry for each of them (about
// 640 MiB for ten million): in the trailer, in a table subsection, in an
// /Index range, or in an object header that a rebuild of a damaged table
// would go by. The refusal takes no more memory than a constant.
TEST(PageInputs, DeclaredObjectCountsBeyondTheFileAreRefused) {
  TempDir dir;
  PrivateTmpdir tmp;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  auto edited = [&](const std::string& from, const std::string& to) {
    Bytes out = pdf;
    const size_t at = out.find(from);
    EXPECT_NE(at, Bytes::npos) << from;
    return at == Bytes::npos ? out : out.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string declared;
  } cases[] = {
      {"huge_xref.pdf", read_file(kData + "huge_xref.pdf"), "10000000"},
      {"size.pdf", edited("/Size 10 ", "/Size 10000000 "), "10000000"},
      {"subsection.pdf", edited("xref\n0 10\n", "xref\n0 10\n1999999 2\n"), "2000001"},
      {"index.pdf", edited("/Size 10 ", "/Size 10 /Index [0 10 4000000 5]"), "4000005"},
      {"header.pdf", edited("xref\n0 10\n", "xref\n0 1x\n").replace(pdf.find("9 0 obj"), 7, "9999999 0 obj"),
       "10000000"},
      // The subsection's pair split over two lines behind an empty one: the
      // library reads tokens, not lines.
      {"split_xref.pdf", read_file(kData + "split_xref.pdf"), "10065535"},
      {"comment.pdf", edited("xref\n0 10\n", "xref\n0 % first, then the count\n2000001\n"), "2000001"},
      // A table at an offset inside "startxref", which the offset names.
      {"startxref.pdf",
       [&] {
         Bytes out = pdf;
         const size_t at = out.rfind("startxref\n");
         return out.replace(at, Bytes::npos,
                            "startxref\n" + std::to_string(at + 5) + " 10000000\n%%EOF\n");
       }(),
       std::to_string(pdf.rfind("startxref\n") + 5 + 10000000)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Object headers as the library's rebuild of a broken table takes them:
  // parted by any C white space, "obj" followed by anything.
  for (const auto& [name, header] : test::broken_header_forms())
    all.push_back({"header_" + name + ".pdf", test::broken_xref_pdf(header), "30000001"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.bytes);
    const std::string want = "ValueError: '" + path + "' is not a readable PDF: it declares " + c.declared +
                             " objects, more than its " + std::to_string(c.bytes.size()) + " bytes can hold";
    EXPECT_EQ(error_of([&] { detail::extract_document(path); }), want);
    if (!test::kAddressCapWorks) continue;
    const test::BoundedOutcome o = test::run_bounded([&] { detail::extract_document(path); });
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message, want);
    EXPECT_LE(o.grew, test::kDefaultsSlack) << "grew " << o.grew / 1e6 << " MB";
  }
  EXPECT_TRUE(tmp.entries().empty());
}

// A table that cannot be written is removed again: the caller never learns
// its name, so nobody else could.
TEST(PageInputs, FailedTableWriteLeavesNoFile) {
  TempDir dir;
  const std::string pdf = dir.path("r.pdf");
  fs::copy_file(kData + "three_pages.pdf", pdf);
  PrivateTmpdir tmp;
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 8;  // files may not grow past 8 bytes: the write fails with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::string got;
  try {
    detail::extract_document(pdf);
  } catch (const OSError& e) {
    got = std::to_string(e.err());
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(got, std::to_string(EFBIG));
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(PageInputs, WordParagraphs) {
  TempDir dir;
  PrivateTmpdir tmp;
  const std::string path = dir.path("notes.DOCX");
  write_docx(path,
             "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:rPr/><w:t>lo</w:t></w:r></w:p>"
             "<w:p/><w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>"
             "<w:tbl><w:tr><w:tc>" + para("cell A") + "</w:tc><w:tc>" + para("cell B") + "</w:tc></w:tr></w:tbl>"
             "<w:p><w:r><w:t>outer </w:t></w:r><w:r><w:pict><w:txbxContent>" + para("inner") +
             "</w:txbxContent></w:pict></w:r><w:r><w:t xml:space=\"preserve\"> tail</w:t></w:r></w:p>"
             "<w:p><w:r><w:t>a&#160;b&#x2028;c&#x200B;d</w:t><w:tab/><w:br/><w:t>e &amp; f<!-- note -->g</w:t></w:r></w:p>"
             "<o:p xmlns:o=\"urn:other\"><o:t>not Word</o:t></o:p>"
             "<w:p><w:r><w:t>x<w:sym/>ignored</w:t><w:instrText>field</w:instrText></w:r></w:p>");
  const auto table = detail::extract_document(path);
  EXPECT_EQ(table.second, (std::vector<std::string>{"paragraph", "text"}));
  EXPECT_EQ(take_table(table),
            "paragraph\ttext\n1\tHello\n2\tcell A\n3\tcell B\n4\touter inner tail\n5\tinner\n"
            "6\ta b c\xE2\x80\x8B" "de & fg\n7\tx\n");
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(PageInputs, WordEntitiesAreNotExpanded) {
  TempDir dir;
  const std::string secret = dir.write("secret.txt", "SECRET");
  const std::string path = dir.path("x.docx");
  write_docx(path, para("A&ext;B"),
             "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY ext SYSTEM \"file://" + secret + "\">]>");
  EXPECT_EQ(take_table(detail::extract_document(path)), "paragraph\ttext\n1\tAB\n");
}

// Every bad input ends in its error and leaves nothing in the temporary
// directory (pointed at a private one here).
TEST(PageInputs, BadInputsLeaveNothingBehind) {
  TempDir dir;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  const std::string good_docx = dir.path("good.docx");
  write_docx(good_docx, para("hello") + std::string(4000, ' '));
  const Bytes docx_bytes = read_file(good_docx);
  write_zip(dir.path("nodoc.docx"), {{"word/other.xml", "<x/>"}});
  write_zip(dir.path("malformed.docx"), {{"word/document.xml", "<w:document><w:p>"}});
  dir.write("truncated.docx", docx_bytes.substr(0, docx_bytes.size() / 2));
  dir.write("text.pdf", "just text, not a PDF\n");
  dir.write("old.doc", "x");
  dir.write("README", "x");
  dir.write(".pdf", pdf);
  fs::copy_file(kData + "scan.pdf", dir.path("scan.pdf"));
  fs::copy_file(kData + "locked.pdf", dir.path("locked.pdf"));  // user password "secret"
  fs::create_directory(dir.path("docs.pdf"));
  dir.write("docs.pdf/README", "x");
  dir.write("not_bundle.qv5", "plain text\n");
  dir.write("unsafe.qv5", test::named_bundle({"ok.pdf", "../escape.pdf"}, pdf));
  {
    ScopedCwd cwd(dir.dir());
    dir.write("a.csv", test::small_csv(50));
    dir.write("b.log", test::sshd_log(40));
    bundle::create("tables.qv5", {"a.csv", "b.log"}, true);
    bundle::create("scans.qv5", {"scan.pdf", "a.csv"}, true);
  }

  struct Case {
    std::string input, want;  // want: the start of "Kind: message"
  };
  const std::string q = "'" + dir.dir() + "/";
  const Case docs[] = {
      {"old.doc", "RuntimeError: unsupported document type: .doc"},
      {"README", "RuntimeError: unsupported document type: "},
      {".pdf", "RuntimeError: unsupported document type: "},
      {"docs.pdf/README", "RuntimeError: unsupported document type: "},
      {"text.pdf", "ValueError: " + q + "text.pdf' is not a readable PDF"},
      {"scan.pdf", "RuntimeError: no searchable text in scan.pdf" + kScanned},
      {"locked.pdf", "RuntimeError: " + q + "locked.pdf' is encrypted and needs a password"},
      {"truncated.docx", "ValueError: " + q + "truncated.docx' is not a readable Word document: "},
      {"nodoc.docx", "ValueError: " + q + "nodoc.docx' is not a Word document: there is no item named 'word/document.xml'"},
      {"malformed.docx", "ValueError: " + q + "malformed.docx': word/document.xml is not well-formed XML: "},
      {"good.docx", "ValueError: " + q + "good.docx': word/document.xml is larger than 1000 bytes"},
      {"missing.docx", "FileNotFoundError: [Errno 2] No such file or directory: " + q + "missing.docx'"},
  };
  const Case bundles[] = {
      {"not_bundle.qv5", "QV5Error: " + q + "not_bundle.qv5' is not an QV-5 bundle"},
      {"tables.qv5", "RuntimeError: tables.qv5" + kNoDocs},
      {"scans.qv5", "RuntimeError: scans.qv5" + kNoDocs},
  };
  detail::DocumentLimits small;
  small.max_document_xml = 1000;
  PrivateTmpdir tmp;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Case& c : docs) {
    const std::string got = error_of([&] { detail::extract_document(dir.path(c.input), small); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_TRUE(tmp.entries().empty()) << c.input;
  }
  // The readers' own diagnostics (poppler's complaints about a damaged file)
  // are never printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const Case& c : bundles) {
    const std::string got = error_of([&] { detail::extract_bundle_documents(dir.path(c.input)); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_TRUE(tmp.entries().empty()) << c.input;
  }
  // Entries are decoded under names of the reader's own, so a name that
  // leaves its directory reaches nothing outside; its text is read.
  EXPECT_EQ(take_table(detail::extract_bundle_documents(dir.path("unsafe.qv5"))),
            "file\tpage\ttext\nok.pdf\t1\tFirst page of the report\nok.pdf\t3\tThird page text\n"
            "escape.pdf\t1\tFirst page of the report\nescape.pdf\t3\tThird page text\n");
  EXPECT_TRUE(tmp.entries().empty());
  EXPECT_FALSE(fs::exists(dir.path("escape.pdf")));
  // Under the default ceiling the same document reads.
  EXPECT_EQ(take_table(detail::extract_document(good_docx)), "paragraph\ttext\n1\thello\n");
}

TEST(PageInputs, BundleOfDocuments) {
  TempDir dir;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  {
    ScopedCwd cwd(dir.dir());
    dir.write("a.csv", test::small_csv(20));
    dir.write("report.PDF", pdf);
    fs::copy_file(kData + "scan.pdf", dir.path("scan.pdf"));
    fs::create_directories(dir.path("notes"));
    write_docx(dir.path("notes/minutes.docx"), para("Agenda") + "<w:p/>" + para("Tab\tin\ttext"));
    fs::create_directories(dir.path("2023"));
    fs::create_directories(dir.path("2024"));
    dir.write("2023/report.pdf", pdf);
    dir.write("2024/report.pdf", pdf);
    dir.write("x.pdf.txt", pdf);
    dir.write(".pdf", pdf);
    dir.write("tab\tname.pdf", pdf);
    bundle::create("docs.qv5", {"a.csv", "report.PDF", "scan.pdf", "notes/minutes.docx", "x.pdf.txt", ".pdf"}, true);
    bundle::create("years.qv5", {"2023/report.pdf", "2024/report.pdf", "tab\tname.pdf"}, true);
  }
  PrivateTmpdir tmp;
  const auto docs = detail::extract_bundle_documents(dir.path("docs.qv5"));
  EXPECT_EQ(docs.second, (std::vector<std::string>{"file", "page", "text"}));
  EXPECT_EQ(tmp.entries().size(), 1u);  // only the combined table
  EXPECT_EQ(take_table(docs),
            "file\tpage\ttext\n"
            "report.PDF\t1\tFirst page of the report\nreport.PDF\t3\tThird page text\n"
            "minutes.docx\t1\tAgenda\nminutes.docx\t2\tTab in text\n");
  EXPECT_EQ(take_table(detail::extract_bundle_documents(dir.path("years.qv5"))),
            "file\tpage\ttext\n"
            "report.pdf\t1\tFirst page of the report\nreport.pdf\t3\tThird page text\n"
            "report.pdf\t1\tFirst page of the report\nreport.pdf\t3\tThird page text\n"
            "tab name.pdf\t1\tFirst page of the report\ntab name.pdf\t3\tThird page text\n");
  EXPECT_TRUE(tmp.entries().empty());
}

// A Word body far larger than its zip (24 MiB of empty paragraphs in a few
// kilobytes) is read as it inflates: its tree would take gigabytes.
TEST(PageInputs, WordTextIsReadAsItInflates) {
  if (!test::kAddressCapWorks) GTEST_SKIP() << "no address-space cap under the sanitizers";
  TempDir dir;
  std::string body;
  body.reserve(size_t(24) << 20);
  while (body.size() < (size_t(24) << 20)) body += "<w:p/>";
  const std::string path = dir.path("empty.docx");
  write_docx(path, body + para("last words"));
  // The same paragraphs inside one that stays open around them.
  const std::string inside = dir.path("inside.docx");
  write_docx(inside, "<w:p>" + body + para("last words") + "</w:p>");
  body = std::string();
  ASSERT_LT(*file_size(path), uint64_t(1) << 20);
  PrivateTmpdir tmp;
  const int status = test::run_with_address_cap(uint64_t(384) << 20, [&] {
    return take_table(detail::extract_document(path)) == "paragraph\ttext\n1\tlast words\n" &&
                   take_table(detail::extract_document(inside)) ==
                       "paragraph\ttext\n1\tlast words\n2\tlast words\n"
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(tmp.entries().empty());
}

// Nested paragraphs each gather the text below them, so nesting multiplies
// it: the text gathered is held to the document ceiling too.
TEST(PageInputs, NestedParagraphTextIsLimited) {
  TempDir dir;
  std::string open, close;
  for (int i = 0; i < 50; ++i) {
    open += "<w:p>";
    close += "</w:p>";
  }
  const std::string path = dir.path("nested.docx");
  write_docx(path, open + "<w:r><w:t>thirty bytes of nested text..</w:t></w:r>" + close);
  detail::DocumentLimits small;
  small.max_document_xml = 1000;
  EXPECT_EQ(error_of([&] { detail::extract_document(path, small); }),
            "ValueError: '" + path + "': word/document.xml gives more than 1000 bytes of text");
  // Under the default ceiling every level is a row of the same text.
  const std::string table = take_table(detail::extract_document(path));
  EXPECT_TRUE(table.starts_with("paragraph\ttext\n1\tthirty bytes of nested text..\n2\tthirty")) << table;
  EXPECT_TRUE(table.ends_with("\n50\tthirty bytes of nested text..\n")) << table;
}

// A Word document's zip and XML are read in a confined child whose memory
// follows the size the zip declares for word/document.xml: a 64 MiB run
// (from a zip of a few dozen kilobytes) is read within twice that plus
// 64 MiB, its text kept once and handed on as it is read; a member that
// inflates past the size its zip declares is stopped there.
TEST(PageInputs, WordDocumentIsReadWithinWhatItsZipDeclares) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  TempDir dir;
  PrivateTmpdir tmp;
  const std::string path = dir.path("run.docx");
  test::LongWordDocument doc = test::write_long_word_document(path);
  const uint64_t declared = doc.declared;
  ASSERT_LT(*file_size(path), MiB);
  const std::string want = "paragraph\ttext\n1\t" + doc.text + "\n";
  doc.text = std::string();
  if (test::kAddressCapWorks) {
    test::BoundedOutcome o = test::run_bounded([&] {
      if (take_table(detail::extract_document(path)) != want) throw ValueError("another table");
    });
    EXPECT_EQ(o.how, "ok") << o.message;
    // The table is read back whole above, and compared: that is the test's
    // own, not the reader's.
    EXPECT_LE(o.grew, 2 * declared + 64 * MiB + 2 * want.size()) << "grew " << o.grew / 1e6 << " MB";
    o = test::run_bounded([&] { ::unlink(detail::extract_document(path).first.c_str()); });
    EXPECT_EQ(o.how, "ok") << o.message;
    EXPECT_LE(o.grew, 2 * declared + 64 * MiB) << "grew " << o.grew / 1e6 << " MB";
  } else {
    EXPECT_EQ(take_table(detail::extract_document(path)), want);
  }

  // The same member with its declared size (in the local and the central
  // header) set to 1,000 bytes.
  Bytes zip = read_file(path);
  size_t patched = 0;
  for (const auto& [sig, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}}) {
    for (size_t p = zip.find(sig); p != Bytes::npos; p = zip.find(sig, p + 1)) {
      const size_t name_at = sig[2] == 3 ? 30 : 46;
      if (zip.compare(p + name_at, 17, "word/document.xml") != 0) continue;
      const char small[4] = {char(0xe8), 0x03, 0, 0};
      zip.replace(p + at, 4, small, 4);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2u);
  const std::string lying = dir.write("lying.docx", zip);
  const std::string refusal = error_of([&] { detail::extract_document(lying); });
  EXPECT_EQ(refusal.rfind("ValueError: '" + lying + "'", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("word/document.xml"), std::string::npos) << refusal;
  if (test::kAddressCapWorks) {
    const test::BoundedOutcome o = test::run_bounded([&] { detail::extract_document(lying); });
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message, refusal);
    EXPECT_LE(o.grew, test::kDefaultsSlack) << "grew " << o.grew / 1e6 << " MB";
  }
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(PageInputs, ZipMemberCountIsLimited) {
  TempDir dir;
  const std::string path = dir.path("many.docx");
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"a.xml", "<a/>"},
                   {"word/document.xml", std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>" +
                                             para("x") + "</w:body></w:document>"}});
  detail::DocumentLimits two;
  two.max_zip_members = 2;
  EXPECT_EQ(error_of([&] { detail::extract_document(path, two); }),
            "ValueError: '" + path + "' holds more than 2 zip members");
  EXPECT_EQ(take_table(detail::extract_document(path)), "paragraph\ttext\n1\tx\n");
}

// Only the documents of a bundle are decoded, one at a time and within the
// document ceiling; the other entries never touch the disk.
TEST(PageInputs, BundleDocumentsAloneAreDecodedWithinTheirCeiling) {
  TempDir dir;
  const Bytes pdf = read_file(kData + "three_pages.pdf");
  const Bytes zeros(size_t(16) << 20, '\0');
  const Bytes packed_zeros = append_integrity_of(zeros), packed_pdf = test::stored_container(pdf);
  dir.write("mixed.qv5", test::bundle_bytes(
                             {packed_zeros, packed_pdf},
                             {{"big.bin", int64_t(zeros.size()), sha256_hex(zeros), "raw", int64_t(packed_zeros.size())},
                              {"doc.pdf", int64_t(pdf.size()), sha256_hex(pdf), "raw", int64_t(packed_pdf.size())}}));
  // The same 16 MiB under a document's name, and a manifest that claims it
  // is small: the decode itself is held to the ceiling.
  dir.write("big_doc.qv5", test::bundle_bytes({packed_zeros}, {{"big.pdf", int64_t(zeros.size()), sha256_hex(zeros),
                                                                "raw", int64_t(packed_zeros.size())}}));
  dir.write("lying.qv5", test::bundle_bytes({packed_zeros}, {{"big.pdf", 100, sha256_hex(zeros), "raw",
                                                              int64_t(packed_zeros.size())}}));
  PrivateTmpdir tmp;
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4 << 20;  // no file may grow past 4 MiB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string table, big, lying;
  try {
    table = take_table(detail::extract_bundle_documents(dir.path("mixed.qv5")));
  } catch (const Error& e) {
    table = e.describe();
  }
  detail::DocumentLimits one_mb;
  one_mb.max_bundle_document = 1 << 20;
  big = error_of([&] { detail::extract_bundle_documents(dir.path("big_doc.qv5"), one_mb); });
  lying = error_of([&] { detail::extract_bundle_documents(dir.path("lying.qv5"), one_mb); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(table, "file\tpage\ttext\ndoc.pdf\t1\tFirst page of the report\ndoc.pdf\t3\tThird page text\n");
  EXPECT_EQ(big, "QV5Error: bundle entry 'big.pdf' is larger than the 1 MB a document may take here");
  EXPECT_EQ(lying.substr(0, 10), "QV5Error: ") << lying;
  EXPECT_TRUE(tmp.entries().empty());
}

// Damaged documents (cut short, bytes flipped) end in a table or an error,
// never a crash, and leave nothing behind.
TEST(PageInputs, DamagedDocuments) {
  TempDir dir;
  const std::string docx = dir.path("m.docx");
  write_docx(docx, para("Hel") + para("lo") + "<w:tbl><w:tr><w:tc>" + para("cell") + "</w:tc></w:tr></w:tbl>");
  const std::pair<std::string, Bytes> originals[] = {{"m.pdf", read_file(kData + "three_pages.pdf")},
                                                     {"m.docx", read_file(docx)}};
  PrivateTmpdir tmp;
  for (const auto& [name, original] : originals) {
    std::vector<Bytes> variants;
    for (size_t cut = 0; cut < original.size(); cut += 29) variants.push_back(original.substr(0, cut));
    for (size_t at = 0; at < original.size(); at += 23) {
      Bytes flipped = original;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
      variants.push_back(flipped);
    }
    for (const Bytes& v : variants) {
      const std::string path = dir.write(name, v);
      try {
        fs::remove(detail::extract_document(path).first);
      } catch (const Error&) {
      }
      ASSERT_TRUE(tmp.entries().empty()) << name;
    }
  }
}

}  // namespace
}  // namespace qv5
