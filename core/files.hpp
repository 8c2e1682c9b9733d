// File helpers: whole-file reads, temporary files that clean up after
// themselves (also when the process is ended by a signal, see SignalCleanup),
// and outputs written atomically (temp file in the same directory, checked
// write and close, rename) so a failed operation never leaves partial output.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

// The name the system opens for a path a user gave: "-" names standard
// input where a path is read and standard output where one is written, as
// xz and zstd take it; any other path is itself. Messages name the path as
// it was given.
const std::string& input_os_path(const std::string& path);
const std::string& output_os_path(const std::string& path);

// Reads the whole file; OSError on failure. A device (/dev/zero, a terminal)
// is refused before anything is read, since it may never end; pipes and
// FIFOs are read to their end.
Bytes read_file(const std::string& path);
// Reads the whole of a file that has to be a regular one (a container): a
// FIFO, socket, device or folder is refused unopened, as check_regular_input
// refuses it, so the read never waits for a writer that may never come.
Bytes read_regular_file(const std::string& path);
// Reads at most `limit` bytes from the start of the file. A FIFO or socket
// is refused unopened ("PATH: not a regular file"): what a look at its start
// took would be missing from a later read of it.
Bytes read_head(const std::string& path, size_t limit);
// Refuses, without opening it (a FIFO nobody writes would block the open), a
// path that is not a regular file: a folder (EISDIR) or a FIFO, socket or
// device (OSError "PATH: not a regular file"); a missing path is the
// OSError of stat, and a file this process may not read the OSError of its
// open (EACCES: "PATH: permission denied").
void check_regular_input(const std::string& path);
// Refuses a folder to be walked that is not there (the OSError of stat:
// "PATH: no such file") or not a folder (OSError ENOTDIR "PATH: not a
// folder"): a walk of it would answer as an empty tree, which reads as done.
void check_folder_input(const std::string& path);
// The checks a command line makes of a path option before anything runs,
// each an OSError naming what is wrong ("PATH: no such file", "PATH: is a
// folder", "DIR: no such folder", "PATH: permission denied"):
// - an input file that is not there, is a folder, or may not be read. A
//   pipe or FIFO passes unopened: a road that reads to the end takes one,
//   and opening it here would wake its writer for nothing;
void check_input_file(const std::string& path);
// - a folder that is not there, is no folder, or may not be listed;
void check_readable_folder(const std::string& path);
// - an output file that could not be written where it stands: an empty
//   path ("an empty path names no file"), a folder at
//   its name, a folder above it that is missing or no folder, or one this
//   process may not create files in (an output is written beside its name
//   and renamed over it); what is written through (a device, a FIFO) must
//   take this process's writes; standard output named here takes the data
//   alone from then on (keep_reports_off); a FIFO is opened here, before
//   the work, waiting for its reader as a shell's redirection does, and its
//   reader is watched from then on (detail::watch_reader): one that leaves
//   ends the run at once, and the OutputFile later made for it writes
//   through this descriptor;
void check_output_file(const std::string& path);
// - an output folder that could not be made or written: an empty path
//   ("an empty path names no folder"), something other
//   than a folder at its name or above it, or a nearest existing folder this
//   process may not create entries in (missing folders are made with their
//   parents).
void check_output_folder(const std::string& path);
// Refuses (OSError naming `path`) an opened input that is a device: a source
// that is read to its end must have one. `st` is the descriptor's fstat.
void check_whole_readable(const struct stat& st, const std::string& path);
// Writes all of `data` to the descriptor, resuming after short writes and
// interrupts; OSError naming `path` on failure.
void write_all(int fd, BytesView data, const std::string& path);
// Writes (truncating) without the atomic dance; OSError on failure.
void write_file(const std::string& path, BytesView data);
// Writes `data` to `path` atomically (see OutputFile).
void atomic_write(const std::string& path, BytesView data);
bool path_exists(const std::string& path);
// Opens, for reading, a file a walk approved: without following a link at
// its name and without blocking on a FIFO put there since the walk. A link
// (which a walk offers under its own name) is resolved once and its end
// opened the same way. The caller checks the descriptor's fstat against what
// the walk saw (WalkedFile::same). -1 with errno when it cannot be opened.
int open_walked(const std::string& path);
// What a walk or a read saw of a file (a link's is its target's). A later
// step acts on the file only while it is still that file, unchanged: device
// and inode alone do not say so, since a removed file's inode number can come
// back at once for a new file (or a FIFO or device) put at the name, and the
// modification time alone does not either, since anyone may put it back
// (touch -r, rsync -t) after a write. The change time moves with every write,
// and nobody can set it back.
struct WalkedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // the S_IFMT bits
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};

  static WalkedFile of(const struct stat& st);
  // Whether `st` is the same file (device, inode, type) with the same size,
  // modification time and, with `with_ctime`, change time. Only a step that
  // moved the change time itself (a rename of the file) compares without it.
  bool same(const struct stat& st, bool with_ctime = true) const;
};
// Where the extension of the path's last component (after the last "/")
// starts: its last ".", provided some character other than "." stands before
// that dot within the component; path.size() when there is none. So
// "a/data.tar.gz" splits before ".gz", while ".data" and "x.d/data" have no
// extension.
size_t extension_start(std::string_view path);
std::optional<uint64_t> file_size(const std::string& path);
// The temporary directory every program uses: the first usable of $TMPDIR
// and /tmp, usable meaning a directory this process may create entries in.
// A missing or unwritable $TMPDIR is passed over, as users' tools pass it
// over; when neither is usable, /tmp, so that the failure names it.
std::string temp_dir();
// Why temporary files do not go where the environment says, or cannot go
// anywhere: one sentence for a service to log at start. nullopt when
// $TMPDIR (/tmp without it) is usable.
std::optional<std::string> temp_dir_problem();
// `path` made absolute against the working directory and normalised by its
// text alone: "." and empty components dropped, ".." taking away the one
// before it (nothing above "/"), no trailing "/". Symbolic links are not
// looked at, so "link/.." may name another directory than the file system
// would.
std::string abspath_normal(const std::string& path);
// `path` relative to the directory `start`, from the texts alone (both made
// absolute and normal first, links not looked at): "." when they are the
// same, ".." for each part of `start` below what they share.
std::string relpath_lexical(const std::string& path, const std::string& start = ".");
// `dir` and `name` joined by one "/" (none added after a trailing one); an
// empty `dir` gives `name`.
std::string path_join(const std::string& dir, const std::string& name);
// Walks the tree under the directory `root` depth first, the way the tools
// that scan folders see it. In each directory the entries that are not
// directories come first, by name in byte order, as visit(path, name); then
// its subdirectories are entered in listing order. A link to a directory is
// neither entered nor visited (a link to a file, or a dangling one, is); a
// subdirectory replaced by a link after its parent was listed is not entered
// either, but passed to unreadable (ENOTDIR). `root` itself may be a link. A
// directory that cannot be listed, or stops listing halfway, gives what it
// listed so far and is passed to unreadable(dir, errno); the rest of the
// tree goes on. `visit` returns false to end the walk. `listed`, where
// given, is told each directory's subdirectories as soon as it is listed,
// before any of its entries is visited; it returns true when it changed the
// directory (a file put back), which is then listed again.
using WalkVisit = std::function<bool(const std::string& path, const std::string& name)>;
using WalkListed = std::function<bool(const std::string& dir, const std::vector<std::string>& subdirs)>;
void walk_tree(const std::string& root, const WalkVisit& visit,
               const std::function<void(const std::string& dir, int err)>& unreadable,
               const WalkListed& listed = nullptr);
// The process umask, read once while the library loads.
mode_t process_umask();

// Refuses an output that is the same file as one of the inputs (same device
// and inode, so through symlinks and hard links too): SameFileError, before
// anything is read or written. Only a regular output can be clobbered this
// way; inputs that do not exist are left to the reader to report.
// Every program that writes a file calls it with all the files it reads.
// An output that is standard output sends the reports to standard error
// from here on (keep_reports_off), before the first of them is printed, and
// its reader is watched from here on: one already gone ends the run now. A
// FIFO is opened here, before the work, as check_output_file opens it.
// The first of check_distinct_output's checks alone, which opens nothing:
// for a caller that must refuse an output among its inputs before any
// output is opened (a FIFO that is also an input would wait on itself).
void refuse_output_among_inputs(const std::string& output, const std::vector<std::string>& inputs);
void check_distinct_output(const std::string& output, std::initializer_list<std::string_view> inputs);
void check_distinct_output(const std::string& output, const std::vector<std::string>& inputs);

// Removes a path when the process is ended by SIGINT, SIGTERM, SIGHUP,
// SIGPIPE or SIGXFSZ, where no destructor runs. The paths sit in a fixed
// table that the signal handler reads without locks or allocation; the
// handler unlinks them, restores the default action and re-raises, so the
// process still ends by the signal. The handlers are installed when the first path is registered,
// and only over the default action (an ignored signal stays ignored, a
// program's own handler stays in place). A path longer than PATH_MAX, or one
// more than the table holds, is not covered. A directory is removed after
// every file of the table, with everything it still holds (links inside are
// removed, never followed), as a TempDirectory's destructor would.
class SignalCleanup {
 public:
  SignalCleanup() = default;
  explicit SignalCleanup(const std::string& path, bool directory = false);
  ~SignalCleanup() { disarm(); }
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  SignalCleanup(SignalCleanup&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  SignalCleanup& operator=(SignalCleanup&& o) noexcept;
  // The path is no longer removed on a signal.
  void disarm();

 private:
  int slot_ = -1;
};

// Holds the clean-up signals back on this thread (and installs the
// clean-up handlers) for its lifetime: a file created and then registered
// inside one is never left behind by a signal that lands in between. A held
// signal is delivered when the guard ends.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  unsigned char saved_[128];  // the thread's previous signal mask
};

namespace detail {
// The reader of an output written through to a pipe, a FIFO, a socket or a
// terminal is watched while the output is written: the moment it has gone
// (the pipe's read end closed, the terminal hung up), the run ends as a
// write into it would have ended it (SIGPIPE, or SIGHUP for a terminal, the
// temp files removed by SignalCleanup; where the program ignores that
// signal, status 1 and "error: SHOWN: broken pipe"), however long it would
// otherwise have worked or staged before its first write. A reader already
// gone ends the run here, before anything is read or staged. Returns
// whether `fd` has such a reader (false for a file or a device, which are
// not watched). Watching ends with end_reader_watch on any descriptor of the
// same pipe, file or terminal.
bool watch_reader(int fd, const std::string& shown);
void end_reader_watch(int fd);
// Ends the run now, as watch_reader would, when the reader of `fd` has gone:
// for a writer about to stage more for it.
void check_reader(int fd, const std::string& shown);
// The temp paths SignalCleanup holds, removed now (async-signal-safe), and
// whether a signal handler is the one that removes them.
void remove_temp_paths_now();
bool is_temp_cleanup_handler(void (*handler)(int));
}  // namespace detail

// A directory held open by its descriptor. Names below it are made and
// opened relative to the descriptor, one component at a time and never
// through a symbolic link, so a component swapped for a link meanwhile
// cannot send a write anywhere else.
class OpenDirectory {
 public:
  // Opens `path` (links followed: the directory the caller named).
  explicit OpenDirectory(const std::string& path);
  ~OpenDirectory();
  OpenDirectory(OpenDirectory&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OpenDirectory& operator=(OpenDirectory&& o) noexcept;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  int fd() const { return fd_; }
  // The path it was opened by, extended by each component: for messages.
  const std::string& path() const { return path_; }
  // The subdirectory `name` (one component), made first (0777 & ~umask)
  // when `create` is set and it is missing. A link there is never followed:
  // OSError ELOOP; anything else that is not a directory: OSError ENOTDIR.
  OpenDirectory subdirectory(const std::string& name, bool create) const;
  // What `name` is, the link itself for a link; nullopt when it is missing.
  std::optional<struct stat> stat_entry(const std::string& name) const;
  // Opens the folder `path` the way a run may trust where it leads: each
  // folder on the way is opened without following a link, and a link met
  // there is followed only where the running user or root owns it (a
  // user's own `~/link/out` stays theirs to use); a link another user owns
  // is refused, OSError ELOOP "LINK is a symbolic link that another user
  // owns (uid N), which is not followed". Nullopt where the folder cannot
  // be opened (missing, no folder, no search right, too many links): the
  // caller's own checks say why.
  static std::optional<OpenDirectory> without_foreign_links(const std::string& path);

 private:
  OpenDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A temporary file created with mkstemps (mode 0600) in `dir` (default the
// system temporary directory), named prefix + random + suffix. The file is
// removed when the guard goes out of scope unless release() was called, and
// on the clean-up signals while it is held.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = "", const std::string& prefix = "qv5",
                    const std::string& dir = "");
  // The same, made in an opened directory (O_EXCL, never through a link);
  // commit() then takes a name in that directory.
  TempFile(const OpenDirectory& dir, const std::string& suffix, const std::string& prefix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `data` at the current offset; OSError on failure.
  void write(BytesView data);
  // Closes the descriptor (checked); the file stays until destruction.
  void close();
  // Opens the file at its name again, for appending, after close(): for a
  // file that another writer made by its name (path()) meanwhile.
  void reopen();
  // Makes what was written durable (fsync through the open descriptor)
  // before commit() names it: a crash after the rename then never leaves a
  // short or empty file under that name. OSError on failure.
  void sync();
  // Renames the file to `dest`; afterwards nothing is removed.
  void commit(const std::string& dest);
  // The same, but never over an existing name (a dangling link included):
  // false, with the file still owned, when `dest` is taken. OSError for
  // other failures.
  bool commit_new(const std::string& dest);
  // Forget the file: it will not be removed.
  std::string release();

 private:
  std::string path_;
  int fd_ = -1;
  int dir_fd_ = -1;   // the directory, for a file made in an OpenDirectory
  std::string name_;  // its name there
  bool owned_ = true;
  SignalCleanup on_signal_;
};

// A temporary file without a name (mode 0600) in `dir` (default the system
// temporary directory): made with O_TMPFILE, or where the file system lacks
// it, made and unlinked at once. Its space is freed when the descriptor
// closes, at destruction or when the process dies, even by SIGKILL, so no
// run ever leaves it behind. path() ("/proc/self/fd/N") opens it again in
// this process: readers open it there, and an OutputFile given that path
// writes through the descriptor.
class UnnamedTempFile {
 public:
  explicit UnnamedTempFile(const std::string& dir = "");
  ~UnnamedTempFile();
  UnnamedTempFile(const UnnamedTempFile&) = delete;
  UnnamedTempFile& operator=(const UnnamedTempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Appends `data`; a failure names the folder the file is in.
  void write(BytesView data) { write_all(fd_, data, dir_); }

 private:
  int fd_ = -1;
  std::string path_;
  std::string dir_;
};

// A temporary directory made with mkdtemp (mode 0700) in `dir` (default the
// system temporary directory), named prefix + random. The directory and
// everything in it are removed when the guard goes out of scope; failures of
// that removal are ignored. A clean-up signal removes it too, with whatever
// it holds, so an interrupted program leaves nothing behind.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "tmp", const std::string& dir = "");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SignalCleanup on_signal_;
};

// The owner, group and permission bits a file written for another (a
// container in place of or beside its original, a copy of it, a commit
// file in a folder) takes from it, as gzip and xz give them when root runs
// them: whoever could read the original reads what holds its bytes, and
// nobody else.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
  // A file's owner and group, and its read and write bits (a container is
  // no program). A folder's, for a file made in it: its files are read and
  // written by whom may read and write there.
  static FileOwner of(const struct stat& st);
};

// An output file being written: opening, writing and committing it report
// every failure against the destination the caller named, never a temp name.
//
// A regular destination, or a missing one, is written to a temp file in its
// directory that replaces it on commit(), so a failed run leaves the old file
// (or nothing) in place:
// - an existing file keeps its permission bits and, where permitted, its
//   owner and group; a new file gets 0666 & ~umask, as any program gives;
// - a symbolic link stays a link: the chain is followed and the file it ends
//   at is replaced (or created, for a dangling link);
// - a file with several hard links is replaced under this name only; its
//   other names keep the old contents. Atomic replacement wins over keeping
//   the links, because writing in place would leave a half-written file on
//   any failure.
// A destination that is not a regular file (/dev/null, a FIFO, a terminal,
// /dev/stdout and other links through /proc) is opened and written through
// as it is, never renamed over; such output cannot be held back on failure.
// Its reader, where it has one that can go (a pipe, a FIFO, a socket, a
// terminal), is watched until close() (see detail::watch_reader). "-" is
// standard output. A directory is refused at once, before any input is read.
//
// Standard output named as the destination (see keep_reports_off) takes the
// data alone: the program's report lines go to standard error from then on.
class OutputFile {
 public:
  explicit OutputFile(const std::string& dest);
  // The file `name` in an opened directory, reported as `shown`: written to
  // a new temp file there and renamed onto `name`, which is replaced as it
  // is (a link there is replaced, never followed). A directory is refused.
  OutputFile(const OpenDirectory& dir, const std::string& name, const std::string& shown);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& o) noexcept;
  const std::string& path() const { return dest_; }
  // Whether writes go to a temp file that only commit() moves into place
  // (false when writing through to a pipe, a device or an inherited
  // descriptor, where every write is seen at once).
  bool staged() const { return tmp_.has_value(); }
  // Whether the output is written through to the null device: nothing ever
  // reads what it takes.
  bool discards() const { return discards_; }
  // The temp file that commit() moves into place, for a writer that reads
  // back what it wrote, with the reader a user will run, before it reports
  // success; nullptr when writing through. Read it after close().
  const std::string* staged_path() const { return tmp_ ? &tmp_->path() : nullptr; }
  // Ends the run when the output is written through to a reader that has
  // gone (see detail::watch_reader): for a writer about to stage more.
  void check_reader() const;
  // The permission bits a new file gets, taken as given rather than masked
  // by the umask (by default 0666 & ~umask). A file being replaced keeps
  // its own mode whatever is set here. Call before close().
  void set_new_file_mode(mode_t mode) { new_mode_ = mode & 07777; }
  // The owner, group and bits the file takes at close(), before it is moved
  // into place (give_owner), whether it is new or replaces one: for a file
  // written for another (a commit file in another user's table). Call
  // before close(); owner_problem() then says what could not be given.
  void set_owner(const FileOwner& owner) { owner_ = owner; }
  const std::optional<std::string>& owner_problem() const { return owner_problem_; }
  void write(BytesView data);
  // Closes the file (checked) and gives it its final mode and owner; nothing
  // is visible at the destination yet.
  void close();
  // Closes when still open, then moves the file into place (or hands it to
  // the CommitAfterReport guard of this thread).
  void commit();

 private:
  friend class CommitAfterReport;
  void commit_now();
  std::string dest_;    // as the caller named it
  std::string target_;  // the name that is replaced: dest_ with links followed
  std::optional<TempFile> tmp_;            // absent when writing through
  std::optional<struct stat> existing_;    // the file being replaced
  int fd_ = -1;                            // the write-through descriptor
  bool discards_ = false;
  bool watched_ = false;                   // fd_ has a reader that is watched
  std::optional<mode_t> new_mode_;
  std::optional<FileOwner> owner_;
  std::optional<std::string> owner_problem_;
};

// An output that nobody may read before a check over all of it has passed
// (a decode whose digest is compared at its end). A staged destination (a
// regular file) takes the writes as they come, since nothing of it is
// visible before its commit(). A destination written through (a pipe, a
// terminal, a device) cannot be held back, so the writes go to a private
// scratch file instead: unnamed, mode 0600, in the temporary directory
// (temp_dir()), its space freed however the process ends. release() copies
// it on once the check has passed. The null device gets nothing at all, as
// nobody reads it. Memory stays one copy buffer whatever the output's size;
// the scratch takes the output's size on disk. A scratch directory without
// room is an OSError that says so, with nothing sent on. Nothing more is
// held once the destination's reader has gone: the run ends there (see
// detail::watch_reader).
class CheckedOutput {
 public:
  explicit CheckedOutput(OutputFile& out) : out_(out) {}
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;
  void write(BytesView data);
  // Sends what was held on to the destination; call once the check passed.
  void release();

 private:
  [[noreturn]] void scratch_failed(int err) const;
  OutputFile& out_;
  std::optional<UnnamedTempFile> scratch_;
  std::string scratch_dir_;
  uint64_t held_ = 0;
};

// Whether `name` is that of an OutputFile's temp file whose process has
// ended where nothing of it ran to remove it (kill -9): the name carries
// its maker's mark (see detail::process_mark), and only a mark this run can
// tell as ended counts. The helper removes such files beside each output;
// a tool that walks a tree of outputs may too (a plain file of this user).
bool is_stale_output_temp(std::string_view name);
// Removes such files from `dir` now (each folder is otherwise looked at once
// per process): for a parent whose worker process was killed while it wrote
// there. Nothing here is an error.
void remove_stale_output_temps(const std::string& dir);

// Whether an OutputFile for `dest` writes through to what is there (a pipe, a
// terminal, a device, a descriptor named through /proc such as /dev/stdout)
// rather than replacing a file: such a name is used as given, never given a
// suffix of its own.
bool written_through(const std::string& dest);

// An OutputFile holding all of `data`, closed and ready to commit(): callers
// that report on the output first move it into place after the report.
// `new_file_mode` as OutputFile::set_new_file_mode.
OutputFile stage_output(const std::string& path, BytesView data,
                        std::optional<mode_t> new_file_mode = std::nullopt);

// Gives the open file `fd` the owner and group (fchown), then the bits
// (fchmod) of `owner`. Where this process may not give the owner or the
// group (a user other than root, a group it is not in), what it may is
// given and the bits are narrowed so that nobody reads the file who could
// not read the original: the group's bits go where the group could not be
// given. Returns nullopt when everything was given, else why not, a phrase
// without a path ("this process may not give it the owner uid 65534 and
// group gid 65534 (operation not permitted)"), for a caller that then keeps
// the original. OSError (naming `shown`) when the bits cannot be set.
std::optional<std::string> give_owner(int fd, const FileOwner& owner, const std::string& shown);
// The same for the regular file at `path`, opened without following a link
// there (OSError ELOOP for a link, EINVAL for anything but a regular file):
// for a staged file a writer made by its name.
std::optional<std::string> give_owner_at(const std::string& path, const FileOwner& owner);

// Makes the folder `dir` and its missing parents as `mkdir -p` does (`mode`
// & ~umask), each folder it makes given the owner and group of the folder
// it is made in, as the records and files a tool writes there take them: a
// run by root in another user's folder leaves them folders they own. Where
// this process may not give them (a user other than root), a folder stays
// this user's, as any program makes it. OSError naming `dir` where one
// cannot be made, or what stands at its name is no folder.
void make_folders(const std::string& dir, mode_t mode = 0777);

// A record a tool keeps in a folder about the files there (its ledger, at
// `path`), created 0600 where it is missing, opened without following a
// link: it takes the folder's owner and group, whose files it describes
// (a run by root in another user's folder leaves the owner's next run a
// ledger it can append to), and no permission bits wider than it has nor
// than `described`, the bits of a file it describes (its digests say what
// that file holds). Given as give_owner gives, the same result; nothing
// is changed where all is so already, nor where the record is another
// user's and this process is not root. A link (OSError ELOOP) or anything
// but a regular file at `path` is refused, as open_record says.
std::optional<std::string> give_record_owner(const std::string& path, mode_t described = 0666);

// Opens the record at `path` with `flags` (never following a link, never
// waiting on a FIFO; made with `create_mode` under O_CREAT), the
// descriptor the caller's. Every road that reads, appends to or gives away
// a ledger opens it here, so what stands at its name and is no ledger is
// said in one sentence whichever road meets it: a link "PATH is a symbolic
// link, which is not read as a ledger" (OSError ELOOP), a folder "PATH: is a
// folder", a FIFO, socket or device "PATH: not a regular file" (ENODEV).
int open_record(const std::string& path, int flags, mode_t create_mode = 0600);

// What stands at a name a tool was to write and will not: "SHOWN is a
// symbolic link" (as a bundle's extraction refuses one), "SHOWN is a
// folder", "SHOWN is not a regular file", or "SHOWN holds a file this run
// did not write".
std::string stands_at(const std::string& shown, const struct stat& st);

// An output written at a name the run's user gave (a manifest, a report)
// where another user may have put something first: a regular file there is
// replaced at that name, never followed or written through (what a link
// put at its name meanwhile leads to is left as it is), and so is a missing
// name. Written through as it is: a device (no user but root makes one) and
// this process's own descriptors ("-", /dev/stdout, /proc/self/fd/N). A
// link anywhere else, a FIFO or a socket at the name is refused in the
// sentence of stands_at ("PATH is a symbolic link", "PATH is not a regular
// file"; OSError, a refusal), before any work, never opened: what it leads
// to is not the run's to write, nor is a FIFO's reader its to feed.
void check_output_at_given_name(const std::string& path);
OutputFile output_at_given_name(const std::string& path);

// A name a tool uses holds its own work or nothing: refused with the
// sentence of stands_at (and what the caller adds), a refusal (status 2).
class NameTaken : public QV5Error {
 public:
  using QV5Error::QV5Error;
};

// A file a tool writes at a name of its own use (a container beside its
// original, a copy in a destination, a sidecar): made under a private
// temporary name in the name's folder (its maker's mark in it, so that the
// next run removes what a killed one left), then put at the name only where
// nothing stands there (place_new) or where the very file the tool's own
// record names stands (place_over), as it stands at that moment. Anything
// else at the name (a user's file, another tool's, a link, a folder) is
// never removed, replaced or written through: NameTaken, and the staged
// file goes. What was not placed is removed at destruction, and on the
// clean-up signals.
class OwnOutput {
 public:
  // In the folder of `dest` (its path followed as given), reported as
  // `shown` (default `dest`).
  explicit OwnOutput(const std::string& dest, const std::string& shown = "");
  // At `name` in an opened folder, reported as `shown`.
  OwnOutput(const OpenDirectory& dir, const std::string& name, const std::string& shown);
  OwnOutput(const OwnOutput&) = delete;
  OwnOutput& operator=(const OwnOutput&) = delete;

  // The staged file: a writer writes here (an OutputFile or the engine
  // given this path replaces it by rename; it is an empty file of mode 0600
  // until then).
  const std::string& path() const { return tmp_->path(); }
  const std::string& shown() const { return shown_; }
  // Gives the staged file `owner` as give_owner does (the same result);
  // applied again to what stands at path() when the writer replaced it.
  std::optional<std::string> take_owner(const FileOwner& owner);
  // Puts the staged file at the name, where nothing stands (a dangling
  // link is something): NameTaken naming what does. Returns the placed
  // file's identity, for a clean-up that removes only it.
  WalkedFile place_new();
  // Puts it at the name in place of the tool's own file `own` (found there
  // by the caller and checked against its record): the two are exchanged
  // at once, and what came out is kept only if it is `own` unchanged
  // (device, inode, size, modification and change time); otherwise they
  // are exchanged back and NameTaken names what stands there. The old file
  // is then removed.
  WalkedFile place_over(const WalkedFile& own);
  // Where nothing stands, place_new; else place_over(*own), or NameTaken
  // when `own` is nullopt.
  WalkedFile place(const std::optional<WalkedFile>& own);

 private:
  UniqueFd dir_;
  std::string name_;
  std::string shown_;
  std::optional<TempFile> tmp_;
  std::optional<FileOwner> owner_;
  // The staged file opened for its placing (O_NOFOLLOW, checked regular).
  int open_staged();
  [[noreturn]] void refuse_taken(const struct stat& st);
};

// Holds back, while it lives, the final rename of every OutputFile that this
// thread commits, so a program whose library calls write their outputs can
// still report first and move the outputs into place after (the engine's
// order): a report that cannot be written then leaves no output. Outputs
// written through (not regular files) are not held. Guards nest; the files
// held by a guard that ends without commit() are removed.
class CommitAfterReport {
 public:
  CommitAfterReport();
  ~CommitAfterReport();
  CommitAfterReport(const CommitAfterReport&) = delete;
  CommitAfterReport& operator=(const CommitAfterReport&) = delete;
  // Checks that standard output took everything written to it (OSError
  // otherwise, nothing moved), then moves the held files into place in the
  // order they were committed.
  void commit();

 private:
  friend class OutputFile;
  std::vector<OutputFile> held_;
  CommitAfterReport* outer_;
};

}  // namespace qv5
