// The outer frame of the stand-alone programs: runs the command line and
// turns its outcome into the exit status, the same way for every program.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv5 {

// Kept so that older entry points still compile: every program now words
// the error that ends it the same way (see run_main), whatever it asks for.
struct ExitStyle {
  const char* prefix = "error: ";
  bool kind = false;
  const char* out_of_memory = "";
};

// What a user reads for an error: one sentence, never the internal name of
// its kind. An operating-system error on a path says what happened to that
// path ("FILE: no such file", "FILE: is a folder", "FILE: not a regular
// file", "FILE: permission denied"); an error whose text alone means nothing
// to a user (a missing key, an index past the end, a field cut short) reads
// as the input being damaged.
std::string error_sentence(const std::exception& e);
class OSError;
// What happened, in the words error_sentence gives, without the path it
// happened to ("no space left on the device"; "the file size limit was
// reached" for EFBIG): for a reply that must not show where a service keeps
// its own files.
std::string what_happened(const OSError& e);
// Whether an error ends a program with status 2 (its input or its request
// cannot be used as given) rather than 1 (a failure of the install or of the
// machine: a missing engine, no memory, a full disk).
bool is_refusal(const std::exception& e);

// The status an error ends a program with: 2 for a refused input or request
// (is_refusal) and for a setting the program cannot honour (SettingError:
// the user's word, as an option is), 1 otherwise.
int error_status(const std::exception& e);

// Runs `body` and returns its status. The settings the program's libraries
// read are checked first (check_settings), so one that cannot be honoured
// ends the program before it reads its command line or touches anything.
// ExitRequest ends with its status; any error with one line "error:
// <error_sentence>" on standard error (standard output is flushed first, so
// the two stay in order) and error_status. A run whose standard output
// could not be written is a failure, not a success.
int run_main(const std::function<int()>& body, const ExitStyle& style = {});

// For a program that does not run under run_main: the settings checked as
// run_main checks them. A setting that cannot be honoured is said as
// run_main says it and 2 returned; 0 when every one holds.
int refuse_unusable_settings();

// One file's step in a run that acts on many files, the rule every such run
// follows: an error that refuses this file (is_refusal: it is not what it
// should be, or it cannot be read or written where it stands) is named on a
// line, "  !! <outcome>: <name> (<reason>)", given to `say`, and its reason
// (one line: the lines of a reader's message joined by "; ") returned, so
// the run goes on with the other files; any other error (no memory, a full
// disk) ends the run, as it would fail every file after it. The step must
// leave nothing of its own behind when it fails, so that the file stands as
// it was and a rerun takes it up afresh.
std::optional<std::string> file_step(const std::function<void(const std::string&)>& say, const std::string& outcome,
                                     const std::string& name, const std::function<void()>& step);
// How such a run ends when files failed: a refusal (status 2) "N <what>(s)
// failed, each named above with its reason: A, B" (`names` as the run's
// lines named them, in its order). Nothing happens when `names` is empty.
void refuse_failed(const std::string& what, const std::vector<std::string>& names);
// The same for a run over a tree that could not read some of its folders:
// their files were neither seen nor done, so the run is no success either.
// `unread` holds the sentences the run named them with ("DIR: permission
// denied"); the refusal adds "N folder(s) not read, each named above: ..."
// after the failed files, if any. Nothing happens when both are empty.
void refuse_unfinished(const std::string& what, const std::vector<std::string>& failed,
                       const std::vector<std::string>& unread);

// Flushes standard output and fails (OSError) when anything written to it
// was lost: a program reports before it moves its outputs into place.
void check_stdout_written();

// Writes one line (text + "\n") to standard output (the report stream, see
// report_stream) or standard error, at once; an error line comes after
// everything already written to standard output.
void out_line(const std::string& text);
void err_line(const std::string& text);

// Where report lines go: standard output, or standard error once an output
// named `output` turned out to be standard output itself. Every writer
// names its output to keep_reports_off (core's output helpers do it for
// them: check_distinct_output and OutputFile), and every report printer
// writes to report_stream(), so a data stream carries the data alone, as
// `xz -c` and `zstd -c` keep theirs.
std::FILE* report_stream();
// Sends every later report line to standard error when `output` is the file,
// pipe or terminal standard output is (the same device and inode as
// descriptor 1: /dev/stdout, /proc/self/fd/1, a FIFO or file that standard
// output was redirected to; "-"). The null device is left as it is: what a
// report and an output written there share, nobody reads. Standard output's
// reader is watched from then on (see detail::watch_reader in files.hpp): a
// writer encodes or stages nothing for a reader that has gone.
void keep_reports_off(const std::string& output);

// For a program's first line: a standard descriptor it was started without
// gets /dev/null, so that no file it opens takes that number and receives
// its report lines (which are then dropped). An output named as one of
// those closed descriptors ("-", /dev/stdout, /dev/stdin) is still refused,
// in its name, as a write into it would fail ("PATH: bad file descriptor"):
// data is never dropped with it. False when /dev/null cannot be opened.
bool hold_closed_standard_descriptors();
// Whether standard descriptor `fd` (0, 1 or 2) was closed when the program
// started.
bool standard_descriptor_was_closed(int fd);

// For a server's main thread: holds SIGINT and SIGTERM back on this thread
// and on every thread it starts afterwards, so that wait() alone takes them
// (the request threads never see them); the previous mask returns when it
// goes.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Blocks until SIGINT or SIGTERM arrives; returns the signal.
  int wait() const;

 private:
  unsigned char set_[128];    // the two signals (a sigset_t)
  unsigned char saved_[128];  // the thread's previous mask
};

// For a program that reads its command line by position: when the first
// word asks for help (-h or --help), prints `usage` (a newline added when it
// has none) on standard output and returns true, so that the program ends
// with status 0 instead of taking the word for an input.
bool answered_help(int argc, char** argv, const std::string& usage);
// Whether a word from `from` on asks for help (-h or --help): a program's
// operation answers its own usage then, whatever else stands beside it.
bool asks_help(const std::vector<std::string>& words, size_t from = 1);

class Error;
// Runs `body`; an error meaning that the input cannot be decoded (the
// engine's refusals and every other ValueError, the xz decoder's, reads past
// a stream's end, missing streams) goes to `on_fail`. Any other kind passes
// through, and so does a decode refused for its size, whose message names
// the setting that allows it, and an input that changed while it was read
// (InputChanged), which says so.
void guard_not_decodable(const std::function<void()>& body, const std::function<void(const Error&)>& on_fail);
// The refusal every decoding program gives such a file: "error: not a valid
// QV-5 file (Kind: message)" on standard error, then ExitRequest{2}.
[[noreturn]] void refuse_not_decodable(const Error& e);
// Runs `body`, which reads the file `path` as a `kind_of_file` (e.g. "QV-5
// video container"); an error meaning the file cannot be decoded (as for
// guard_not_decodable) becomes an InvalidFile that says so in a sentence,
// without the internal name of what went wrong.
void guard_invalid_file(const std::string& path, const std::string& kind_of_file,
                        const std::function<void()>& body);

// Runs `body`, which reads the input file `path` (frames, a column of
// numbers); a refusal of what the file holds (a ValueError) becomes an
// InvalidFile whose sentence names the file and gives the reason in the
// reader's words, without the error's kind.
void guard_input_file(const std::string& path, const std::function<void()>& body);

// The sentence for a container whose bytes do not decode, where no path is
// at hand: "not a valid QV-5 file (it is damaged, cut short or another kind
// of file)".
extern const char* const NOT_A_VALID_CONTAINER;

// The i-th word of a positional command line; a missing word is an
// IndexError, as indexing past the end of a list is.
const std::string& word_at(const std::vector<std::string>& words, size_t i);

}  // namespace qv5
