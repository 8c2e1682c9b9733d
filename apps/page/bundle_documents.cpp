// Bundle document extraction: the text of every PDF and Word entry of a
// bundle, merged into one table.
#include <sys/stat.h>

#include <array>

#include "apps/page/inputs.hpp"
#include "apps/page/table.hpp"
#include "archive/bundle/bundle.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5::detail {

DocumentTable extract_bundle_documents(const std::string& bundle_path, const DocumentLimits& limits) {
  // A bundle given to the page builder comes from anywhere: it decodes
  // within the untrusted-input budget.
  const uint64_t ceiling = decode_limit_setting();
  const std::vector<bundle::EntryRecord> records = bundle::list_entries(bundle_path, ceiling);
  std::vector<std::array<std::string, 3>> rows;
  {
    // Private (0700) and removed with everything in it on every way out.
    TempDirectory dir("qv5bundle_");
    // Extraction confines every entry under the directory and checks it
    // against both its own trailer and the manifest before anything is read.
    bundle::extract(bundle_path, dir.path(), std::nullopt, /*quiet=*/true, ceiling);
    for (const bundle::EntryRecord& rec : records) {
      const std::string ext = document_extension(rec.name);
      if (ext != ".pdf" && ext != ".docx") continue;
      const std::string local = dir.path() + "/" + rec.name;
      struct stat st;
      if (::lstat(local.c_str(), &st) != 0) continue;
      DocumentText doc;
      try {
        doc = document_text(local, limits);
      } catch (const std::exception&) {
        continue;  // a damaged or unreadable document adds nothing
      }
      const std::string file = last_component(rec.name);
      for (auto& [number, text] : doc.rows) rows.push_back({file, std::move(number), std::move(text)});
    }
  }
  if (rows.empty())
    throw RuntimeError(last_component(bundle_path) +
                       " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get "
                       "the original files back.");
  std::vector<std::string> cols = {"file", "page", "text"};
  TsvWriter out(cols);
  for (const auto& r : rows) out.row({r[0], r[1], r[2]});
  return {out.finish(), std::move(cols)};
}

}  // namespace qv5::detail
