// The database tier's readers of what a person types: a cut-off read as a
// value of each kind of watermark column, and a MySQL DSN with its
// parameters. The first byte picks the column kind; the rest is the text.
// Properties: a refusal is a RequestRefused or ValueError, never another
// failure; a taken date, time or timestamp comes back in its canonical form.
#include <cstdlib>
#include <exception>
#include <string>

#include "core/errors.hpp"
#include "fuzz/support.hpp"
#include "tools/db_cold_tier/connection.hpp"
#include "tools/db_cold_tier/cutoff.hpp"

namespace {

using namespace qv5::db_cold_tier;

ColumnType column_of(uint8_t pick) {
  switch (pick % 10) {
    case 0: return integer_type("bigint", 64);
    case 1: return integer_type("int unsigned", 32, true);
    case 2: {
      ColumnType t;
      t.kind = CutoffKind::real;
      t.single = pick & 0x10;
      t.whole_as_integer = pick & 0x20;
      return t;
    }
    case 3: {
      ColumnType t;
      t.kind = CutoffKind::decimal;
      t.int_digits = (pick & 0x10) ? 4 : -1;
      return t;
    }
    case 4: {
      ColumnType t;
      t.kind = CutoffKind::date;
      return t;
    }
    case 5: {
      ColumnType t;
      t.kind = CutoffKind::time;
      t.zone = pick & 0x10;
      return t;
    }
    case 6:
    case 7: {
      ColumnType t;
      t.kind = CutoffKind::timestamp;
      t.zone = pick % 10 == 7;
      return t;
    }
    default: {
      ColumnType t;
      t.kind = CutoffKind::text;
      return t;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(qv5::fuzz::input(data + 1, size - 1));
  const ColumnType type = column_of(data[0]);
  try {
    const DbValue v = read_cutoff(db_text(text), "t.c", type);
    if (const auto* typed = std::get_if<DbTyped>(&v); typed && typed->type != DbTyped::Type::decimal) {
      // Canonical: reading it again gives it back unchanged.
      const DbValue again = read_cutoff(db_text(typed->text), "t.c", type);
      if (!(again == v)) std::abort();
    }
  } catch (const qv5::RequestRefused&) {
  }
  try {
    (void)split_mysql_dsn("mysql://" + text);
  } catch (const qv5::RequestRefused&) {
  } catch (const qv5::ValueError&) {
  }
  return 0;
}
