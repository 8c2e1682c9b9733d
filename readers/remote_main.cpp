// qv5remote URL [PREDICATES_JSON]: queries a queryable container over HTTP
// range requests and prints its schema, the first rows and what it cost. A
// word it does not take (an option, a third argument) is a usage error
// before any request is made.
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/unicode.hpp"
#include "readers/remote.hpp"
#include "readers/select_request.hpp"

namespace {

using nlohmann::ordered_json;
using namespace qv5;

const char* const kUsage =
    "usage: qv5remote URL [PREDICATES_JSON]\n"
    "\n"
    "qv5remote -- query a queryable .qv5 sitting in ANY HTTP/S3 bucket with ZERO\n"
    "deployed infrastructure: no gateway, no decode server, just ranged GETs.\n"
    "\n"
    "This works because of the container layout: every stream is preceded by its\n"
    "length, so a reader walks the stream headers by range, fetching the small\n"
    "streams (meta, index, bloom) and stepping over the large 'blocks' payload\n"
    "without downloading it, learns every block's (offset, length) from the index,\n"
    "and then range-GETs only the blocks a query touches -- the same\n"
    "predicate/projection pushdown the local engine does, over the wire:\n"
    "\n"
    "    #include \"readers/remote.hpp\"          // library qv5remote\n"
    "    qv5::RemoteQV5 r(\"https://bucket.example/data/trades.qv5\");\n"
    "    auto [rows, stats] = r.query({{0, qv5::Predicate::between(29500, {})}}, {{0, 2}});\n"
    "    std::cout << qv5::py_str(stats.at(\"http_bytes_fetched\")) << \" bytes over the wire, of \" << *r.file_size();\n"
    "\n"
    "Auth: pass extra headers (e.g. a presigned URL needs none; a bearer token via\n"
    "headers={\"Authorization\": ...}). SigV4-signed buckets need a presigned URL --\n"
    "this client does not sign requests (honest scope).\n"
    "\n"
    "Requires the server to honor RFC 7233 Range requests (S3, GCS, Azure Blob, R2, MinIO, nginx, Apache, Caddy,\n"
    "and the QV-5 gateways all do).\n";

// The predicates' text read as JSON into `into` (in place: the document
// keeps pointers into itself): what is no JSON is refused before the
// address is asked anything.
void parse_predicates(const std::string& text, std::optional<JsonWithNumbers>& into) {
  // Parsed as a request is, but an empty argument (an unset shell variable)
  // is no JSON: only a request body that is empty stands for {}.
  try {
    into.emplace(text, JSON_MAX_DEPTH, DuplicateMembers::refuse);
  } catch (const JSONDecodeError& e) {
    // "PREDICATES_JSON is not valid JSON at line 1, column 2: ...".
    throw RequestRefused(std::string("PREDICATES_JSON is ") + e.what());
  } catch (const DuplicateMember& e) {
    throw RequestRefused(std::string("PREDICATES_JSON: ") + e.what());
  }
}

// The predicates of the command line: a select's "where" object, read as
// every select road reads it; anything the program cannot take as
// predicates on this container is a RequestRefused naming the fault.
PredicateMap predicates_from_json(const JsonWithNumbers& parsed, RemoteQV5& reader) {
  const ordered_json& doc = parsed.doc();
  const int64_t ncols = static_cast<int64_t>(reader.meta().ncols);
  return read_where(doc, parsed, [&](const ColumnRef& ref, ColumnPlace) -> int64_t {
    // A key is a column index or a column's name (a header cell, a field).
    const std::string& key = std::get<std::string>(ref);
    std::optional<int64_t> col;
    try {
      col = parse_py_int64(key);
      if (!col) col = reader.resolve(key);
    } catch (const UnknownColumn& e) {
      throw RequestRefused(e.plain());
    } catch (const KeyError& e) {
      throw RequestRefused(e.key());
    }
    if (*col < -ncols || *col >= ncols)
      throw RequestRefused("no column " + std::to_string(*col) + ": the container has " + std::to_string(ncols) +
                           " columns");
    return *col;
  }, "PREDICATES_JSON");
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    return 2;
  }
  // The address and the predicates, and no other word, before any request
  // is made.
  argparse::ArgumentParser parser("qv5remote", "", false);
  parser.add_argument("URL");
  parser.add_argument("PREDICATES_JSON").nargs(argparse::Nargs::Optional);
  const argparse::Namespace ns = parser.parse_args(argc, argv);
  const std::string& url = ns.str("URL");
  // Only an address is read: a local name (a file, a FIFO, a folder, one
  // that cannot be read) is no URL, whatever it names, and is not the
  // judgement of a file's bytes that the readers give a damaged one.
  if (url_scheme(url).empty())
    throw RequestRefused(py_repr_str(url) +
                         " is not a URL: qv5remote reads http:// and https:// addresses (qv5reader reads a local file)");
  std::optional<JsonWithNumbers> asked;
  if (const auto json = ns.opt_str("PREDICATES_JSON")) parse_predicates(*json, asked);
  std::optional<RemoteQV5> opened;
  try {
    opened.emplace(url);
  } catch (const RemoteNotQueryable& e) {
    throw NotQueryable(e.what());
  }
  RemoteQV5& reader = *opened;
  PredicateMap preds;
  if (asked) preds = predicates_from_json(*asked, reader);
  // The schema's names come from the starts of row group 0's blocks, which
  // the reader keeps: read before the query, they are never fetched twice.
  std::string out = "schema: " + py_repr(Value(reader.schema())) + "\n";
  QueryResult r = reader.query(preds);
  for (size_t i = 0; i < r.rows.size() && i < 10; ++i)
    out += py_repr(detail::row_value(r.rows[i])) + "\n";
  // Everything that travelled: the header walk and the query's blocks.
  out += "... " + py_str(r.stats.at("matched")) + " matched; " +
         detail::fetched_text(reader.http_bytes(), reader.http_requests(), reader.http_whole_answers(),
                      reader.file_size()) +
         "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (auto note = detail::not_searched_note(r.stats)) std::fprintf(stderr, "# %s\n", note->c_str());
  if (auto note = reader.unchecked()) std::fprintf(stderr, "# %s\n", note->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = refuse_unusable_settings()) return status;
  if (answered_help(argc, argv, kUsage)) return 0;
  return run_reader_program([&] { return run(argc, argv); }, [](const std::string& error) { return error; });
}
