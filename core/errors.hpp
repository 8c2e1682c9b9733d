// The error kinds of the system.
//
// Libraries throw; only program entry points turn errors into exit statuses and
// only services turn them into HTTP statuses. Each kind reports its display name
// through kind(), which messages print in front of the text ("QV5Error: ...").
//
//   Error
//   +-- ValueError
//   |   +-- QV5Error            malformed or untrusted input
//   |   |   +-- InvalidFile     a file its program cannot read, as a sentence
//   |   +-- UnicodeDecodeError, UnicodeEncodeError
//   +-- LookupError
//   |   +-- KeyError            what() is the quoted repr of the key
//   |   +-- IndexError
//   +-- RuntimeError            an operation that fits no narrower kind (a
//   |                           document without a text layer, a child that
//   |                           produced nothing, a check that did not hold)
//   +-- TypeError, OverflowError, ZeroDivisionError, AssertionError,
//   |   NotImplementedError, EOFError, LZMAError, StructError
//   +-- OSError                 errno and path; kind() names the errno class
//   |   +-- SameFileError       an output that is one of the inputs
//   |   +-- URLError, HTTPError
//   |   +-- S3Error             an S3 store's error answer (status, Code, Message)
//   |   +-- TimeoutError        an operation that ran past its time limit
//   +-- NotQueryable            deliberately not a ValueError
//   +-- SqlError                a statement outside the SQL subset
//   +-- RequestRefused          a request refused as given, as a sentence
//   +-- RangeNotSatisfiable     a well-formed byte range outside its entity
//
// ExitRequest is not an Error and not a std::exception: generic handlers let it
// pass, and `main` turns it into the process exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qv5 {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  virtual const char* kind() const noexcept { return "Error"; }
  // "Kind: message", or just "Kind" when the message is empty.
  std::string describe() const;
};

#define QV5_ERROR_KIND(Name, Base)                                  \
  class Name : public Base {                                        \
   public:                                                          \
    explicit Name(const std::string& msg = "") : Base(msg) {}       \
    const char* kind() const noexcept override { return #Name; }    \
  };

QV5_ERROR_KIND(ValueError, Error)
QV5_ERROR_KIND(QV5Error, ValueError)
QV5_ERROR_KIND(UnicodeDecodeError, ValueError)
QV5_ERROR_KIND(UnicodeEncodeError, ValueError)
QV5_ERROR_KIND(LookupError, Error)
QV5_ERROR_KIND(IndexError, LookupError)
QV5_ERROR_KIND(TypeError, Error)
// A failure of an operation that fits no narrower kind (a document without a
// text layer, a child process that produced no output, a verification that
// did not hold).
QV5_ERROR_KIND(RuntimeError, Error)
QV5_ERROR_KIND(OverflowError, Error)
QV5_ERROR_KIND(ZeroDivisionError, Error)
QV5_ERROR_KIND(AssertionError, Error)
QV5_ERROR_KIND(NotImplementedError, Error)
QV5_ERROR_KIND(EOFError, Error)
QV5_ERROR_KIND(LZMAError, Error)
QV5_ERROR_KIND(NotQueryable, Error)
// A fixed-width field that cannot be packed or unpacked (a short buffer, a
// value outside the field's range).
QV5_ERROR_KIND(StructError, Error)
// A setting from the environment that cannot be used. Not a ValueError, so it
// is never taken for bad input (a damaged file).
QV5_ERROR_KIND(SettingError, Error)
// A statement outside the SQL subset: the text says where and what the subset
// accepts. Not a ValueError, so no caller takes it for a bad file.
QV5_ERROR_KIND(SqlError, Error)
// A byte range that is well formed but selects nothing of its entity (HTTP
// 416). Not a ValueError: callers answer a malformed range (400) and this one
// apart. It carries no message.
QV5_ERROR_KIND(RangeNotSatisfiable, Error)
// A request a program refuses as given (a malformed filter, a column that is
// not there, a negative limit); its text is a whole sentence. Program entry
// points end with status 2 and "error: <text>", no kind in front.
QV5_ERROR_KIND(RequestRefused, Error)
#undef QV5_ERROR_KIND

// A file that cannot be read as the kind of file its program takes (damaged,
// cut short or of another kind); its text is a whole sentence naming the
// file. Program entry points end with status 2 and "error: <text>". A
// QV5Error, so callers that take bad input as a ValueError still do.
class InvalidFile : public QV5Error {
 public:
  using QV5Error::QV5Error;
};

// Bytes that do not decode as the text they should be. what() keeps the
// codec's own text ("'utf-8' codec can't decode byte 0xff in position 0:
// invalid start byte"), which the formats that name an error's kind print;
// sentence() is what a user reads instead.
class TextDecodeError : public UnicodeDecodeError {
 public:
  TextDecodeError(const std::string& message, std::string sentence)
      : UnicodeDecodeError(message), sentence_(std::move(sentence)) {}
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }
  const std::string& sentence() const { return sentence_; }

 private:
  std::string sentence_;
};

// An index a request gave that is past what there is (a frame number past
// the last frame, a command-line word that is missing). An IndexError with
// the text indexing past a list's end gives, so every caller that takes it
// as one still does; sentence() is what a user reads instead.
class IndexRefused : public IndexError {
 public:
  explicit IndexRefused(std::string sentence)
      : IndexError("list index out of range"), sentence_(std::move(sentence)) {}
  const char* kind() const noexcept override { return "IndexError"; }
  const std::string& sentence() const { return sentence_; }

 private:
  std::string sentence_;
};

// A failed lookup by key. Its text is the repr of the key: KeyError('blocks')
// prints as 'blocks'.
class KeyError : public LookupError {
 public:
  explicit KeyError(const std::string& key);
  const char* kind() const noexcept override { return "KeyError"; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// An operating-system failure on a path. what() reads
// "[Errno 2] No such file or directory: 'path'"; kind() names the class the
// errno belongs to (FileNotFoundError, PermissionError, ...).
class OSError : public Error {
 public:
  OSError(int err, const std::string& path);
  // An OS error with a free-form message and no path.
  OSError(int err, const std::string& message, bool /*free_form*/);
  const char* kind() const noexcept override;
  int err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  int err_;
  std::string path_;
};

// An output that is the same file as one of the inputs: writing it would
// destroy the input. Programs end with status 2 on it.
class SameFileError : public OSError {
 public:
  explicit SameFileError(const std::string& message) : OSError(0, message, true) {}
  const char* kind() const noexcept override { return "SameFileError"; }
};

// A failed HTTP exchange (connection, protocol or timeout): "<urlopen error ...>".
class URLError : public OSError {
 public:
  // Whether the server was reached and sent something back.
  enum class Reached { no, answered };
  explicit URLError(const std::string& reason, Reached reached = Reached::no);
  const char* kind() const noexcept override { return "URLError"; }
  const std::string& reason() const { return reason_; }
  // True when the server took the request and answered with what cannot be
  // used (a reply past the size allowed, no reply at all on an open
  // connection, a malformed one): it was reached, so a message must not say
  // it could not be.
  bool answered() const { return reached_ == Reached::answered; }

 protected:
  URLError(const std::string& reason, const std::string& message, Reached reached);

 private:
  std::string reason_;
  Reached reached_;
};

// An HTTP reply with an error status: "HTTP Error 404: Not Found". When
// the reply's body was an error document (S3's <Error>), its code and
// message come along, and the text ends with them: "HTTP Error 403:
// Forbidden (AccessDenied: Request has expired)".
class HTTPError : public URLError {
 public:
  HTTPError(long code, const std::string& reason, std::string server_code = {}, std::string server_message = {});
  const char* kind() const noexcept override { return "HTTPError"; }
  long code() const { return code_; }
  // What the server said of the refusal, as shown to a person; empty when
  // its body was no error document.
  const std::string& server_code() const { return server_code_; }
  const std::string& server_message() const { return server_message_; }

 private:
  long code_;
  std::string server_code_, server_message_;
};

// A server whose answer breaks what was asked of it: other bytes than the
// range asked for, a status or a content coding the request did not allow,
// a body cut short, an object that changed between two reads of one
// request, or a transfer slower than the reader's deadline. reason() is a
// whole sentence that names the server ("the server at URL ignored the
// Range header"), shown as it is. Services answer it 502, or 504 for a
// deadline.
class ServerFault : public URLError {
 public:
  enum class Fault { answer, changed, deadline };
  ServerFault(Fault fault, const std::string& sentence, Reached reached = Reached::answered)
      : URLError(sentence, reached), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

// A request that an S3 store answered with an error: the HTTP status and the
// store's error Code and Message. what() reads
// "<Operation> <bucket>/<key>: <status> <Code>: <Message>" (without ": <Message>"
// when the store sent none).
class S3Error : public OSError {
 public:
  S3Error(long status, std::string code, std::string s3_message, const std::string& text);
  const char* kind() const noexcept override { return "S3Error"; }
  long status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& s3_message() const { return s3_message_; }

 private:
  long status_;
  std::string code_;
  std::string s3_message_;
};

// An operation that did not finish within its time limit (a child process
// that was killed at its deadline).
class TimeoutError : public OSError {
 public:
  explicit TimeoutError(const std::string& message);
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// Throws OSError for errno and path.
[[noreturn]] void throw_os_error(const std::string& path);
[[noreturn]] void throw_os_error(int err, const std::string& path);

// The request to end the process with `status` (sys.exit).
struct ExitRequest {
  int status;
};

}  // namespace qv5
