#include "core/record_chain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

namespace {

// The last line of `text` holding anything besides white space, or npos as
// its start when none does. Lines end at "\n", "\r" or both, as text read
// with universal newlines; other Unicode white space counts as blank.
std::string_view last_filled_line(std::string_view text, size_t* start) {
  size_t end = text.size();
  while (true) {
    const size_t nl = end == 0 ? std::string_view::npos : text.find_last_of("\n\r", end - 1);
    const size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(from, end - from);
    if (!strip_utf8(line).empty()) {
      *start = from;
      return line;
    }
    if (nl == std::string_view::npos) {
      *start = std::string_view::npos;
      return {};
    }
    end = nl;
  }
}

std::string chain_of_line(std::string_view line) {
  if (!utf8_valid(line)) utf8_decode_strict(line);  // throws the decode error
  const Json doc = json_loads(strip_utf8(line));
  if (!doc.is_object()) throw TypeError("the ledger's last line is not a JSON object");
  const Json* chain = json_member(doc, "chain");
  if (chain == nullptr) throw KeyError("chain");
  if (!chain->is_string()) throw TypeError("the ledger's last chain value is not text");
  return chain->get<std::string>();
}

// The last line of the open ledger by `rule`, reading back from its end only
// as far as that line: appending stays cheap however long the ledger is.
std::optional<std::string> tail_line(int fd, const std::string& path, off_t size, LastLine rule) {
  // Each step reads as much as all the steps before it, so a long last line
  // costs its length in copies, not its length times the steps.
  size_t step = 65536;
  std::string tail;
  off_t offset = size;
  while (offset > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(offset, static_cast<off_t>(step)));
    step = std::max(step, tail.size() + n);
    offset -= static_cast<off_t>(n);
    std::string chunk(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, chunk.data() + got, n - got, offset + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_os_error(path);
      if (r == 0) break;  // shrank meanwhile: read what is there
      got += static_cast<size_t>(r);
    }
    chunk.resize(got);
    tail.insert(0, chunk);
    // Before the file's start is reached, the first line of the tail may be
    // the end of a longer one: only lines after its first line end are
    // whole. A "\n" first in the tail ends that piece whether or not a "\r"
    // stood before it.
    std::string_view whole = tail;
    if (offset > 0) {
      const size_t nl = tail.find_first_of("\n\r");
      const bool crlf = nl != std::string::npos && tail[nl] == '\r' && nl + 1 < tail.size() && tail[nl + 1] == '\n';
      const size_t skip = crlf ? 2 : 1;
      whole = nl == std::string::npos ? std::string_view() : whole.substr(nl + skip);
    }
    if (rule == LastLine::Filled) {
      size_t start;
      const std::string_view line = last_filled_line(whole, &start);
      if (start != std::string_view::npos) return std::string(line);
      // The whole lines read are blank: only the piece before them, with the
      // line end after it, is still needed, so a long blank tail is not kept.
      if (offset > 0) {
        const size_t nl = tail.find_first_of("\n\r");
        if (nl != std::string::npos) {
          const bool crlf = tail[nl] == '\r' && nl + 1 < tail.size() && tail[nl + 1] == '\n';
          tail.resize(nl + (crlf ? 2 : 1));
        }
      }
    } else {
      const std::vector<std::string_view> lines = split_any_line_ends(whole);
      if (!lines.empty()) return std::string(lines.back());
    }
  }
  return std::nullopt;
}

}  // namespace

LedgerHold::LedgerHold() = default;
LedgerHold::~LedgerHold() = default;
LedgerHold::LedgerHold(LedgerHold&&) noexcept = default;
LedgerHold& LedgerHold::operator=(LedgerHold&&) noexcept = default;

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void ledger_step(const char* step, const std::string& path) {
  if (detail::ledger_hook) detail::ledger_hook(step, path);
}

[[noreturn]] void refuse_ledger(const std::string& path, const std::string& changed) {
  throw InvalidFile(path + " is not the ledger this run last read or wrote (" + changed +
                    "); nothing is written to it and no new ledger is started (put back the one this run left, "
                    "or start the run again)");
}

}  // namespace

namespace detail {
LedgerHook ledger_hook;
}  // namespace detail

void LedgerHold::check(const std::string& path, int fd) {
  if (!known_) return;
  std::string changed;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) != 0) throw_os_error(path);
  if (fd < 0) {
    if (present_) changed = "it was removed";
  } else if (!present_) {
    if (st.st_size > 0) changed = "a file of " + std::to_string(st.st_size) + " bytes was put where this run found none";
  } else if (st.st_dev != dev_ || st.st_ino != ino_) {
    changed = "another file was put in its place";
  } else if (st.st_size == 0 && size_ > 0) {
    changed = "it was emptied";
  } else if (st.st_size < size_) {
    changed = "it was cut to " + std::to_string(st.st_size) + " of the " + std::to_string(size_) + " bytes this run left";
  } else if (st.st_size > size_) {
    changed = "it grew by " + std::to_string(st.st_size - size_) + " bytes that this run did not write";
  } else if (tail_line(fd, path, st.st_size, LastLine::AsWritten).value_or("") != last_) {
    changed = "its last line was changed";
  } else if (read_ && !same_time(st.st_ctim, ctime_)) {
    // Touched since the run's last note, by a chmod, a touch or a write
    // that kept the size and the last line: only the bytes tell which.
    ledger_step("reread", path);
    Sha256 now;
    const uint64_t got = sha256_update_fd(now, fd, path, static_cast<uint64_t>(size_));
    if (got != static_cast<uint64_t>(size_) || now.digest() != read_->digest_so_far()) {
      changed = "a line before its last was changed";
    } else {
      ctime_ = st.st_ctim;
    }
  }
  if (!changed.empty()) refuse_ledger(path, changed);
}

void LedgerHold::note(const std::string& path, int fd) {
  known_ = true;
  present_ = fd >= 0;
  read_.reset();
  size_ = 0;
  last_.clear();
  if (!present_) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  ctime_ = st.st_ctim;
  last_ = tail_line(fd, path, st.st_size, LastLine::AsWritten).value_or("");
}

void LedgerHold::bind(const std::string& path, int fd) {
  // A name that held nothing is bound by the run's first bytes.
  if (!known_ || read_ || !present_) return;
  // The change time is taken before the bytes are read: a change while
  // they are read moves it past the one noted, and the next check reads
  // them again.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  ledger_step("bound", path);
  auto digest = std::make_unique<Sha256>();
  const uint64_t got = sha256_update_fd(*digest, fd, path, static_cast<uint64_t>(size_));
  if (got != static_cast<uint64_t>(size_))
    refuse_ledger(path, "it was cut to " + std::to_string(got) + " of the " + std::to_string(size_) +
                            " bytes this run left");
  ctime_ = st.st_ctim;
  read_ = std::move(digest);
}

void LedgerHold::recheck(const std::string& path, int fd) {
  if (!known_) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  const bool moved = !present_ ? st.st_size != 0
                               : st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
                                     (read_ && !same_time(st.st_ctim, ctime_));
  if (moved) check(path, fd);
}

void LedgerHold::note_written(const std::string& path, int fd, off_t before, std::string_view text) {
  if (!known_ || text.empty()) return;
  // Taken first, as close to the write as can be: whatever changes the
  // file from here on moves its change time past the one noted.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  if (!present_) {
    // The check found the name empty, or an empty file there: the run's
    // bytes are the first.
    read_ = std::make_unique<Sha256>();
    size_ = 0;
    present_ = true;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  ctime_ = st.st_ctim;
  read_->update(text);
  // What the run knows is what it wrote onto what it held: a file of any
  // other size now holds bytes that are not the run's, and the next check
  // names them.
  size_ = before + static_cast<off_t>(text.size());
  const std::vector<std::string_view> lines = split_any_line_ends(text);
  // The text starts a line of its own (append_after_last_line sees to it),
  // so its last line is the file's.
  last_ = lines.empty() ? std::string() : std::string(lines.back());
}

void LedgerHold::check_at(const std::string& path) {
  if (known_) static_cast<void>(UniqueFd(open_held_ledger(path, *this)));
}

int open_held_ledger(const std::string& path, LedgerHold& hold) {
  struct stat st;
  UniqueFd fd;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) fd = UniqueFd(open_ledger(path));
  hold.check(path, fd.get());
  if (!hold.known()) hold.note(path, fd.get());
  return fd.release();
}

std::string event_chain_hex(const std::string& prev, const std::string& op, const std::string& detail,
                            const std::string& at) {
  return sha256_hex(prev + "|" + op + "|" + detail + "|" + at);
}

Json chained_event(const std::string& prev, const std::string& op, const std::string& detail,
                   const std::string& at) {
  Json event = Json::object();
  event["op"] = op;
  event["detail"] = detail;
  event["prev"] = prev;
  event["chain"] = event_chain_hex(prev, op, detail, at);
  event["at"] = at;
  return event;
}

void append_after_last_line(const std::string& path, LastLine rule,
                            const std::function<std::string(std::optional<std::string_view> last)>& make,
                            LedgerHold* hold) {
  // A hold is taken by the run's first read of its ledger; before it, an
  // append has nothing to hold the file to.
  if (hold && !hold->known()) hold = nullptr;
  // A ledger the run knew is never made afresh at its name: its absence is
  // named by the hold.
  if (hold) {
    struct stat there;
    if (::lstat(path.c_str(), &there) != 0 && errno == ENOENT) hold->check(path, -1);
  }
  UniqueFd fd(open_record(path, O_RDWR | O_APPEND | O_CREAT, 0666));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_os_error(path);
  }
  if (hold) {
    hold->check(path, fd.get());
    // The run is about to write: from here on, every byte of the file is
    // held to what the run read and wrote.
    hold->bind(path, fd.get());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  const std::optional<std::string> last = tail_line(fd.get(), path, st.st_size, rule);
  std::string text = make(last ? std::optional<std::string_view>(*last) : std::nullopt);
  if (text.empty()) return;
  // A last line without its line end would take the new text as its own
  // continuation: the two records would read as one line that parses as
  // neither. The line end goes first, in the same write.
  if (st.st_size > 0) {
    char end = '\n';
    ssize_t r;
    do {
      r = ::pread(fd.get(), &end, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw_os_error(path);
    if (r == 1 && end != '\n' && end != '\r') text.insert(0, "\n");
  }
  if (hold) {
    ledger_step("checked", path);
    // Whatever changed the file since the check is named before the write,
    // not taken for the run's own by the note after it.
    hold->recheck(path, fd.get());
  }
  try {
    write_all(fd.get(), text, path);
  } catch (const OSError&) {
    // Still under the lock: the file goes back to what it held. The write's
    // error is the one reported either way.
    const int undone = ::ftruncate(fd.get(), st.st_size);
    static_cast<void>(undone);
    throw;
  }
  if (hold) {
    hold->note_written(path, fd.get(), st.st_size, text);
    ledger_step("written", path);
  }
  if (::fsync(fd.get()) != 0) throw_os_error(path);
  // Closing the descriptor releases the lock.
  if (::close(fd.release()) != 0) throw_os_error(path);
}

std::string utc_time_text(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) throw OverflowError("timestamp out of range for the calendar");
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string utc_now_text() { return utc_time_text(std::time(nullptr)); }

std::string record_chain(const std::string& previous, const Json& record) {
  JsonDumpsOptions sorted;
  sorted.sort_keys = true;
  return sha256_hex(previous + json_dumps(record, sorted));
}

std::string chained_line(const Json& record, const std::string& chain) {
  Json stored = record;
  stored["chain"] = chain;
  return json_dumps(stored) + "\n";
}

std::string last_chain(std::string_view text) {
  if (!utf8_valid(text)) utf8_decode_strict(text);  // throws the decode error
  size_t start;
  const std::string_view line = last_filled_line(text, &start);
  if (start == std::string_view::npos) return "";
  return chain_of_line(line);
}

int open_ledger(const std::string& path) {
  UniqueFd fd(open_record(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
  check_whole_readable(st, path);
  return fd.release();
}

void for_each_ledger_line(int fd, const std::string& path,
                          const std::function<bool(size_t number, std::string_view line)>& each, bool utf8) {
  constexpr size_t kRead = 1 << 20;
  // buf[from..] holds the bytes from the start of the line being read;
  // `offset` is where buf starts in the file, `scan` how far a line end was
  // looked for. Read bytes move to the front only before the next read, so a
  // line costs its own length once.
  std::string buf;
  uint64_t offset = 0;
  size_t from = 0, scan = 0;
  bool at_end = false;
  size_t number = 0;
  const auto handle = [&](size_t end) {
    // The line end's first byte is checked with the line, so that a
    // character cut short by it reads as the whole file's decode reads it.
    const std::string_view view(buf);
    if (utf8) utf8_check(view.substr(from, std::min(end + 1, buf.size()) - from), offset + from);
    return each(++number, view.substr(from, end - from));
  };
  while (true) {
    const size_t end = buf.find_first_of("\r\n", scan);
    // A CR last in what has been read may be the first half of a CRLF.
    if (end != std::string::npos && (buf[end] == '\n' || end + 1 < buf.size() || at_end)) {
      if (!handle(end)) return;
      from = scan = end + (buf[end] == '\r' && end + 1 < buf.size() && buf[end + 1] == '\n' ? 2 : 1);
      continue;
    }
    if (at_end) {
      if (from < buf.size()) handle(buf.size());
      return;
    }
    scan = end == std::string::npos ? buf.size() : end;
    buf.erase(0, from);
    offset += from;
    scan -= from;
    from = 0;
    const size_t had = buf.size();
    buf.resize(had + kRead);
    ssize_t got;
    do {
      got = ::read(fd, buf.data() + had, kRead);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_os_error(path);
    buf.resize(had + static_cast<size_t>(got));
    at_end = got == 0;
  }
}

std::string read_chained_ledger(int fd, const std::string& path, const std::function<void(const ChainedLine&)>& each,
                                const std::function<void(size_t number, ChainFault fault,
                                                         const std::exception_ptr& cause)>& broken) {
  std::string previous;
  for_each_ledger_line(fd, path, [&](size_t number, std::string_view line) {
    if (strip_utf8(line).empty()) {
      each({number, nullptr});
      return true;
    }
    const auto refuse = [&](ChainFault fault, std::exception_ptr cause) {
      broken(number, fault, cause);
      throw InvalidFile(path + " does not hold at line " + std::to_string(number));
    };
    Json record;
    try {
      record = json_loads(line);
    } catch (const ValueError&) {
      refuse(ChainFault::NotJson, std::current_exception());
    }
    if (!record.is_object()) refuse(ChainFault::NotObject, nullptr);
    const Json* chain = json_member(record, "chain");
    if (chain == nullptr || !chain->is_string()) refuse(ChainFault::NoChain, nullptr);
    std::string stated = chain->get<std::string>();
    // Every writer puts "chain" last: taken out and put back there, the
    // record keeps its member order without a copy of the whole record.
    bool holds;
    if (std::prev(record.end()).key() == "chain") {
      record.erase("chain");
      holds = record_chain(previous, record) == stated;
      record["chain"] = stated;
    } else {
      Json body = record;
      body.erase("chain");
      holds = record_chain(previous, body) == stated;
    }
    if (!holds) refuse(ChainFault::WrongChain, nullptr);
    previous = std::move(stated);
    each({number, &record});
    return true;
  });
  return previous;
}

std::string ChainLedger::previous_chain(LedgerHold* hold) const {
  // Read as an append reads it, back from the end to the last line that
  // holds anything: what is found here is what the append will continue,
  // and a long ledger costs that line. Opened as the append opens it (no
  // link followed, no wait for a FIFO's writer).
  // A link that leads nowhere is a link all the same.
  UniqueFd fd;
  if (hold) {
    fd = UniqueFd(open_held_ledger(path_, *hold));
    if (fd.get() < 0) return "";
  } else {
    fd = UniqueFd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) return "";
    if (fd.get() < 0) throw_os_error(path_);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path_);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path_);
  check_whole_readable(st, path_);
  const std::optional<std::string> last = tail_line(fd.get(), path_, st.st_size, LastLine::Filled);
  return last ? chain_of_line(*last) : "";
}

std::string ChainLedger::append(const std::vector<Json>& records, LedgerHold* hold) const {
  if (records.empty()) return previous_chain(hold);
  std::string chain;
  append_after_last_line(path_, LastLine::Filled, [&](std::optional<std::string_view> last) {
    chain = last ? chain_of_line(*last) : "";
    std::string lines;
    for (const Json& record : records) {
      chain = record_chain(chain, record);
      lines += chained_line(record, chain);
    }
    return lines;
  }, hold);
  return chain;
}

}  // namespace qv5
