#include "core/program.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"

namespace qv5 {

namespace {

void error_line(const ExitStyle& style, const std::string& text) {
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", style.prefix, text.c_str());
}

}  // namespace

int run_main(const std::function<int()>& body, const ExitStyle& style) {
  int status = 1;
  try {
    status = body();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const DecodeLimitExceeded& e) {
    // A refusal, not a fault: the message says which setting allows it.
    error_line(style, e.what());
    status = 2;
  } catch (const SameFileError& e) {
    // Refused before anything was written, as a usage error is.
    error_line(style, style.kind ? e.describe() : std::string(e.what()));
    status = 2;
  } catch (const InvalidFile& e) {
    err_line(std::string("error: ") + e.what());
    status = 2;
  } catch (const RequestRefused& e) {
    err_line(std::string("error: ") + e.what());
    status = 2;
  } catch (const Error& e) {
    error_line(style, style.kind ? e.describe() : std::string(e.what()));
  } catch (const std::bad_alloc&) {
    error_line(style, style.out_of_memory);
  } catch (const std::exception& e) {
    error_line(style, e.what());
  }
  std::cout.flush();
  if ((!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    error_line(style, style.kind ? "OSError: cannot write to standard output" : "cannot write to standard output");
    status = 1;
  }
  return status;
}

void check_stdout_written() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout))
    throw OSError(EIO, "cannot write to standard output", true);
}

void out_line(const std::string& text) {
  // Whole lines, also when several threads print.
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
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
  if (i >= words.size()) throw IndexError("list index out of range");
  return words[i];
}

}  // namespace qv5
