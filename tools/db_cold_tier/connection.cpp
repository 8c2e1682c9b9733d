/*
 * Turns a DSN into an open connection and converts cell values between their database, text and
 * JSON forms. connect picks the database by the DSN's prefix: PostgreSQL and MySQL clients come
 * from plug-in libraries loaded at first use, and any other text is taken as an SQLite path. DSN
 * parameters that repeat or contradict each other are refused before the client's open function
 * runs, so that no connection is made with a setting the user did not clearly choose. json_form
 * and from_json are a pair and must change together, since one reads back what the other wrote.
 * Dialect and number_placeholders settle how a statement quotes names and marks its parameters.
 */
#include "tools/db_cold_tier/connection.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <cstring>
#include <set>

#include "core/dynlib.hpp"
#include "core/escape.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"

namespace qv5::db_cold_tier {

// The overload for each held type decides the text. Null and an empty string both become "", so a
// caller that must tell them apart has to look at the value itself. Bytes take PostgreSQL's hex
// form: the two bytes 0x01 0x23 give \x0123.
std::string text_form(const DbValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const BigInt& i) const { return i.str(); }
    std::string operator()(double d) const { return float_repr(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DbBytes& b) const { return "\\x" + hex_encode(b.data); }
    std::string operator()(const DbTyped& t) const { return t.text; }
  };
  return std::visit(Visitor{}, v);
}

// Checks the bytes before they become a text value, so text that is not UTF-8 stops here with the
// column's name in the error rather than reaching code that expects valid text.
DbValue text_cell(std::string text, const std::string& column) {
  if (!utf8_valid(text)) throw UnicodeDecodeError("column " + py_repr_str(column) + " holds text that is not UTF-8");
  return db_text(std::move(text));
}

// Numbers stay JSON numbers as far as 64 bits hold them. Booleans, bytes and typed values go
// through text_form, so from_json gives them back as text: true is written as the string "true",
// not as a JSON boolean.
Json json_form(const DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d)) return *d;
    // JSON has no number for these: the words NaN and Infinity are no JSON,
    // and a line holding them stops every reader of the ledger. As a text
    // they would come back as text (and compare as text with the column).
    Json tagged = Json::object();
    // The NaN test must come first: NaN compares false with everything, so the sign test alone
    // would label it "-Infinity".
    tagged[NON_FINITE_KEY] = std::isnan(*d) ? "NaN" : *d > 0 ? "Infinity" : "-Infinity";
    return tagged;
  }
  if (const auto* b = std::get_if<BigInt>(&v)) {
    // Smallest form first: 9223372036854775808 (2^63) misses int64 but fits the unsigned branch,
    // while 18446744073709551616 (2^64) and anything below the int64 minimum fall through to the
    // digits. Those digits are a JSON string, which from_json returns as text, not as a BigInt.
    if (auto small = b->to_int64()) return *small;
    if (auto wide = b->to_i128(); wide && *wide > 0 && *wide <= i128(UINT64_MAX)) return static_cast<uint64_t>(*wide);
    // Beyond what JSON readers hold: kept as its digits, which every server
    // compares with a numeric column as a number.
    return b->str();
  }
  return text_form(v);
}

// The reverse of json_form for a ledger value. Arrays and objects that are not the non-finite tag
// have no database form and come back as the text of their JSON.
DbValue from_json(const Json& j) {
  if (j.is_null()) return DbValue();
  // The size test keeps an object that merely contains the key among others from being read as a
  // number. A word other than the three below falls through to the JSON text at the end.
  if (j.is_object() && j.size() == 1 && j.contains(NON_FINITE_KEY) && j[NON_FINITE_KEY].is_string()) {
    const std::string& word = j[NON_FINITE_KEY].get_ref<const std::string&>();
    if (word == "NaN") return db_real(std::numeric_limits<double>::quiet_NaN());
    if (word == "Infinity") return db_real(std::numeric_limits<double>::infinity());
    if (word == "-Infinity") return db_real(-std::numeric_limits<double>::infinity());
  }
  // is_number_integer is true for unsigned numbers too, so they are kept out here; read as int64,
  // a value above INT64_MAX would wrap to a negative one.
  if (j.is_number_integer() && !j.is_number_unsigned()) return db_int(j.get<int64_t>());
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    // An unsigned JSON number that fits becomes an ordinary integer, so 5 is the same value
    // whether JSON held it signed or unsigned. Only 2^63 and up become a BigInt.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return db_int(static_cast<int64_t>(u));
    return DbValue(std::in_place_type<BigInt>, BigInt::from_u128(u));
  }
  if (j.is_number_float()) return db_real(j.get<double>());
  if (j.is_string()) return db_text(j.get<std::string>());
  if (j.is_boolean()) return DbValue(std::in_place_type<bool>, j.get<bool>());
  return db_text(json_dumps(j));
}

// Both "format" and "pyformat" lead to the positional %s; every other style, named ones included,
// gets "?".
Dialect::Dialect(const std::string& paramstyle, std::string quote)
    : ph_(paramstyle == "format" || paramstyle == "pyformat" ? "%s" : "?"), q_(std::move(quote)) {}

// A name that holds the quote character is refused, not escaped by doubling, so the text between
// the quotes is the name exactly as given. A NUL is refused because C client interfaces would end
// the statement there.
std::string Dialect::ident(const std::string& name) const {
  // Every string contains the empty string, so without the emptiness test a dialect with no quote
  // character would refuse every name.
  const bool has_quote = !q_.empty() && name.find(q_) != std::string::npos;
  if (has_quote || name.find('\0') != std::string::npos)
    throw ValueError("invalid identifier: " + py_repr_str(name));
  return q_ + name + q_;
}

Dialect dialect_for(const Connection& conn) {
  const std::string driver = conn.driver_name();
  // A connection that states no parameter style is treated as qmark, which gives "?".
  const std::string style = conn.paramstyle().value_or("qmark");
  const bool mysql =
      driver == MYSQL_DRIVER || driver == MYSQL_FALLBACK_DRIVER || driver == MYSQL_EXTERNAL_DRIVER;
  return Dialect(style, mysql ? "`" : "\"");
}

namespace {

// The query of a MySQL DSN into `p`: each parameter honoured or refused.
void read_mysql_parameters(std::string_view query, MysqlParams& p) {
  static const char* const known = "ssl-mode, ssl-ca, ssl-capath, ssl-cert and ssl-key";
  std::set<std::string> seen;
  size_t start = 0;
  // The bound is <= so that an empty query still makes one pass, over one empty item that is
  // skipped. After the last item start is size + 1, which ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    // The name is decoded before it is compared, so a percent-encoded spelling counts as the same
    // parameter in the checks for unknown and repeated names. An item without "=" is all name, and
    // its empty value is refused below.
    const std::string name = percent_decode(item.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    // Points at the field this parameter fills. It stays null for ssl-mode, which needs its own
    // check, and for an unknown name, which is refused next.
    std::optional<std::string>* file = name == "ssl-ca"       ? &p.ssl_ca
                                       : name == "ssl-capath" ? &p.ssl_capath
                                       : name == "ssl-cert"   ? &p.ssl_cert
                                       : name == "ssl-key"    ? &p.ssl_key
                                                              : nullptr;
    if (!file && name != "ssl-mode")
      throw RequestRefused("the DSN's parameter " + py_repr_str(name) + " is not one a mysql:// DSN takes here (it "
                           "takes " + known + "); nothing done");
    if (!seen.insert(name).second)
      throw RequestRefused("the DSN gives its parameter " + py_repr_str(name) + " twice; nothing done");
    if (value.empty())
      throw RequestRefused("the DSN's parameter " + py_repr_str(name) + " has no value; nothing done");
    if (file) {
      *file = value;
      continue;
    }
    std::string mode = value;
    // The mode is matched without regard to case: verify_ca is stored as VERIFY_CA, the spelling
    // mysql_tls compares with. The error message shows the value as the user wrote it.
    for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> modes{"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
    if (!modes.count(mode))
      throw RequestRefused("the DSN's ssl-mode " + py_repr_str(value) +
                           " is none of DISABLED, PREFERRED, REQUIRED, VERIFY_CA and VERIFY_IDENTITY; nothing done");
    p.ssl_mode = mode;
  }
  // Tested after the loop, so the contradiction is found in whichever order the parameters stand.
  if (p.ssl_mode == "DISABLED" && (p.ssl_ca || p.ssl_capath || p.ssl_cert || p.ssl_key))
    throw RequestRefused("the DSN's ssl-mode DISABLED turns off the TLS its other ssl- parameters set up; nothing "
                         "done");
}

// libpq reads a parameter its URI's query gives twice as the last value
// given: `?sslmode=require&sslmode=disable` would connect in the clear.
// Refused by name, as a mysql:// DSN's is (`ssl=true` is libpq's other
// spelling of sslmode=require). The query starts at the first "?" after
// the user and password, where libpq starts it.
void refuse_repeated_pg_parameters(std::string_view dsn) {
  // Needs a DSN that contains "://", which connect has established by its prefix test.
  std::string_view rest = dsn.substr(dsn.find("://") + 3);
  const size_t slash = rest.find('/'), at = rest.find('@');
  // An "@" counts as the end of the user and password only when it stands before the first "/"; a
  // later one belongs to the path or the query and must not move the place where the query is
  // looked for.
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) rest.remove_prefix(at + 1);
  const size_t query_at = rest.find('?');
  if (query_at == std::string_view::npos) return;
  const std::string_view query = rest.substr(query_at + 1);
  std::set<std::string> seen;
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    // libpq refuses an item without a value itself.
    if (eq == std::string_view::npos) continue;
    std::string name = percent_decode(item.substr(0, eq));
    // Folding the two spellings into one name makes ?ssl=true&sslmode=disable a repeat, which is
    // refused. Other values of ssl keep their own name.
    if (name == "ssl" && percent_decode(item.substr(eq + 1)) == "true") name = "sslmode";
    if (!seen.insert(name).second)
      throw RequestRefused("the DSN gives its parameter " + py_repr_str(name) + " twice; nothing done");
  }
}

}  // namespace

// An explicit ssl-mode wins over what the other parameters imply. Without one, a CA file or folder
// asks for verification, since it has no other use, and a client certificate or key asks at least
// for TLS. DISABLED and a DSN without TLS parameters give the same result here; p.ssl_mode still
// tells them apart.
MysqlTls mysql_tls(const MysqlParams& p) {
  if (p.ssl_mode == "VERIFY_CA" || p.ssl_mode == "VERIFY_IDENTITY") return MysqlTls::verified;
  if (p.ssl_mode == "REQUIRED") return MysqlTls::required;
  if (p.ssl_mode == "PREFERRED") return MysqlTls::preferred;
  if (p.ssl_mode == "DISABLED") return MysqlTls::as_configured;
  if (p.ssl_ca || p.ssl_capath) return MysqlTls::verified;
  if (p.ssl_cert || p.ssl_key) return MysqlTls::required;
  return MysqlTls::as_configured;
}

// Cuts the DSN from the outside in: query first, then path, then user and password, then host and
// port. A part that is absent, and an empty host or port, leaves the default of MysqlParams in
// place.
MysqlParams split_mysql_dsn(const std::string& dsn) {
  MysqlParams p;
  std::string_view rest(dsn);
  const size_t scheme_end = rest.find("://");
  rest = scheme_end == std::string_view::npos ? std::string_view() : rest.substr(scheme_end + 3);
  // A "?" or "#" with an "@" after it stands in the user or the password
  // (which must write them %3F and %23): said without showing any of it.
  const size_t cut = rest.find_first_of("?#");
  // Must run before the query is cut off: a raw "?" in a password would otherwise end the address
  // early, and part of the password would be read as parameter names and quoted in an error.
  if (cut != std::string_view::npos && rest.find('@', cut) != std::string_view::npos)
    throw RequestRefused("the user or password of a mysql:// DSN holds a '?' or '#', which must be written %3F and "
                         "%23; nothing done");
  if (rest.find('#') != std::string_view::npos)
    throw RequestRefused("a mysql:// DSN takes no '#' part, which no database reads (a '#' in a password is written "
                         "%23); nothing done");
  const size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    read_mysql_parameters(rest.substr(query_at + 1), p);
    rest = rest.substr(0, query_at);
  }
  const size_t path_at = rest.find('/');
  const std::string_view authority = rest.substr(0, path_at);
  if (path_at != std::string_view::npos) {
    std::string_view path = rest.substr(path_at);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The database name is taken as written, without percent-decoding, unlike the user and
    // password.
    p.database = std::string(path);
  }
  std::string_view hostport = authority;
  // The last "@" ends the user and password and the first ":" divides them, so a password may hold
  // both raw: u:a:b@c@host gives user u, password a:b@c and host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    p.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view host = hostport, port;
  // Brackets keep an IPv6 address's colons apart from the port's: [::1]:3307 gives host ::1 and
  // port 3307. Without brackets the last colon is taken as the start of the port.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) throw ValueError("invalid IPv6 host in DSN");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("invalid port in DSN");
      port = after.substr(1);
    }
  } else {
    const size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
  }
  if (!host.empty()) p.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Checking against 6553 before multiplying keeps the value at 65539 or less, so a long run
      // of digits cannot overflow. The few values from 65536 to 65539 are caught after the loop.
      if (c < '0' || c > '9' || value > 6553) throw ValueError("invalid port in DSN");
      value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) throw ValueError("invalid port in DSN");
    // Port 0 is treated like no port, and the default stays.
    if (value != 0) p.port = value;
  }
  return p;
}

std::string sqlite_path_of(const std::string& dsn) {
  std::string path = dsn;
  const size_t at = path.find("sqlite://");
  if (at != std::string::npos) path.erase(at, std::strlen("sqlite://"));
  return path;
}

// Rewrites %s marks into PostgreSQL's $1, $2 and so on, numbered in the order they stand, so
// parameters must be bound in that order. Text in double quotes is left alone: "a%s" < %s becomes
// "a%s" < $1. Single quotes are not tracked, so a string literal must not contain %s.
std::string number_placeholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  bool in_ident = false;
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '"') in_ident = !in_ident;  // a doubled quote closes and reopens
    if (!in_ident && c == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out += "$" + std::to_string(++n);
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// The plug-in's entry point, loaded once; ImportError with the loader's
// reason when the library or its symbol is missing.
void* plugin_entry(const char* library, const char* symbol) {
  // Receives the loader's reason, which is the only clue to whether the library or its symbol was
  // not found.
  std::string why;
  void* fn = load_library_symbol(library, symbol, why);
  if (!fn) throw ModuleUnavailable("cannot load the database client lib" + std::string(library) + ".so: " + why);
  return fn;
}

// The client's message with the DSN's password (as written and decoded)
// blanked out: libpq quotes a malformed piece of the URI back, which may be
// the password.
std::string without_password(std::string message, const std::string& dsn) {
  const size_t start = dsn.find("://");
  if (start == std::string::npos) return message;
  std::string_view rest = std::string_view(dsn).substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return message;
  const std::string_view userinfo = rest.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return message;
  const std::string raw(userinfo.substr(colon + 1));
  // Both spellings are searched for because a message may quote the DSN as written or the password
  // after decoding.
  for (const std::string& secret : {raw, percent_decode(raw)}) {
    if (secret.empty()) continue;
    for (size_t pos; (pos = message.find(secret)) != std::string::npos;) message.replace(pos, secret.size(), "***");
  }
  return message;
}

}  // namespace

// The caller owns the returned connection. busy_timeout_ms is used for SQLite alone.
std::unique_ptr<Connection> connect(const std::string& dsn, int64_t busy_timeout_ms) {
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    refuse_repeated_pg_parameters(dsn);
    // The static keeps the entry point for later calls. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static const auto open = reinterpret_cast<PgOpenFn>(plugin_entry(PG_PLUGIN, PG_OPEN_SYMBOL));
    std::string error;
    bool refused = false;
    std::unique_ptr<Connection> conn(open(dsn.c_str(), &error, &refused));
    // A null connection has two meanings: with refused set, the DSN itself could not be read and
    // the request is at fault; otherwise connecting failed, which is a database error.
    if (!conn && refused) throw RequestRefused("the DSN is not one libpq reads: " + without_password(error, dsn) +
                                               "; nothing done");
    if (!conn) throw DatabaseError(without_password(error, dsn));
    return conn;
  }
  if (dsn.rfind("mysql://", 0) == 0) {
    // Only a primary client that cannot be loaded would switch to the
    // fallback, and there is none to switch to: the loader's reason is the
    // error.
    static const auto open = reinterpret_cast<MysqlOpenFn>(plugin_entry(MYSQL_PLUGIN, MYSQL_OPEN_SYMBOL));
    // Parsed after the plug-in is loaded, so with the client library absent that error is reported
    // even for a malformed DSN.
    const MysqlParams params = split_mysql_dsn(dsn);
    std::string error;
    std::unique_ptr<Connection> conn(open(&params, &error));
    if (!conn) throw DatabaseError(without_password(error, dsn));
    return conn;
  }
  // A DSN names a database that exists: a mistyped one would otherwise
  // become a new, empty database file.
  return open_sqlite(sqlite_path_of(dsn), busy_timeout_ms, false);
}

}  // namespace qv5::db_cold_tier
