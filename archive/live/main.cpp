// qv5_live: fills an appendable table from a live line stream. Lines from
// standard input are gathered into batches; each batch is sealed as a new
// segment (through the table's append, with its verification gate) once it
// holds --batch-lines lines, or once --batch-secs have passed since the
// batch began, whether or not another line arrives: a stream that goes quiet
// still has its lines in the table within that time. The end of the input,
// or a stop signal (SIGINT, SIGTERM as a service manager sends it, SIGHUP as
// a closed terminal sends it), seals the rest and prints a summary; the
// status is 0, as at the end of the input, since every line read is in the
// table or, at a stop, in the file named below.
//
// A stop can come in the middle of a record: a line whose end has not
// arrived, or a quoted field still open. That record is not whole, so it is
// not sealed as if it were: its bytes go to a file of their own in the table
// folder (unsealed-<UTC time>.part), named on standard error, for the user
// to put in front of what the stream sends next. The end of the input is no
// such cut: a last line without its end is the input's last line as it is,
// and is sealed.
//
// Lines are bytes up to and including each LF, stored exactly as read,
// whatever their encoding. A batch ends only where a record ends, read as the
// segments' encoder reads the table (comma-delimited, quote-aware): never
// inside a quoted field, so a record whose quoted cell holds a line break
// stays in one segment.
// Each segment is read on its own, its first line judged as a header or a
// row. When the stream's first segment reads its first line as the header,
// every later batch carries that line again at its head: each segment then
// answers by the same column names, counts the same records, and the table
// answers as the stream appended in one batch would. The segments give back
// the stream byte for byte once each later segment's repeated header line is
// left out, as compaction leaves it out.
// The stop signals are held back from the first read to the last seal and
// let through only while the program waits for input (ppoll), so a stop
// ends that wait at once, never lands halfway through a line or a seal, and
// is never missed between a check and the wait. A stop during a seal ends
// the input after it. Once the last batch is sealed a stop ends the program
// as usual.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "archive/table/table.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

namespace {

volatile sig_atomic_t g_stopped = 0;

void on_stop(int) { g_stopped = 1; }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void print(const std::string& s) {
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
    throw qv5::OSError(errno ? errno : EIO, "cannot write to standard output", true);
}

// The signals that end the input: each seals the open batch. SIGQUIT keeps
// its meaning (end at once, with a core dump).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// For its lifetime each stop signal only sets g_stopped and is held back
// (blocked) except inside wait_for_input; one the program was started with
// ignored (nohup) stays ignored. At its end the previous handlers come back
// first, then the mask: a stop still pending then ends the program as it
// would have without us.
class InputStops {
 public:
  InputStops() {
    // The clean-up handlers that remove temp files on these signals go in
    // first (a SignalHold installs them), so that they, not the default
    // action, are what comes back.
    { const qv5::SignalHold install; }
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      taken_[i] = sigaction(kStopSignals[i], nullptr, &old_[i]) == 0 &&
                  ((old_[i].sa_flags & SA_SIGINFO) || old_[i].sa_handler != SIG_IGN);
      if (taken_[i]) sigaddset(&stops, kStopSignals[i]);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
    waiting_ = saved_;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (!taken_[i]) continue;
      sigdelset(&waiting_, kStopSignals[i]);
      sigaction(kStopSignals[i], &sa, nullptr);
    }
  }
  ~InputStops() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      if (taken_[i]) sigaction(kStopSignals[i], &old_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  InputStops(const InputStops&) = delete;
  InputStops& operator=(const InputStops&) = delete;

  enum class Woken { input, stop, timeout };
  // Waits until standard input can be read without blocking (data, its end
  // or an error), a stop signal comes, or `seconds` (none: no limit) pass.
  Woken wait_for_input(std::optional<double> seconds) const {
    struct pollfd in{0, POLLIN, 0};
    struct timespec limit{};
    if (seconds) {
      // A day at most, so that any setting (a huge or a NaN age) gives a
      // valid wait; the caller then asks again.
      const double s = !(*seconds <= 86400.0) ? 86400.0 : std::max(*seconds, 0.0);
      limit.tv_sec = static_cast<time_t>(s);
      limit.tv_nsec = static_cast<long>(std::ceil((s - static_cast<double>(limit.tv_sec)) * 1e9));
      if (limit.tv_nsec >= 1000000000L) {
        ++limit.tv_sec;
        limit.tv_nsec = 0;
      }
    }
    while (!g_stopped) {
      const int n = ::ppoll(&in, 1, seconds ? &limit : nullptr, &waiting_);
      if (n > 0) return Woken::input;
      if (n == 0) return Woken::timeout;
      if (errno != EINTR) throw qv5::OSError(errno, "<stdin>");
    }
    return Woken::stop;
  }

 private:
  sigset_t saved_, waiting_;
  struct sigaction old_[std::size(kStopSignals)];
  bool taken_[std::size(kStopSignals)] = {};
};

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Keeps the bytes of a record a stop cut in a new file of the table folder,
// never over an existing one, and returns its path.
std::string keep_unsealed(const std::string& dir, std::string_view bytes) {
  qv5::TempFile tmp(".part", ".unsealed-", dir.empty() ? "." : dir);
  tmp.write(bytes);
  // Readable as the table's segments are, not private as a temp file.
  if (::fchmod(tmp.fd(), 0666 & ~qv5::process_umask()) != 0) qv5::throw_os_error(tmp.path());
  tmp.sync();
  const std::string stem = "unsealed-" + utc_stamp();
  for (int n = 1;; ++n) {
    const std::string path = qv5::path_join(dir, stem + (n > 1 ? "-" + std::to_string(n) : "") + ".part");
    if (tmp.commit_new(path)) return path;
  }
}

struct Ingest {
  qv5::AppendableTable t;
  bool quiet;
  std::string buf;  // the current batch, lines back to back
  int64_t buf_lines = 0;
  // The stream's first record, while the first batch gathers; its header
  // line once the first segment read it as one.
  std::string first_record;
  bool judged = false;
  std::optional<std::string> header;
  // Records the batch holds whole: a record whose quoted cell holds line
  // breaks is one row, as a scan of the table counts it.
  int64_t buf_records = 0;
  bool in_quotes = false;  // the batch ends inside a quoted field
  // Where the record still open (in_quotes) begins in buf, and the batch's
  // line count before it.
  size_t record_start = 0;
  int64_t record_first_line = 0;
  double t0 = 0, t_batch = 0;
  int64_t total_rows = 0, total_in = 0, total_out = 0;
  // A first batch of one record is not sealed when it falls due: one line
  // alone cannot say whether it is the stream's header (a header sealed
  // alone would become a row, and the later batches nameless), so it waits
  // for rows, or for the stream's end. While it waits its bytes are kept in
  // a file of the table folder (`held`), so a run killed meanwhile loses
  // nothing; the file goes once they are sealed.
  std::string held;
  bool sealed_alone = false;  // the stream's one record was sealed by itself

  Ingest(const std::string& dir, std::optional<int64_t> row_group, bool q)
      : t(dir, row_group), quiet(q) {}

  // Called with the stop signals held back (InputStops): a batch reaches
  // the table exactly once.
  // Whether the open batch may be sealed before the stream ends.
  bool may_seal_early() const { return judged || buf_records >= 2; }

  // The open batch falls due while it may not be sealed yet: its bytes are
  // kept (once) and it waits for input without a due time.
  void hold(const std::string& table_dir) {
    if (held.empty()) held = keep_unsealed(table_dir, buf);
  }

  void seal() {
    if (buf_lines == 0) return;
    if (!judged && buf_records + (in_quotes ? 1 : 0) <= 1) sealed_alone = true;
    qv5::Json rec;
    {
      qv5::TempFile batch(".batch");
      if (header) batch.write(*header);
      batch.write(buf);
      batch.close();
      rec = t.append_csv(batch.path());
    }
    // The report counts the records read: a batch sealed at the end of the
    // input may end inside a record. The stream's header line is none.
    const bool open_record = in_quotes || (!buf.empty() && buf.back() != '\n');
    total_rows += buf_records + (open_record ? 1 : 0);
    if (!judged) {
      judged = true;
      if (qv5::segment_has_header(t.segment_paths().back())) {
        header = first_record.empty() ? buf : first_record;
        total_rows -= 1;
      }
      first_record.clear();
    }
    // Sealed: what was kept while the batch waited is in the table now.
    if (!held.empty()) {
      if (::unlink(held.c_str()) != 0 && errno != ENOENT) qv5::throw_os_error(held);
      held.clear();
    }
    total_in += static_cast<int64_t>(buf.size());
    total_out += rec.at("bytes").get<int64_t>();
    if (!quiet) {
      const double dt = now_seconds() - t0;
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "%.1f",
                    static_cast<double>(total_in) / static_cast<double>(std::max<int64_t>(total_out, 1)));
      const double rate = std::nearbyint(static_cast<double>(total_rows) / std::max(dt, 1e-9));
      print("\r  sealed seg " + std::to_string(rec.at("id").get<int64_t>()) + ": " +
            qv5::group_digits(total_rows) + " rows total, " + qv5::group_digits(total_in) + " -> " +
            qv5::group_digits(total_out) + " B (" + ratio + "x), " +
            qv5::group_digits(static_cast<int64_t>(rate)) + " rows/s, queryable NOW\n");
    }
    buf.clear();
    buf_lines = 0;
    buf_records = 0;
    record_start = 0;
    record_first_line = 0;
    t_batch = now_seconds();
  }

  // Seconds until the open batch is due by its age; none while it holds no
  // whole record.
  std::optional<double> seconds_to_due(double batch_secs) const {
    if (buf_lines == 0 || (in_quotes && record_start == 0) || !held.empty()) return std::nullopt;
    return t_batch + batch_secs - now_seconds();
  }

  // Seals the whole records of the batch; a record still open (its quoted
  // field not closed) begins the next batch.
  void seal_whole_records() {
    if (!in_quotes) return seal();
    std::string open = buf.substr(record_start);
    const int64_t open_lines = buf_lines - record_first_line;
    buf.resize(record_start);
    buf_lines = record_first_line;
    in_quotes = false;
    seal();
    buf = std::move(open);
    buf_lines = open_lines;
    in_quotes = true;
  }

  // At a stop: takes the record that has not ended (its lines in the batch
  // while a quoted field is open, then `pending`, a line without its end)
  // out of the batch and returns its bytes.
  std::string take_open_record(std::string& pending) {
    std::string cut;
    if (in_quotes) {
      cut = buf.substr(record_start);
      buf.resize(record_start);
      buf_lines = record_first_line;
      in_quotes = false;
    }
    cut += pending;
    pending.clear();
    return cut;
  }
};

qv5::AppendableTable run(const std::string& table_dir, int64_t batch_lines, double batch_secs,
                         std::optional<int64_t> row_group, bool quiet) {
  Ingest in(table_dir, row_group, quiet);
  // A damaged table is refused before a line is read: refused at the first
  // seal, the lines of that batch would be gone from the stream. (A folder
  // without a manifest is left to the first append, which makes the table
  // there or refuses.)
  if (qv5::path_exists(in.t.mpath)) in.t.open_verified();
  in.t0 = in.t_batch = now_seconds();

  {
    const InputStops stops;
    std::string pending;  // a line not yet ended by LF
    char chunk[1 << 16];
    bool stopped = false;
    // Takes bytes read from the input into the batch, line by line.
    const auto take = [&](const char* data, size_t len) {
      size_t start = 0;
      while (start < len) {
        const void* lf = std::memchr(data + start, '\n', len - start);
        if (!lf) {
          pending.append(data + start, len - start);
          break;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
        const size_t line_len = pending.size() + (end - start);
        if (!in.in_quotes) {
          in.record_start = in.buf.size();
          in.record_first_line = in.buf_lines;
        }
        in.buf += pending;
        pending.clear();
        in.buf.append(data + start, end - start);
        ++in.buf_lines;
        start = end;
        in.in_quotes =
            qv5::detail::quote_open_after(std::string_view(in.buf).substr(in.buf.size() - line_len), ",", in.in_quotes);
        if (!in.in_quotes) {
          ++in.buf_records;
          if (!in.judged && in.buf_records == 1) in.first_record = in.buf;
          // Rows came after a first line that waited: the batch gathers
          // from now on as any batch does.
          if (!in.held.empty() && in.buf_records == 2) in.t_batch = now_seconds();
        }
        if (!in.in_quotes && (in.buf_lines >= batch_lines || now_seconds() - in.t_batch >= batch_secs)) {
          if (in.may_seal_early()) {
            in.seal();
          } else {
            in.hold(table_dir);
          }
        }
      }
    };
    while (true) {
      using Woken = InputStops::Woken;
      const Woken woken = stops.wait_for_input(in.seconds_to_due(batch_secs));
      if (woken == Woken::stop) {
        stopped = true;
        break;
      }
      if (woken == Woken::timeout) {
        if (const auto left = in.seconds_to_due(batch_secs); left && *left <= 0) {
          if (in.may_seal_early()) {
            in.seal_whole_records();
          } else {
            in.hold(table_dir);
          }
        }
        continue;
      }
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw qv5::OSError(errno, "<stdin>");
      }
      if (n == 0) break;
      take(chunk, static_cast<size_t>(n));
    }
    // What a pipe or socket already holds at a stop was sent before it, and
    // is gone once the program ends: it is read first (no more than it
    // holds then, so a writer that goes on cannot hold the stop back), so
    // that a line whose end is among it is whole. A file keeps what was not
    // read.
    struct stat st{};
    if (stopped && ::fstat(0, &st) == 0 && !S_ISREG(st.st_mode)) {
      int ready = 0;
      if (::ioctl(0, FIONREAD, &ready) != 0) ready = 0;
      while (ready > 0) {
        const ssize_t n = ::read(0, chunk, std::min(sizeof chunk, static_cast<size_t>(ready)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(chunk, static_cast<size_t>(n));
        ready -= static_cast<int>(n);
      }
    }
    std::string cut;
    if (stopped) cut = in.take_open_record(pending);
    if (!pending.empty()) {
      in.buf += pending;
      ++in.buf_lines;
    }
    in.seal();
    if (!cut.empty()) {
      const std::string kept = keep_unsealed(table_dir, cut);
      qv5::err_line("note: the stop came in the middle of a record (" +
                    std::string(cut.back() == '\n' ? "a quoted field still open" : "a line without its end") +
                    "): its " + qv5::group_digits(static_cast<int64_t>(cut.size())) +
                    " bytes are not in the table; they are kept in " + kept);
    }
  }
  // From here on a stop signal ends the program as usual.
  // A stream of one line: it is stored as a file of that one line is read.
  if (in.sealed_alone && !quiet)
    print(std::string("\nnote: the stream held one record only; ") +
          (in.header ? "it is stored as the table's header line, with no rows"
                     : "it is stored as a row (a file of one line is read as a row, with no header line)") +
          "\n");
  if (!quiet) {
    const size_t segs = in.t.manifest.at("segments").size();
    print("\nstream ended: " + qv5::group_digits(in.total_rows) + " rows in " +
          std::to_string(segs) + " segment(s); chain verified: " +
          (in.t.verify_chain() ? "True" : "False") + "\n");
  }
  return std::move(in.t);
}

}  // namespace

int main(int argc, char** argv) {
  return qv5::run_main(
      [&] {
        qv5::argparse::ArgumentParser parser("qv5_live");
        parser.add_argument("table_dir");
        // Refused before the first line is read: a batch of no lines would
        // seal a segment per line, and a row group of none fails the first
        // seal after its batch was taken from the input.
        parser.add_argument("--batch-lines").integer().at_least(1).default_value(int64_t(50000));
        parser.add_argument("--batch-secs").decimal().at_least(0).default_value(std::string("30.0"));
        parser.add_argument("--row-group").integer().at_least(1);
        qv5::argparse::Namespace ns = parser.parse_args(argc, argv);
        run(ns.str("table_dir"), ns.integer("batch_lines"), *ns.opt_decimal("batch_secs"),
            ns.opt_int("row_group"), false);
        return 0;
      },
      {.kind = false});
}
