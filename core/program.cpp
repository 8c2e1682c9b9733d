#include "core/program.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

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
  } catch (const SameFileError& e) {
    // Refused before anything was written, as a usage error is.
    error_line(style, style.kind ? e.describe() : std::string(e.what()));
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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

const std::string& word_at(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) throw IndexError("list index out of range");
  return words[i];
}

}  // namespace qv5
