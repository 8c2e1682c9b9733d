// Small PDFs whose cross-reference offset is broken, so that the PDF
// library rebuilds its table from the object headers it finds, one of which
// names object 30,000,000 in a form the library still takes for a header:
// numbers parted by a vertical tab, or "obj" run into a longer word. The
// library reserves a table entry for every number up to it (over a GiB)
// before it reads anything.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv5::test {

// The header forms, each with a name for its file.
inline std::vector<std::pair<std::string, std::string>> broken_header_forms() {
  return {{"vtab", "30000000\v0\vobj"},
          {"objx", "30000000 0 objx"},
          {"objvtab", "30000000 0 obj\v"},
          {"objects", "30000000 0 objects"}};
}

// A one-page PDF (its page says "Broken") with `header` as the header of an
// extra object and a startxref that points past the end.
inline std::string broken_xref_pdf(const std::string& header) {
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n"
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n"
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> "
         "/Contents 4 0 R >>\nendobj\n4 0 obj\n<< /Length 38 >>\nstream\nBT /F1 12 Tf 20 160 Td (Broken) Tj ET\n"
         "endstream\nendobj\n5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n" +
         header + "\n<< >>\nendobj\ntrailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n99999\n%%EOF\n";
}

}  // namespace qv5::test
