// RemoteQV5: a queryable container on any HTTP server or bucket that honours
// single byte-range requests, queried with ranged GETs only.
//
// The constructor fetches the first `header_chunk` bytes, checks the magic
// and the codec id, and walks the stream set by range: it reads a stream's
// header, fetches and decompresses the payload of every small stream (growing
// its window from the end by at least one chunk when a field or payload runs
// past it), and steps over the `blocks` payload by its length, fetching the
// next stream header where that payload ends. Only the stream headers, the
// small streams (meta, index, bloom, ...) and the bytes that share a fetch
// with them travel; the blocks payload beyond the first chunk never does. The
// part of the payload that came with the walk is kept, so no byte travels
// twice; a query then fetches the rest of each block it needs with one GET
// of exactly that length (a block the kept part holds costs none). Whether a qcolumnar table's first row is its header is
// judged, when row group 0 may be scanned, from the start of that group's
// number-column blocks alone (a small GET each, kept for later queries), not
// from the whole blocks. http_bytes() and http_requests() count every GET,
// the header walk included.
//
// Transport rules: http and https only; a connect limit and a least rate
// (RemoteOptions::http); redirects are followed, and every extra header the
// caller gave (Authorization, X-Api-Key, X-Amz-Security-Token, Cookie, any
// other) goes only to the origin (scheme, host and port) of `url`: once a
// redirect leaves that origin, the requests carry only their Range header
// and the conditions that pin the object; a body is never kept beyond the
// bytes asked for, and every answer is held to its range and to the
// version of the object the first answer came from (RangedObject), so a
// query never reads one version's blocks under another's index; URLs in
// messages carry no user-info or query string. A reader is a single-thread
// object (plain counters).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/value.hpp"
#include "readers/reader_common.hpp"

namespace qv5 {

namespace detail {
// Bytes of the first fetch, and the least bytes of every growth fetch.
inline constexpr uint64_t HEADER_CHUNK = 65536;
// Most streams a remote stream set may declare.
inline constexpr uint64_t MAX_REMOTE_STREAMS = 64;
}  // namespace detail

struct RemoteOptions {
  HttpOptions http;
  // The largest header the walk fetches when the server does not report the
  // object's size.
  uint64_t stream_ceiling = detail::READER_STREAM_CEILING;
  // Most bytes the small streams may decode to together (QV5_DECODE_LIMIT_MB).
  uint64_t decode_limit = decode_limit_setting();
};

class RemoteQV5 {
 public:
  // `header_chunk` must be at least 5 to see the magic and the codec id.
  explicit RemoteQV5(std::string url, HttpHeaders headers = {},
                     uint64_t header_chunk = detail::HEADER_CHUNK,
                     const RemoteOptions& options = {});

  const std::string& url() const { return url_; }
  const HttpHeaders& headers() const { return headers_; }
  // Body bytes and requests of every ranged GET so far, construction included.
  uint64_t http_bytes() const { return http_bytes_; }
  uint64_t http_requests() const { return http_requests_; }
  // Of those, the GETs the server answered with the whole object (it
  // ignores Range), which are no range-GETs.
  uint64_t http_whole_answers() const { return object_.whole_answers(); }
  // The object's size from the latest Content-Range with a numeric total,
  // or from an answer that brought the whole object.
  std::optional<uint64_t> file_size() const { return file_size_; }
  const std::string& kind() const { return kind_; }
  const StreamMap& streams() const { return streams_; }
  uint64_t blocks_abs() const { return blocks_abs_; }
  uint64_t blocks_len() const { return blocks_len_; }
  const QcolMeta& meta() const { return meta_; }

  // rows, structured, verbatim, columns, row_groups, row_group, names (the
  // header's values or the field names; None without them). rows and
  // structured count records: a header line is none.
  ValueDict schema();
  // The field names of a qjson container (from its `paths` stream, already
  // fetched); nullopt for qcolumnar.
  std::optional<std::vector<Bytes>> fields() const;
  // One name per column: a qcolumnar table's header values (read from the
  // start of row group 0's blocks, nullopt when the first row is a record)
  // or a qjson container's field names.
  std::optional<std::vector<Bytes>> column_names();
  // What the reader took without its check, for an answer to say: the first
  // cells of row group 0 read from the fronts of blocks whose checks (at
  // their ends) it did not fetch; nullopt when it read nothing so. A block
  // it holds whole is decoded whole through its check, as the local reader
  // decodes it, and a damaged one refused.
  std::optional<std::string> unchecked() const;
  // The column index of a reference: an index, a digit text, a header name
  // of a table, or a field name or dotted path of a qjson container. An
  // unknown name is a KeyError "unknown column/field 'x'; available: [...]";
  // a key that several fields share a KeyError "ambiguous column ...".
  int64_t resolve(const ColumnRef& col);

  // One GET of `length` bytes from `start` ("Range: bytes=S-E"), replacing any
  // range header of the extra headers. Returns the body, at most `length`
  // bytes. Counts the request and its bytes only when it succeeds; a status
  // outside 2xx is an HTTPError. The answer is held to the range asked for
  // and to the version of the object the first answer came from
  // (RangedObject): other bytes, a changed object, a server that ignores
  // Range on an object larger than one read are a ServerFault.
  Bytes fetch(uint64_t start, uint64_t length);

  // Predicate and projection query; each needed block costs one GET. Column
  // indices only; one outside 0..ncols-1 is an IndexError before any request.
  // The codec's statistics are followed by http_bytes_fetched, http_requests,
  // http_whole_answers (the requests answered with the whole object) and
  // file_bytes (None when no response reported the size), and
  // total_block_bytes is the length of the blocks payload.
  QueryResult query(const PredicateMap& predicates = {},
                    const std::optional<std::vector<int64_t>>& select = std::nullopt);

 private:
  // Refuses an object whose first `chunk` bytes (`first`) are no
  // container's head: a damaged container when an integrity trailer closes
  // it (detail::check_damaged_head), else RemoteNotQueryable.
  [[noreturn]] void refuse_head(const Bytes& first, uint64_t chunk);
  // For a container of a kind no query reads, whose first `chunk` bytes
  // are `first`: its layout checked as the local road checks it
  // (check_damaged_file) where they hold the whole object, QV5Error where
  // it is damaged; false where they do not, and nothing was checked.
  bool check_held_layout(const Bytes& first, uint64_t chunk) const;
  // Row group 0's blocks of `columns`, whose first cells were read: each one
  // held whole (or read whole by a scan, `scanned`) is checked, the others
  // are counted as read by their fronts only.
  void check_first_blocks(const std::vector<size_t>& columns, const std::vector<uint64_t>& scanned = {});
  void check_block_range(uint64_t off, uint64_t clen) const;
  // `n` bytes from `at` of the block at `block_off`, held for later reads.
  Bytes read_piece(uint64_t block_off, uint64_t at, uint64_t n);
  void parse_header(Bytes& buf, uint64_t chunk);
  std::string shown_url() const;

  std::string url_;
  HttpHeaders headers_;
  RemoteOptions options_;
  RangedObject object_;
  uint64_t http_bytes_ = 0;
  uint64_t http_requests_ = 0;
  std::optional<uint64_t> file_size_;
  std::string kind_;
  std::unique_ptr<detail::QueryCodec> codec_;
  StreamMap streams_;
  uint64_t blocks_abs_ = 0;
  uint64_t blocks_len_ = 0;
  QcolMeta meta_;
  std::vector<BlockRecord> entries_;  // parsed on the first qcolumnar query
  detail::FirstRow first_row_;
  detail::HeldBlocks held_;  // the payload's start from the header walk, block starts fetched for the first row
  std::optional<std::optional<std::vector<Bytes>>> names_;
  // Per column of row group 0: 0 nothing read, 1 checked, 2 its front only.
  std::vector<char> first_checked_;
};

}  // namespace qv5

namespace qv5 {

// What a program that loads libqv5remote.so on demand (with dlopen, so it
// does not link libcurl's reader) calls. Both open a fresh reader on `url`
// with the default options; errors pass through as they are.
struct RemoteCalls {
  // The schema and the body bytes received while opening the container.
  struct Schema {
    ValueDict schema;
    uint64_t header_bytes = 0;
    // What the reader took without its check (RemoteQV5::unchecked).
    std::optional<std::string> unchecked;
    // The header's names (a qjson container's fields), as the local reader's
    // column_names gives them; nullopt for a table without a header.
    std::optional<std::vector<Bytes>> columns;
  };
  // A request's conditions and projection, as column positions.
  struct Request {
    PredicateMap where;
    std::optional<std::vector<int64_t>> select;
  };
  // Turns a column name into its position, as the reader resolves it.
  using Lookup = std::function<int64_t(const ColumnRef& ref)>;
  Schema (*schema)(const std::string& url);
  // One request on one reader: `read` reads the request, given the
  // reader's lookup, which opens the reader on `url` when a name first
  // needs it; the query then runs on that reader, opened now if no name
  // did. The statistics' http_bytes_fetched and http_requests count every
  // GET the reader made for the request, its opening and the names
  // included; "unchecked" is what it took without its check, when anything.
  QueryResult (*query)(const std::string& url, const std::function<Request(const Lookup& lookup)>& read);
};

}  // namespace qv5

// Looked up with dlsym; the function returns the library's RemoteCalls.
#define QV5_REMOTE_CALLS_SYMBOL "qv5_remote_calls"
extern "C" const qv5::RemoteCalls* qv5_remote_calls();
