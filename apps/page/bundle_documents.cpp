// Bundle document extraction: the text of every PDF and Word entry of a
// bundle, merged into one table.
#include <unistd.h>

#include <exception>
#include <optional>

#include "apps/page/inputs.hpp"
#include "apps/page/table.hpp"
#include "archive/bundle/bundle.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"

namespace qv5::detail {

namespace {

std::string mb_text(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

DocumentTable extract_bundle_documents(const std::string& bundle_path, const DocumentLimits& limits, TableHead head) {
  // A bundle given to the page builder comes from anywhere: it is read
  // within the untrusted-input budget.
  // A damaged bundle (its manifest, its streams, an entry that does not
  // decode to its manifest digest) is said as every damaged container is;
  // a file whose head names no bundle, in the bundle library's words.
  const uint64_t ceiling = decode_limit_setting();
  std::vector<bundle::EntryRecord> records;
  std::optional<bundle::detail::Opened> opened;
  const auto open = [&] {
    records = bundle::list_entries(bundle_path, ceiling);
    opened.emplace(bundle::detail::open(bundle_path, ceiling));
  };
  if (qv5_codec_id(bundle_path) == BUNDLE_CODEC_ID) {
    page_reads_container(bundle_path, open);
  } else {
    open();
  }
  const uint64_t cap = limits.max_bundle_document;
  std::vector<std::string> cols = {"file", "page", "text"};
  // The rows go to disk as they are read: the table is never held whole.
  TsvWriter out(cols, head);
  uint64_t rows = 0;
  {
    // Private (0700) and removed with everything in it on every way out.
    // Only the documents are decoded, one at a time, each under a name of
    // our own (never the entry's), and removed once its text is read: the
    // disk holds at most one document of at most `cap` bytes.
    TempDirectory dir("qv5bundle_");
    for (size_t i = 0; i < records.size(); ++i) {
      const bundle::EntryRecord& rec = records[i];
      const std::string ext = document_extension(rec.name);
      if (ext != ".pdf" && ext != ".docx") continue;
      if (rec.size < 0 || static_cast<uint64_t>(rec.size) > cap)
        throw QV5Error("bundle entry " + py_repr_str(rec.name) + " is larger than the " + mb_text(cap) +
                       " a document may take here");
      const std::string packed = dir.path() + "/entry.qv5";
      const std::string local = dir.path() + "/document" + ext;
      page_reads_container(bundle_path, [&] {
        const Bytes* inner = opened->streams.find("e" + std::to_string(i));
        if (!inner) throw KeyError("e" + std::to_string(i));
        write_file(packed, *inner);
        // The decode is held to the same cap, whatever the manifest says,
        // and checked against the entry's own trailer.
        decompress(packed, local, cap);
        ::unlink(packed.c_str());
        if (sha256_file(local) != rec.sha256) {
          ::unlink(local.c_str());
          throw QV5Error("entry " + py_repr_str(rec.name) + " failed manifest sha256");
        }
      });
      const std::string file = last_component(rec.name);
      // A damaged or unreadable document adds nothing: the rows it gave
      // before its reader failed are taken back. A failure to write the
      // table is no fault of the document and ends the whole.
      const uint64_t mark = out.mark(), rows_before = rows;
      std::exception_ptr write_failed;
      try {
        document_rows(local, limits, [&](std::string_view number, std::string_view text) {
          try {
            out.row({file, number, text});
          } catch (...) {
            write_failed = std::current_exception();
            throw;
          }
          ++rows;
        });
      } catch (const std::exception&) {
        if (write_failed) std::rethrow_exception(write_failed);
        out.rewind(mark);
        rows = rows_before;
      }
      ::unlink(local.c_str());
    }
  }
  if (rows == 0)
    throw RuntimeError(last_component(bundle_path) +
                       " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get "
                       "the original files back.");
  return {out.finish(), std::move(cols)};
}

}  // namespace qv5::detail
