// Arrow's status codes as this system's error kinds, for the interop
// libraries: a failed arrow::Status or arrow::Result becomes the matching
// Error carrying Arrow's own message (OutOfMemory becomes std::bad_alloc).
#pragma once

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/util/io_util.h>

#include "core/errors.hpp"

namespace qv5::arrow_status {

[[noreturn]] inline void raise(const arrow::Status& st) {
  const std::string msg = st.message();
  switch (st.code()) {
    case arrow::StatusCode::OutOfMemory:
      throw std::bad_alloc();
    case arrow::StatusCode::IOError: {
      // The system's own failures carry their errno. Without one, the
      // error is a reader's refusal of the bytes it read (a page header
      // that does not parse, compressed data that does not inflate, a
      // stream cut short): the input is bad, not the machine.
      const int err = arrow::internal::ErrnoFromStatus(st);
      if (err == 0) throw ValueError(msg);
      throw OSError(err, msg, true);
    }
    case arrow::StatusCode::KeyError:
      throw LookupError(msg);
    case arrow::StatusCode::TypeError:
      throw TypeError(msg);
    case arrow::StatusCode::IndexError:
      throw IndexError(msg);
    case arrow::StatusCode::NotImplemented:
      throw NotImplementedError(msg);
    case arrow::StatusCode::CapacityError:
      throw OverflowError(msg);
    default:
      throw ValueError(msg);
  }
}

inline void check(const arrow::Status& st) {
  if (!st.ok()) raise(st);
}

template <typename T>
T take(arrow::Result<T>&& r) {
  if (!r.ok()) raise(r.status());
  return std::move(r).ValueUnsafe();
}

}  // namespace qv5::arrow_status
