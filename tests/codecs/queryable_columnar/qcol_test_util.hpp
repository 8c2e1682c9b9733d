// Helpers shared by the queryable columnar tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/files.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

inline std::vector<std::string> strs(const std::vector<BytesView>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// A file holding `data`, removed with the guard.
inline TempFile csv_file(BytesView data) { return temp_file_with(data, ".csv", "qcoltest"); }

inline EncodeResult encode_text(BytesView data, std::optional<int64_t> rg = std::nullopt,
                                bool quote_aware = false, bool bloom = false,
                                const std::string& delim = ",",
                                std::optional<int64_t> max_lines = std::nullopt,
                                const std::string& backend = "auto") {
  const TempFile f = csv_file(data);
  QueryableColumnar q(delim, rg, bloom, backend, quote_aware);
  return q.encode(f.path(), max_lines);
}

// Runs `fn` in a forked child with the given environment and returns what it
// returned (or "ERROR: <what>" when it threw). The worker settings are read
// once per process, so each setting needs a process of its own.
inline std::string run_in_child(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("ERROR: ") + e.what();
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

// Small tables that exercise the awkward corners of the format.
struct Fixture {
  std::string name;
  Bytes data;
  bool quote_aware = false;
  std::string delim = ",";
};

inline Bytes many_rows(int n) {
  Bytes out = "id,name,amount\n";
  for (int i = 0; i < n; ++i)
    out += std::to_string(i * 37 % 101 - 50) + ",name" + std::to_string(i % 7) + "," +
           std::to_string(i) + "." + std::to_string(i % 10) + "\n";
  return out;
}

inline const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> f = {
      {"quoted", "id,name,score\n1,\"Smith, J\",3.5\n2,\"O\"\"Brien\",4\n3,plain,-1e3\n4,\"a,b,c\",nan\n", true},
      {"quoted_naive", "id,name,score\n1,\"Smith, J\",3.5\n2,\"O\"\"Brien\",4\n3,plain,-1e3\n"},
      {"ragged", "a,b,c\n1,2\n3,4,5\n\n6,7,8,9\nx\n7,8,9\n"},
      {"crlf", "h1,h2\r\n1,2\r\n3,4\r\n5,6\r\n"},
      {"latin1", Bytes("caf\xe9,\xff\x00z\n\xa0" "1,2\n3,\x85\n", 17)},
      {"empty", ""},
      {"lone_lf", "\n"},
      {"no_final_newline", "1,2\n3,4\n5,6"},
      {"blank_lines", "\n\n\n"},
      {"huge_ints", "n,m\n1,1\n999999999999999999999999,2\n-3,3\n"},
      {"multi_byte_delim", "a::b::c\n1::2::3\n4:::5::6\n", false, "::"},
      {"many", many_rows(12)},  // 39 blocks at one row per group: the encode pool runs
      // Quoted fields holding LF and CR LF, a record that chains two of
      // them, and a quote never closed.
      {"quoted_multiline",
       "id,text,n\n1,\"one\nline\",2\n3,\"cr\r\nlf\",4\n5,\"a\nb\",\"c\nd\",6\n7,plain,8\n9,\"open,10\n11,x,12\n",
       true},
      // Lone CR line ends (old Mac text): cut at them, quoted CR and LF
      // kept in their cells, ragged lines verbatim; a file that mixes line
      // ends, or holds a line feed outside quotes, is cut at line feeds.
      {"cr_only", "id,big\r1,9007199254740993\r2,17\r3,-4\r"},
      {"cr_no_final", "a,b\r1,2\r3,4"},
      {"cr_quoted_breaks", "id,t,n\r1,\"one\rtwo\",2\r3,\"lf\nin\\x\",4\r5,plain,6\r7,\"open,8\r9,x,10\r", true},
      {"cr_ragged", "a,b,c\r1,2\r3,4,5\r\r6,7,8,9\r"},
      {"cr_lone", "\r"},
      {"mixed_line_ends", "id,v\r1,a\r\n2,b\n3,c\r4,d"},
      {"cr_lf_outside_quotes", "id,t\r1,a\nb\r2,c\r", true},
  };
  return f;
}

}  // namespace qv5::test
