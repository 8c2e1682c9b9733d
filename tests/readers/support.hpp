// Fixtures for the reader tests: a scratch directory, a generated table
// compressed as a queryable container, hand-made stream sets, and a helper
// that runs a built program.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"

namespace qv5::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = temp_dir() + "/qv5readerstestXXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, BytesView data) const {
    write_file(path(name), data);
    return path(name);
  }
  const std::string& dir() const { return dir_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::string dir_;
};

// id,name,ts then `rows` rows: id = i, name = "n<i%7>", ts = 1000 + 10 * i.
inline std::string table_csv(int rows) {
  std::string s = "id,name,ts\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(1000 + 10 * i) + "\n";
  return s;
}

// Compresses `csv` as a queryable container kept queryable.
inline std::string make_container(const ScratchDir& dir, const std::string& name,
                                  const std::string& csv, int64_t row_group = 10,
                                  const std::string& delimiter = ",", bool bloom = false) {
  std::string src = dir.write(name + ".src", csv);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  o.delimiter = delimiter;
  o.bloom = bloom;
  compress("qcolumnar", src, dir.path(name), o);
  return dir.path(name);
}

// A container file made of MAGIC, `codec_id` and a stream set written field by
// field: each stream is (name, backend byte, payload) exactly as given.
struct RawStream {
  std::string name;
  int backend;
  Bytes payload;
};
inline Bytes raw_container(const std::vector<RawStream>& streams, int codec_id = 7,
                           BytesView tail = {}) {
  Bytes out(MAGIC);
  out.push_back(static_cast<char>(codec_id));
  put_varint(out, streams.size());
  for (const auto& s : streams) {
    put_varint(out, s.name.size());
    out += s.name;
    out.push_back(static_cast<char>(s.backend));
    put_varint(out, s.payload.size());
    out += s.payload;
  }
  out += tail;
  return out;
}

// The streams of a container as stored (blocks as is, the others raw), for
// rebuilding it in another order with raw_container.
inline std::vector<RawStream> stored_streams(const std::string& path) {
  Bytes blob = read_file(path);
  StreamMap m = unpack(blob, 5);
  std::vector<RawStream> out;
  for (const auto& [name, data] : m) out.push_back({name, B_STORED, data});
  return out;
}

// A queryable container with no row group: the meta stream says nlines 0,
// ",", `ncols` text columns, row group 10, nothing structured.
inline Bytes no_row_group_container(int ncols) {
  Bytes m;
  put_varint(m, 0);
  m.push_back(0);
  put_varint(m, 1);
  m += ",";
  put_varint(m, ncols);
  put_varint(m, 10);
  put_varint(m, 0);
  put_varint(m, 0);
  for (int i = 0; i < ncols; ++i) m.push_back(0);
  return raw_container({{"meta", B_STORED, m},
                        {"row_modes", B_STORED, ""},
                        {"verbatim", B_STORED, ""},
                        {"index", B_STORED, ""},
                        {"blocks", B_STORED, ""}});
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a built program with `args` inside `cwd`.
inline Outcome run_program(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& cwd, const std::vector<std::string>& env = {}) {
  const std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(126);
    dup2(n, 0), dup2(o, 1), dup2(e, 2);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Outcome r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace qv5::test
