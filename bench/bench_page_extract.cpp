// Text extraction for search pages: a generated PDF (every page with a few
// lines of text, uncompressed content streams) in pages per second next to
// pdftotext on the same file, and a generated Word document in paragraphs
// per second. pdftotext is looked up at /usr/bin/pdftotext (poppler-utils);
// without it only our own figure is shown.
//
//   bench_page_extract [PDF pages, default 30] [Word paragraphs, default 5000]
//   (10x, 100x with QV5_BENCH_SIZE=100, 1000)
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/page/inputs.hpp"
#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "core/process.hpp"

namespace {

using qv5::Bytes;

// Builds the PDF in memory as a list of object bodies, then numbers them by position, so the order
// of the pushes has to match the numbers written into the references. Page i is object 3 + 2i and
// its content stream 4 + 2i, with the shared font after the last pair: two pages give pages 3 and
// 5, contents 4 and 6, font 7.
Bytes make_pdf(int pages) {
  std::vector<Bytes> objs;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  const int font = 3 + 2 * pages;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 11 Tf 40 760 Td 14 TL";
    // Lines step down 14 units from y = 760, so the fortieth sits at 760 - 39 * 14 = 214, still
    // inside the 792-unit page. The text has no parentheses or backslashes, which a PDF literal
    // string would need escaped or balanced.
    for (int l = 0; l < 40; ++l)
      content += " (Page " + std::to_string(i + 1) + " line " + std::to_string(l) +
                 ": the quick brown fox jumps over the lazy dog) Tj T*";
    content += " ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                   std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    // The length counts the content alone, not the newline put before endstream.
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  Bytes out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of its "N 0 obj" header,
    // which the cross-reference table must hold.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // One more entry than there are objects, because entry 0 heads the free list.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    // Each entry must be exactly 20 bytes, as readers seek by index; the space before the newline
    // makes up the count.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Writes a zip package whose single member is the document body, and ends the program if any step
// fails.
void make_docx(const std::string& path, int paragraphs) {
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  // Each paragraph's text is split over two runs, so a reader has to join them: number 3 reads
  // "Paragraph 3 says something 21 times".
  for (int i = 0; i < paragraphs; ++i)
    xml += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) + " says </w:t></w:r><w:r><w:t>something " +
           std::to_string(i * 7 % 1000) + " times</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so xml
  // must outlive that call.
  zip_source_t* src = za ? zip_source_buffer(za, xml.data(), xml.size(), 0) : nullptr;
  if (!src || zip_file_add(za, "word/document.xml", src, 0) < 0 || zip_close(za) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Wall time of one call, on a clock that never steps back.
double seconds_of(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A count given as an argument is used as it stands; only the default is scaled.
  const int pages = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(qv5::bench::scaled(30));
  const int paragraphs = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(qv5::bench::scaled(5000));
  qv5::TempDirectory dir("bench_page_");
  const std::string pdf = dir.path() + "/generated.pdf";
  qv5::write_file(pdf, make_pdf(pages));
  const std::string docx = dir.path() + "/generated.docx";
  make_docx(docx, paragraphs);

  // Deleting the extracted output is part of the timed call.
  const double ours = seconds_of([&] { ::unlink(qv5::detail::extract_document(pdf).first.c_str()); });
  std::printf("PDF, %d pages (%s bytes)\n", pages, std::to_string(*qv5::file_size(pdf)).c_str());
  std::printf("  %-22s %10.0f pages/s\n", "extract_document", pages / ours);
  const std::string pdftotext = "/usr/bin/pdftotext";
  if (::access(pdftotext.c_str(), X_OK) == 0) {
    // This time includes starting the pdftotext process.
    const double theirs = seconds_of([&] { qv5::run_process({pdftotext, pdf, dir.path() + "/out.txt"}); });
    std::printf("  %-22s %10.0f pages/s\n", "pdftotext", pages / theirs);
    // Above 1 means our extraction is faster: 30 pages in 0.5 s against 1 s gives 60 / 30 = 2.
    std::printf("  ratio to pdftotext     %10.2f\n", (pages / ours) / (pages / theirs));
  } else {
    std::printf("  pdftotext not found (Debian poppler-utils)\n");
  }
  const double word = seconds_of([&] { ::unlink(qv5::detail::extract_document(docx).first.c_str()); });
  std::printf("DOCX, %d paragraphs\n  %-22s %10.0f paragraphs/s\n", paragraphs, "extract_document",
              paragraphs / word);
  return 0;
}
