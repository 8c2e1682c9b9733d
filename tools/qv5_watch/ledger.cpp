// The watch ledger: appends under an exclusive lock, and the verification of
// the whole chain.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/record_chain.hpp"
#include "core/unique_fd.hpp"
#include "tools/qv5_watch/watch.hpp"

namespace qv5::watch {

namespace {

Bytes read_all(int fd, const std::string& path) {
  Bytes text;
  char buf[65536];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(path);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

const std::string& text_member(const Json& rec, const char* key) {
  if (!rec.is_object()) throw TypeError("ledger line is not a JSON object");
  const Json* v = json_member(rec, key);
  if (v == nullptr) throw KeyError(key);
  if (!v->is_string()) throw TypeError(std::string("ledger member '") + key + "' is not text");
  return v->get_ref<const std::string&>();
}

}  // namespace

namespace detail {

void log_event(const std::string& lpath, const std::string& op, const std::string& detail,
               const std::string& at) {
  // A name that is not UTF-8 is stored, and hashed, in the one text form a
  // JSON line can hold, so verification recomputes the digest taken here.
  const std::string op_text = name_text(op);
  const std::string detail_text = name_text(detail);
  // A link at the ledger's name is refused: anyone who can write in the
  // watched tree could otherwise point a root-run watcher's appends (and the
  // file's creation) at any path.
  UniqueFd fd(::open(lpath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) throw_os_error(lpath);
  // Held from reading the last chain to writing the new line: a second
  // writer waits and then continues this line rather than the same one.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_os_error(lpath);
  }
  const Bytes text = read_all(fd.get(), lpath);
  std::string prev = "genesis";
  const std::vector<std::string_view> lines = split_any_line_ends(text);
  if (!lines.empty()) prev = text_member(json_loads(lines.back()), "chain");

  Json event = Json::object();
  event["op"] = op_text;
  event["detail"] = detail_text;
  event["prev"] = prev;
  event["chain"] = event_chain_hex(prev, op_text, detail_text, at);
  event["at"] = at;
  const std::string line = json_dumps(event) + "\n";
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    const int e = n < 0 ? errno : ENOSPC;
    // A piece of a line would break every later append; still under the
    // lock, the file goes back to what it held. The write's error is the one
    // reported either way.
    if (n > 0) {
      const int undone = ::ftruncate(fd.get(), static_cast<off_t>(text.size()));
      static_cast<void>(undone);
    }
    throw_os_error(e, lpath);
  }
  if (::close(fd.release()) != 0) throw_os_error(lpath);
}

}  // namespace detail

bool Watcher::verify_ledger() const {
  std::string expected = "genesis";
  if (!path_exists(lpath)) return true;
  const Bytes text = read_file(lpath);
  for (const std::string_view line : split_any_line_ends(text)) {
    const Json rec = json_loads(line);
    if (text_member(rec, "prev") != expected) return false;
    const std::string& chain = text_member(rec, "chain");
    if (chain != event_chain_hex(expected, text_member(rec, "op"), text_member(rec, "detail"), text_member(rec, "at")))
      return false;
    expected = chain;
  }
  return true;
}

}  // namespace qv5::watch
