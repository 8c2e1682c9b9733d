/*
 * Builds the message texts of the error classes and maps errno values to the names that kind()
 * reports. The operating-system, URL, HTTP, S3 and timeout errors all end in one of two OSError
 * constructors, one that formats errno and path and one that takes a finished text. The throw
 * helpers at the end use the first.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/value.hpp"

namespace qv5 {

std::string Error::describe() const {
  std::string msg = what();
  if (msg.empty()) return kind();
  return std::string(kind()) + ": " + msg;
}

// The base class gets the quoted form as its text, while key() returns the key as it was given.
KeyError::KeyError(const std::string& key) : LookupError(py_repr_str(key)), key_(key) {}

namespace {
std::string os_message(int err, const std::string& path) {
  std::string msg = "[Errno ";
  msg.append(std::to_string(err));
  msg.append("] ");
  msg.append(std::strerror(err));
  msg.append(": ");
  msg.append(py_repr_str(path));
  return msg;
}
}  // namespace

OSError::OSError(int err, const std::string& path)
    : Error(os_message(err, path)), err_(err), path_(path) {}

// The unnamed bool only selects this overload, since the other one also takes an int and a string.
// path() stays empty.
OSError::OSError(int err, const std::string& message, bool)
    : Error(message), err_(err) {}

// Classes that override kind() bypass this table. An err_ of 0, or a value not listed, gives the
// plain "OSError".
const char* OSError::kind() const noexcept {
  switch (err_) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ETIMEDOUT: return "TimeoutError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    default: return "OSError";
  }
}

URLError::URLError(const std::string& reason, Reached reached)
    : URLError(reason, "<urlopen error " + reason + ">", reached) {}

// No errno is known for these failures, so err() returns 0. reason() keeps the bare reason,
// without the wrapping that what() may carry.
URLError::URLError(const std::string& reason, const std::string& message, Reached reached)
    : OSError(0, message, true), reason_(reason), reached_(reached) {}

namespace {

// "Code: message", "Code", or nothing.
std::string server_words(const std::string& code, const std::string& message) {
  // A message that comes without a code is dropped, and the HTTPError constructor likewise stores
  // no message in that case.
  if (code.empty()) return "";
  return message.empty() ? code : code + ": " + message;
}

}  // namespace

// The text of an HTTP error is the status line, not the urlopen form, and
// then what the server said of it.
HTTPError::HTTPError(long code, const std::string& reason, std::string server_code, std::string server_message)
    : URLError(reason,
               "HTTP Error " + std::to_string(code) + ": " + reason +
                   (server_code.empty() ? "" : " (" + server_words(server_code, server_message) + ")"),
               Reached::answered),
      code_(code),
      server_code_(std::move(server_code)),
      server_message_(server_code_.empty() ? std::string() : std::move(server_message)) {}

S3Error::S3Error(long status, std::string code, std::string s3_message, const std::string& text)
    : OSError(0, text, true), status_(status), code_(std::move(code)), s3_message_(std::move(s3_message)) {}

// Passing ETIMEDOUT lets callers that check err() recognise the timeout too.
TimeoutError::TimeoutError(const std::string& message) : OSError(ETIMEDOUT, message, true) {}

// errno is read at this point, so a caller must not run anything that could change it between the
// failed operation and this call.
void throw_os_error(const std::string& path) { throw_os_error(errno, path); }
void throw_os_error(int err, const std::string& path) { throw OSError(err, path); }

}  // namespace qv5
