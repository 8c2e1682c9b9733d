#include "core/program.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/input_file.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/settings.hpp"

namespace qv5 {

namespace {

// What happened to a path, in the words a user of the shell knows.
std::string os_words(int err) {
  switch (err) {
    case ENOENT: return "no such file";
    case EISDIR: return "is a folder";
    case ENOTDIR: return "not a folder (or a part of the path is not one)";
    case EACCES:
    case EPERM: return "permission denied";
    case ENXIO:
    case ENODEV:
    case ESPIPE: return "not a regular file";
    case ELOOP: return "too many symbolic links";
    case ENAMETOOLONG: return "the name is too long";
    case EEXIST: return "already exists";
    case ENOSPC: return "no space left on the device";
    case EROFS: return "on a read-only file system";
    case EBUSY: return "busy (a mount point, or held by the system)";
    case ETXTBSY: return "a program being run (text file busy)";
    default: break;
  }
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// An operating-system error named by what happened to the path.
std::string os_sentence(const OSError& e) {
  const std::string& path = e.path();
  if (path.empty()) return e.what();  // already a sentence of its own
  return path + ": " + os_words(e.err());
}

// Errnos that say the path the user gave cannot be used as asked, as
// against the machine failing (a full disk, no descriptors left). A path
// that is a mount point (EBUSY) or a program being run (ETXTBSY) is one.
bool refused_path(int err) {
  switch (err) {
    case ENOENT: case EISDIR: case ENOTDIR: case EACCES: case EPERM: case ENXIO: case ENODEV:
    case ESPIPE: case ELOOP: case ENAMETOOLONG: case EEXIST: case EINVAL: case EROFS:
    case EBUSY: case ETXTBSY:
      return true;
    default:
      return false;
  }
}

const char* const kDamaged = "the input is damaged, cut short or another kind of file";

}  // namespace

std::string error_sentence(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  const auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return e.what();
  if (const auto* http = dynamic_cast<const HTTPError*>(err)) {
    // The server named by the URL that answered (and the one asked, where a
    // redirect led elsewhere), then its own words of why, where it gave them.
    std::string server = "the server";
    if (const auto* refusal = dynamic_cast<const HTTPRefusal*>(http)) {
      server += " at " + refusal->url();
      if (refusal->asked_url() != refusal->url()) server += " (where " + refusal->asked_url() + " redirected)";
    }
    std::string said = server + " answered HTTP " + std::to_string(http->code()) +
                       (http->reason().empty() ? std::string() : " (" + http->reason() + ")");
    if (!http->server_code().empty()) said += ": " + http->server_code();
    if (!http->server_message().empty()) said += ": " + http->server_message();
    return said;
  }
  // A server's fault is a sentence of its own that names the server.
  if (const auto* fault = dynamic_cast<const ServerFault*>(err)) return fault->reason();
  // A URL of a scheme the client does not speak is named as given.
  if (const auto* scheme = dynamic_cast<const UnknownURLType*>(err)) return scheme->reason();
  if (const auto* url = dynamic_cast<const URLError*>(err)) return "the request failed: " + url->reason();
  if (const auto* os = dynamic_cast<const OSError*>(err)) return os_sentence(*os);
  const std::string text = err->what();
  // Texts that only make sense beside their kind: a key's repr, an index
  // past the end, a fixed-width field cut short, a marker missing.
  if (const auto* index = dynamic_cast<const IndexRefused*>(err)) return index->sentence();
  if (const auto* text_error = dynamic_cast<const TextDecodeError*>(err)) return text_error->sentence();
  if (const auto* key = dynamic_cast<const KeyError*>(err)) {
    // A key that is a sentence of its own (a name the request asked for and
    // the file does not hold) reads as it is.
    const std::string& k = key->key();
    if (k.find(' ') != std::string::npos && !k.empty() && std::isalpha(static_cast<unsigned char>(k[0]))) return k;
    return "no " + text + " was found";
  }
  if (dynamic_cast<const IndexError*>(err) || dynamic_cast<const StructError*>(err) ||
      dynamic_cast<const AssertionError*>(err) || dynamic_cast<const EOFError*>(err))
    return std::string(kDamaged) + (text.empty() ? "" : " (" + text + ")");
  if (text.empty()) return dynamic_cast<const ValueError*>(err) ? kDamaged : "the operation failed";
  return text;
}

std::string what_happened(const OSError& e) {
  // Without the file's name, "file too large" would read as a verdict on
  // the request; it is the limit the process runs under.
  if (e.err() == EFBIG) return "the file size limit was reached";
  return os_words(e.err());
}

bool is_refusal(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return !dynamic_cast<const std::bad_alloc*>(&e);  // another library's refusal of its input
  if (dynamic_cast<const TimeoutError*>(err) || dynamic_cast<const S3Error*>(err)) return false;
  if (dynamic_cast<const URLError*>(err)) return true;
  if (const auto* os = dynamic_cast<const OSError*>(err)) return dynamic_cast<const SameFileError*>(err) || refused_path(os->err());
  return dynamic_cast<const ValueError*>(err) || dynamic_cast<const LookupError*>(err) ||
         dynamic_cast<const TypeError*>(err) || dynamic_cast<const RuntimeError*>(err) ||
         dynamic_cast<const OverflowError*>(err) || dynamic_cast<const AssertionError*>(err) ||
         dynamic_cast<const EOFError*>(err) || dynamic_cast<const LZMAError*>(err) ||
         dynamic_cast<const StructError*>(err) || dynamic_cast<const NotQueryable*>(err) ||
         dynamic_cast<const SqlError*>(err) || dynamic_cast<const RequestRefused*>(err) ||
         dynamic_cast<const RangeNotSatisfiable*>(err) || dynamic_cast<const ZeroDivisionError*>(err);
}

int error_status(const std::exception& e) {
  return is_refusal(e) || dynamic_cast<const SettingError*>(&e) ? 2 : 1;
}

int run_main(const std::function<int()>& body, const ExitStyle&) {
  int status = 1;
  try {
    check_settings();
    status = body();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const std::exception& e) {
    err_line("error: " + error_sentence(e));
    status = error_status(e);
  }
  std::cout.flush();
  if ((!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    err_line("error: cannot write to standard output");
    status = 1;
  }
  return status;
}

std::optional<std::string> file_step(const std::function<void(const std::string&)>& say, const std::string& outcome,
                                     const std::string& name, const std::function<void()>& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    if (!is_refusal(e)) throw;
    // One line whatever the reader said: its lines joined.
    std::string reason;
    const std::string said = error_sentence(e);
    for (size_t at = 0; at <= said.size();) {
      size_t end = said.find_first_of("\r\n", at);
      if (end == std::string::npos) end = said.size();
      std::string piece = said.substr(at, end - at);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
      if (!piece.empty()) reason += (reason.empty() ? "" : "; ") + piece;
      at = end + 1;
    }
    say("  !! " + outcome + ": " + name + " (" + reason + ")");
    return reason;
  }
}

void refuse_failed(const std::string& what, const std::vector<std::string>& names) {
  refuse_unfinished(what, names, {});
}

void refuse_unfinished(const std::string& what, const std::vector<std::string>& failed,
                       const std::vector<std::string>& unread) {
  const auto joined = [](const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const std::string& n : items) out += (out.empty() ? "" : sep) + n;
    return out;
  };
  std::string sentence;
  if (!failed.empty())
    sentence = std::to_string(failed.size()) + " " + what + "(s) failed, each named above with its reason: " +
               joined(failed, ", ");
  if (!unread.empty())
    sentence += (sentence.empty() ? "" : "; ") + std::to_string(unread.size()) +
                " folder(s) not read, each named above: " + joined(unread, "; ");
  if (!sentence.empty()) throw InvalidFile(sentence);
}

int refuse_unusable_settings() {
  try {
    check_settings();
    return 0;
  } catch (const SettingError& e) {
    err_line("error: " + error_sentence(e));
    return 2;
  }
}

void check_stdout_written() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout))
    throw OSError(EIO, "cannot write to standard output", true);
}

namespace {
std::atomic<bool> reports_to_stderr{false};
std::atomic<unsigned> closed_standard{0};  // bit N: descriptor N was closed
}  // namespace

std::FILE* report_stream() { return reports_to_stderr.load(std::memory_order_relaxed) ? stderr : stdout; }

bool hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    if (::open("/dev/null", O_RDWR) == -1) return false;
    closed_standard.fetch_or(1u << fd, std::memory_order_relaxed);
  }
  return true;
}

bool standard_descriptor_was_closed(int fd) {
  return fd >= 0 && fd <= 2 && (closed_standard.load(std::memory_order_relaxed) >> fd & 1u) != 0;
}

void keep_reports_off(const std::string& output) {
  struct stat out, fd1;
  if (output.find('\0') != std::string::npos || ::stat(output_os_path(output).c_str(), &out) != 0 ||
      ::fstat(1, &fd1) != 0)
    return;
  if (out.st_dev != fd1.st_dev || out.st_ino != fd1.st_ino) return;
  if (S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3)) return;
  // The data's reader is watched from here on, before the writer reads or
  // encodes anything for it (its output opens only at the end).
  detail::watch_reader(1, output);
  if (reports_to_stderr.load(std::memory_order_relaxed)) return;
  // What was printed so far went out before the data; from here on standard
  // output is the data's alone.
  std::cout.flush();
  std::fflush(stdout);
  reports_to_stderr.store(true, std::memory_order_relaxed);
}

void out_line(const std::string& text) {
  // Whole lines, also when several threads print.
  std::FILE* to = report_stream();
  flockfile(to);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
  funlockfile(to);
}

void err_line(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

static_assert(sizeof(sigset_t) <= 128, "StopSignals keeps a sigset_t in 128 bytes");

StopSignals::StopSignals() {
  auto* set = reinterpret_cast<sigset_t*>(set_);
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, reinterpret_cast<sigset_t*>(saved_));
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

int StopSignals::wait() const {
  int sig = 0;
  while (sigwait(reinterpret_cast<const sigset_t*>(set_), &sig) != 0) {
  }
  return sig;
}

bool answered_help(int argc, char** argv, const std::string& usage) {
  if (argc < 2 || (std::strcmp(argv[1], "-h") != 0 && std::strcmp(argv[1], "--help") != 0)) return false;
  out_line(!usage.empty() && usage.back() == '\n' ? usage.substr(0, usage.size() - 1) : usage);
  return true;
}

bool asks_help(const std::vector<std::string>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i)
    if (words[i] == "-h" || words[i] == "--help") return true;
  return false;
}

void guard_not_decodable(const std::function<void()>& body, const std::function<void(const Error&)>& on_fail) {
  try {
    body();
  } catch (const DecodeLimitExceeded&) {
    throw;
  } catch (const InputChanged&) {
    throw;  // what was read was not a file that ever stood: no fault of its bytes
  } catch (const ValueError& e) {  // QV5Error and UnicodeDecodeError included
    on_fail(e);
  } catch (const LZMAError& e) {
    on_fail(e);
  } catch (const IndexError& e) {
    on_fail(e);
  } catch (const KeyError& e) {
    on_fail(e);
  } catch (const StructError& e) {  // a fixed-width field cut short
    on_fail(e);
  } catch (const AssertionError& e) {  // a format's own marker missing
    on_fail(e);
  } catch (const EOFError& e) {
    on_fail(e);
  } catch (const OverflowError& e) {  // a declared size past what fits
    on_fail(e);
  }
}

void guard_invalid_file(const std::string& path, const std::string& kind_of_file,
                        const std::function<void()>& body) {
  guard_not_decodable(body, [&](const Error& e) {
    if (dynamic_cast<const InvalidFile*>(&e)) throw;
    throw InvalidFile(path + ": not a valid " + kind_of_file + " (it is damaged, cut short or another kind of file)");
  });
}

void guard_input_file(const std::string& path, const std::function<void()>& body) {
  try {
    body();
  } catch (const DecodeLimitExceeded&) {
    throw;
  } catch (const InvalidFile&) {
    throw;
  } catch (const ValueError& e) {
    const std::string why = e.what();
    throw InvalidFile(why.find(path) != std::string::npos ? why : path + ": " + why);
  }
}

const char* const NOT_A_VALID_CONTAINER =
    "not a valid QV-5 file (it is damaged, cut short or another kind of file)";

void refuse_not_decodable(const Error& e) {
  err_line(std::string("error: not a valid QV-5 file (") + e.kind() + ": " + e.what() + ")");
  throw ExitRequest{2};
}

const std::string& word_at(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) throw IndexRefused("an argument is missing (--help shows the usage)");
  return words[i];
}

}  // namespace qv5
