// The store's query faces: POST /sql (a statement of the SQL subset, guarded
// by a bearer token of its own) and POST /bucket/key?select (a JSON filter
// handed to the object's reader as it is).
#include <cmath>
#include <map>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "readers/qv5reader.hpp"
#include "readers/reader_common.hpp"
#include "readers/select_request.hpp"
#include "services/cloud/cloud_service.hpp"
#include "services/cloud/sql_subset.hpp"

namespace qv5::cloud {

namespace {

constexpr const char* BAD_SQL_BODY = "body must be {\"sql\": \"...\"}";

http::Response json_reply(int status, const Json& doc) {
  return s3::reply(status, json_dumps(doc), "application/json");
}

// A refused select request: 400 with the fault named.
struct BadRequest {
  std::string what;
};

}  // namespace

bool CloudService::sql_token_ok(const http::Request& req) const {
  if (!sql_token || sql_token->empty()) return true;
  const std::string given = req.header("Authorization").value_or("");
  return http::constant_time_equals(given, "Bearer " + *sql_token);
}

ReaderPair CloudService::query_reader(const std::string& key, std::optional<s3::Validators>* validators) {
  const std::optional<StoredObject> object = store.find(key);
  if (!object) return {};
  std::shared_ptr<void> slot;
  if (!store.known(*object)) {
    slot = decode_slot();
    if (!slot) throw StoreBusy("the store is busy; please retry");
  }
  ReaderPair pair = store.reader_for(*object);
  if (validators)
    if (const auto current = store.validators(*object)) *validators = s3::Validators{current->first, current->second};
  return pair;
}

namespace {

// A query road's refusal of a failure of the store's own (a damaged
// object among them): its text may name paths inside the store, so the
// log has it and the answer does not.
http::Response internal_error(const std::exception& e) {
  http::Response r = json_error(500, "internal error");
  if (const auto* refused = dynamic_cast<const DamagedObject*>(&e)) return refused_reply(std::move(r), *refused);
  r.cause = http::failure_cause(e);
  return r;
}

http::Response busy() {
  http::Response r = json_error(503, "the store is busy; please retry");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

Json CloudService::run_sql(const std::string& sql, const s3::HeaderMap* headers) {
  const ParsedSql stmt = parse_sql(sql);
  // The store's one account first: an object a GET refuses is refused here.
  std::optional<s3::Validators> validators;
  const ReaderPair pair = query_reader(stmt.object, headers ? &validators : nullptr);
  // A statement reads one object, so the conditions bind to it, as a
  // select's do, by the same function.
  if (headers && validators && s3::read_preconditions("POST", *headers, *validators) != s3::Precondition::proceed)
    throw PreconditionFailed("At least one of the pre-conditions you specified did not hold");
  if (!pair.reader) throw SqlError("object " + py_repr_str(stmt.object) + " not found or not queryable");
  SqlOutcome out = execute_sql(stmt, *pair.reader, pair.names, limits.max_rows);
  store.add_counts({{"sql", 1},
                    {"sql_rows", out.rows},
                    {"sql_bytes_read", out.bytes_read},
                    {"sql_block_bytes", out.block_bytes}});
  return std::move(out.answer);
}

http::Response CloudService::sql_endpoint(const http::Request& req, const std::string& body) {
  // The token is checked before the body is looked at (the guard has done so
  // on the head already; this keeps the endpoint right on its own).
  if (!sql_token_ok(req)) return json_error(401, "missing or invalid bearer token");
  std::string sql;
  try {
    // Strict UTF-8 JSON: bytes that are not are refused, never guessed at.
    // A number past a double's range (1e400) is valid JSON all the same: a
    // member the statement does not use is no reason to refuse the body.
    const JsonRequest parsed(body);
    const Json& doc = parsed.doc();
    if (!doc.is_object()) return json_error(400, BAD_SQL_BODY);
    // A member the store does not take ("limit") would be passed over.
    statement_member(doc, {"sql"});
    const Json* member = json_member(doc, "sql");
    if (!member || !member->is_string()) return json_error(400, BAD_SQL_BODY);
    sql = member->get<std::string>();
  } catch (const SelectRefused& e) {
    return json_error(400, std::string(BAD_SQL_BODY) + ": " + e.what());
  } catch (const DuplicateMember& e) {
    // Which of the two was meant is not for the store to guess.
    return json_error(400, std::string(BAD_SQL_BODY) + ": " + e.what());
  } catch (const ValueError&) {
    return json_error(400, BAD_SQL_BODY);
  }
  try {
    const s3::HeaderMap headers = s3::header_map(req.headers);
    return json_reply(200, run_sql(sql, &headers));
  } catch (const SqlError& e) {
    return json_error(400, e.what());
  } catch (const PreconditionFailed& e) {
    return json_error(412, e.what());
  } catch (const StoreBusy&) {
    return busy();
  } catch (const std::exception& e) {
    // Whatever else failed (a key the store refuses, a damaged container).
    return internal_error(e);
  }
}

http::Response CloudService::select_endpoint(const std::string& key, const http::Request& req,
                                             const std::string& body) {
  ReaderPair pair;
  std::optional<s3::Validators> validators;
  try {
    // The store's one account first: an object a GET refuses is refused here.
    pair = query_reader(key, &validators);
  } catch (const StoreBusy&) {
    return busy();
  } catch (const DamagedObject& e) {
    return internal_error(e);
  }
  // Held to the conditions its GET would be, by the same function.
  if (validators)
    if (auto answered = s3::read_condition_reply(req.method, s3::header_map(req.headers), *validators))
      return std::move(*answered);
  if (!pair.reader) return json_error(409, "object is not a queryable QV-5");
  const QV5Reader& reader = *pair.reader;
  const std::vector<std::string>& names = pair.names;

  // Numbers keep their texts: a bound's digits are read from them.
  std::optional<JsonRequest> parsed;
  try {
    parsed.emplace(body);
  } catch (const DuplicateMember& e) {
    return json_error(400, std::string("bad request: ") + e.what());
  } catch (const ValueError&) {
    return s3::s3_error(400, "MalformedJSON", "select body");
  }

  // A name resolves as on every road (its letters' case aside, a name held
  // twice its first column); a name wins over a position written as digits.
  const auto resolve = [&](const std::string& ref) -> int64_t {
    if (const std::optional<int64_t> at = qv5::detail::answering_position(names, ref)) return *at;
    int64_t pos = 0;
    try {
      pos = reader.resolve(ColumnRef(ref));
    } catch (const UnknownColumn& e) {
      throw BadRequest{e.plain()};
    } catch (const KeyError& e) {
      throw BadRequest{py_repr_str(e.key())};
    } catch (const Error&) {
      throw BadRequest{"column reference " + py_repr_str(ref) + " is neither a name nor a position"};
    }
    if (pos < 0) throw BadRequest{"column position " + py_repr_str(ref) + " is negative"};
    return pos;
  };

  PredicateMap where;
  std::optional<std::vector<int64_t>> proj;
  int64_t limit = 0;
  try {
    SelectRequest request = read_select_request(*parsed, [&](const ColumnRef& ref, ColumnPlace) -> int64_t {
      if (const auto* text = std::get_if<std::string>(&ref)) return resolve(*text);
      const int64_t pos = std::get<int64_t>(ref);
      if (pos < 0) throw BadRequest{"column position " + std::to_string(pos) + " is negative"};
      return pos;
    });
    where = std::move(request.where);
    proj = std::move(request.select);
    limit = std::min(request.limit.value_or(1000), std::max<int64_t>(limits.max_rows, 0));
  } catch (const BadRequest& e) {
    return json_error(400, "bad request: " + e.what);
  } catch (const RequestRefused& e) {
    return json_error(400, std::string("bad request: ") + e.what());
  }

  try {
    qv5::detail::check_columns(where, proj, reader.meta());
  } catch (const Error& e) {
    return json_error(400, std::string("query error: ") + e.what());
  }
  QueryResult result;
  try {
    // Only the rows returned are built; "matched" still counts every match.
    result = reader.scan(where, proj, static_cast<uint64_t>(limit));
  } catch (const RequestRefused& e) {
    // A bound the column's values refuse (no date on a column of dates),
    // which only the scan sees.
    return json_error(400, std::string("query error: ") + e.what());
  } catch (const Error& e) {
    // The request was checked whole: a scan that fails otherwise says the
    // object is damaged.
    return internal_error(e);
  }

  std::vector<int64_t> positions;
  if (proj)
    positions = *proj;
  else
    for (uint64_t i = 0; i < reader.meta().ncols; ++i) positions.push_back(static_cast<int64_t>(i));
  // Each column labelled by the name it answers to, as /sql labels it.
  const std::vector<Bytes> answering = qv5::detail::answering_names(names);
  Json columns = Json::array();
  for (int64_t p : positions) {
    if (p < static_cast<int64_t>(answering.size()))
      columns.push_back(qv5::detail::cell_text(answering[static_cast<size_t>(p)]));
    else
      columns.push_back("c" + std::to_string(p));
  }
  Json rows = Json::array();
  for (const Row& row : result.rows) {
    if (static_cast<int64_t>(rows.size()) >= limit) break;
    Json cells = Json::array();
    for (const Bytes& cell : row) cells.push_back(qv5::detail::cell_text(s3::csv_cell(cell)));
    rows.push_back(std::move(cells));
  }
  const Value* matched = result.stats.find("matched");
  const int64_t nmatched = matched && matched->is<int64_t>() ? matched->as<int64_t>() : 0;
  Json out = Json::object();
  out["columns"] = std::move(columns);
  const size_t row_count = rows.size();
  out["rows"] = std::move(rows);
  out["row_count"] = row_count;
  out["truncated"] = nmatched > limit;
  out["stats"] = qv5::detail::stats_json(result.stats);
  // Lines kept verbatim are never searched: the answer says so.
  if (auto note = qv5::detail::not_searched_note(result.stats)) out["not_searched"] = *note;
  return json_reply(200, out);
}

}  // namespace qv5::cloud
