// The operating-system services shrinkdir needs, behind one interface.
//
// One implementation per platform is compiled in (posix/ or win32/); CMake
// picks it. Each section below has a file of its own there: process_*.cc,
// threads_*.cc, files_*.cc (with names.cc for the text rules every platform
// shares) and command_*.cc. Nothing here names an OS type: handles are opaque
// and errors come back as text. Unless a comment says otherwise, every
// function may be called from any thread.
#ifndef SHRINKDIR_PLATFORM_PLATFORM_H_
#define SHRINKDIR_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"

namespace platform {

// --- Process set-up --------------------------------------------------------

// Lowers the scheduling priority of the whole process below normal. Must be
// called before any thread is started so that every thread and child process
// inherits it. Never raises the priority. Failure is ignored: running at the
// normal priority is still correct.
void LowerPriority();

// How many files the process may hold open at once (ulimit -n), or 0 where
// no such limit is known (Windows, or none set).
unsigned long OpenFileLimit();

// Makes the character rules (CharLength) follow the user's locale.
void UseUserLocale();

// Takes over the signals that stop a run: SIGINT, SIGTERM and SIGHUP (on
// Windows Ctrl-C, Ctrl-Break and the console being closed). From now on they
// set the stop request (StopRequested) instead of ending the process at once.
// On POSIX they are blocked in every thread (call this first in main, before
// any other thread exists, so that all inherit it) and received by one
// thread of their own, whatever the signal mask the program was started
// with. A signal that was ignored when the program started stays ignored,
// here and in every tool. SIGPIPE is ignored from now on, so that a write to
// a pipe without a reader fails with an error instead, and SIGCHLD is put
// back to its default, without which no tool's end could be waited for.
// Tools start with the dispositions and the signal mask the program was
// started with. Main thread only. Returns an empty string, or why some
// signal could not be taken over; that signal then keeps the disposition it
// had.
std::string CatchStopSignals();

// True once a stop signal has come, or a tool has died of one that the
// program catches (Ctrl-C at a terminal reaches the tools too).
bool StopRequested();

// Ends the process by the first stop signal that came, as if it had never
// been caught, so that the parent sees how the run ended; on Windows with
// exit status 130. Call only when StopRequested(). Does not return.
[[noreturn]] void ExitByStopSignal();

// The exit statuses that a stop gives, as --help words them after other
// text on its line: "128+N stopped by signal N" on POSIX, "130 stopped by
// Ctrl-C," and a line more on Windows.
std::string StopStatusText();

// How long a stopped run waits, once no tool runs and no job is in
// progress, for its workers to write their last reports before it ends
// without them (a stalled reader).
constexpr unsigned kStopGraceMs = 500;

// While one lives, a job is in progress: its tool and every step on its
// files before and after the tool. A stopped run waits for every job in
// progress however long it takes, so that no step on the user's files is
// cut off; only the report, which a stalled reader can hold up for ever, is
// abandoned after kStopGraceMs. Make one once a job is taken, before any
// step on its files, and let it go just before the job's report is written.
// Any thread; one per job.
class JobInProgress {
 public:
  JobInProgress();
  ~JobInProgress();
  JobInProgress(const JobInProgress&) = delete;
  JobInProgress& operator=(const JobInProgress&) = delete;

  // False when a stop had been requested already: the job must then not be
  // begun at all (a stopped run that has gone idle would not wait for it).
  bool began() const { return began_; }

 private:
  bool began_;
};

// --- Standard output -------------------------------------------------------

// What has become of standard output.
enum class OutputState {
  kOpen,        // writes go through
  kReaderGone,  // a pipe whose reader has gone: nothing written can be read
  kFailed,      // a write failed otherwise (StandardOutputError says why)
};

// Writes size bytes to standard output in full, as a text stream does ("\n"
// becomes CR LF on Windows), and returns the state afterwards. Waits while a
// non-blocking output is full. Once the state is no longer kOpen nothing more
// is written, and no tool is started any more (RunCommand
// refuses): its report could not be delivered. A reader that has gone counts
// as kReaderGone only when SIGPIPE was not ignored at start; otherwise it is
// kFailed, like any write error.
// Not for concurrent use: callers hold JobLock, or run before the workers.
OutputState WriteStandardOutput(const char* data, std::size_t size);

// Looks, without writing, whether standard output is a pipe whose reader has
// gone, and returns the state (by the same rules as WriteStandardOutput).
OutputState CheckStandardOutput();

// The system's reason for the first failed write, captured when it failed;
// empty while the state is kOpen.
std::string StandardOutputError();

// Ends the process as a writer to a pipe without a reader does: on POSIX by
// SIGPIPE, on Windows with exit status 1. Does not return.
[[noreturn]] void ExitReaderGone();

// Whether standard error is a terminal (a console on Windows), where a
// person rather than a script reads it.
bool StandardErrorIsTerminal();

// --- Mutual exclusion ------------------------------------------------------

// A non-recursive lock between the threads of this process. Never take it
// twice from the same thread.
class CAPABILITY("mutex") Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Enter() ACQUIRE();
  void Leave() RELEASE();

 private:
  friend class Condition;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lets threads that hold a Lock wait, without holding it, until another
// thread says that what they wait for may have changed.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds lock. Leaves it while waiting for WakeAll and holds it
  // again on return. May also return without a WakeAll: callers check what
  // they wait for again.
  void Wait(Lock& lock) REQUIRES(lock);

  // Wait, but returns after about milliseconds at the latest.
  void WaitFor(Lock& lock, unsigned milliseconds) REQUIRES(lock);

  // Wakes every thread waiting in Wait. Call it with the lock held, having
  // changed what they wait for.
  void WakeAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds a Lock for the lifetime of the guard.
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~LockGuard() RELEASE() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// --- Threads -----------------------------------------------------------------

// An opaque, pointer-sized thread handle. nullptr is never a valid handle.
using ThreadHandle = void*;
using ThreadEntry = unsigned (*)(void* parameter);

// Creates a thread that will run entry(parameter), but not before
// ResumeThread is called on its handle. Returns nullptr when the thread
// cannot be created, and then stores the system's reason in *error (when
// error is not nullptr).
ThreadHandle BeginThreadSuspended(ThreadEntry entry, void* parameter, std::string* error = nullptr);

// Lets a thread created by BeginThreadSuspended run. Returns false, with the
// system's reason in *error, when it cannot: the thread then never runs any
// of entry, and its handle must only be closed.
bool ResumeThread(ThreadHandle handle, std::string* error = nullptr);

// Releases a handle. The thread itself goes on running unaffected.
void CloseThreadHandle(ThreadHandle handle);

// Returns when every thread in handles[0..count), each of them resumed, has
// returned from its entry; at once when count is 0. Any number of handles
// may be given. When the system's own wait fails, it waits another way, which
// cannot fail, so that nothing the threads use is released under them, and
// returns the system's reason; otherwise returns an empty string.
std::string WaitForAllThreads(const ThreadHandle* handles, std::size_t count);

// Returns false once every thread in handles[0..count), each of them
// resumed, has returned from its entry: the caller then waits for them with
// WaitForAllThreads. Returns true instead, without waiting for them, once a
// stop has been requested, no tool started by RunCommand runs,
// no JobInProgress lives, and kStopGraceMs have passed since then with some
// thread still in its entry (blocked writing to a stalled reader, say): the
// caller then ends the process by ExitByStopSignal, which ends those threads
// with it. Main thread.
bool AwaitThreadsOrStop(const ThreadHandle* handles, std::size_t count);

// Suspends the calling thread for the given number of milliseconds.
void SleepMilliseconds(unsigned milliseconds);

// --- Files and directories ---------------------------------------------------

// Paths are bytes on POSIX. On Windows they are UTF-8 throughout, and every
// file operation uses their wide form, so that a name the ANSI code page
// cannot show is still found, and only ever its own file.

// Lists the entries of one directory whose names match a wildcard pattern.
// The pattern is a path whose last component may hold '*' (any run of
// characters) and '?' (any one character); letters match without regard to
// case. The rest of the pattern names the directory (the current directory
// when there is none). Names come without their directory. A directory that
// cannot be read yields nothing, and error() then says why.
class DirectorySearch {
 public:
  explicit DirectorySearch(const std::string& pattern);
  ~DirectorySearch();
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // Stores the next matching name and returns true, or returns false when
  // there are no more.
  bool Next(std::string* name);

  // Empty while the search goes well, and when the directory was read to
  // its end, whether anything matched or not. Otherwise the system's reason
  // why the directory could not be read, captured when it failed.
  const std::string& error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when name matches the wildcard pattern ('*', '?', ASCII letters
// compared without regard to case, every other byte compared exactly).
bool MatchesPattern(const std::string& name, const std::string& pattern);

// text with its ASCII capital letters made small, as MatchesPattern and a
// file system that ignores case (vfat, NTFS) compare names; every other
// byte stays.
std::string AsciiLowerCase(const std::string& text);

// What measuring a file found.
struct FileMeasure {
  bool ok = false;  // a regular file was opened and its size read
  std::uint64_t size = 0;
  std::string error;  // when not ok: why, captured where it failed
};

// Opens path for reading, reads its size, and closes it again. Only a regular file, after following
// symbolic links, counts: a directory, FIFO, socket or device is never opened for reading, and
// opening never waits for another process. While the process is out of file descriptors or handles,
// opening is retried for about 10 seconds before it fails. The file is never open in a way that a
// child process started meanwhile by another thread could inherit: an inherited handle would keep
// the tool on another file from replacing or deleting this one.
FileMeasure MeasureFile(const std::string& path);

// Which file a name held when it was looked at: two looks that agree on
// all of these saw the same file, unchanged in between (the change time
// moves on every write, rename or change of attributes).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t change_time = 0;  // in nanoseconds
  // The names the file has (hard links). Not compared: a new link moves the
  // change time anyway.
  std::uint64_t links = 0;
  // Nanoseconds since 1970-01-01 UTC, as finely as the file system keeps
  // them; not compared below.
  std::int64_t access_time = 0;
  std::int64_t modification_time = 0;
  // A directory itself (never a symbolic link to one); not compared below.
  bool directory = false;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           change_time == other.change_time;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
  // The same file (or directory), whatever became of its size and times.
  bool SameEntryAs(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// A regular file held open for reading, never inheritable by a child. A
// symbolic link as the path's last component is not followed (link() tells
// it apart), and a FIFO, socket or device is never opened. While the process
// is out of file descriptors or handles, opening is retried as MeasureFile
// does.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opened: a regular file.
  bool ok() const;
  // The path is a symbolic link, which was not opened.
  bool link() const;
  // When not ok, why, captured where it failed.
  const std::string& error() const;
  // The file as it was when opened.
  const FileIdentity& identity() const;

  // Reads up to size bytes at offset into buffer, setting *got: 0 at the
  // end of the file. Any number of threads at once.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
              std::string* error) const;

  // Makes a new file at to (which must not exist) holding exactly this
  // file's bytes, readable and writable by the owner only: a clone that
  // shares the blocks where the file system can, else a copy. Leaves
  // nothing at to when it fails.
  bool CopyTo(const std::string& to, std::string* error) const;

  // Gives this file the permissions, owner, group and extended attributes
  // (with them POSIX ACLs and security labels) of original; on Windows its
  // attributes (read-only, hidden, system, archive...) and access list.
  bool TakeAttributesOf(const OpenFile& original, std::string* error) const;

  // Starts writing this file's data to the disk without waiting for it, so
  // that the Sync of several files that follows finds their data on its way
  // and the file system can commit them together. Where the system offers
  // no such start, does nothing; Sync alone is what makes the file durable.
  void StartSync() const;

  // Writes this file's data and attributes through to the disk.
  bool Sync(std::string* error) const;

  // Closes the file; identity() stays. Windows renames no file, and
  // replaces none, that is open anywhere.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a name holds now, without following a symbolic link. *exists is
// false, and nothing else is set, when there is no entry of that name.
bool LookAt(const std::string& path, FileIdentity* identity, bool* exists, std::string* error);

// Gives the entry at path (a symbolic link itself, not what it names) the
// access and modification times of times, to the nanosecond where the file
// system keeps them so finely. Its change time becomes now.
bool SetFileTimes(const std::string& path, const FileIdentity& times, std::string* error);

// Renames from to to in one step, replacing whatever file to names.
bool RenameReplacing(const std::string& from, const std::string& to, std::string* error);

// Renames from to to in one step unless to exists (as any kind of entry, a
// dangling symbolic link included): then nothing changes, *taken is set and
// false returned. Where the file system cannot rename that way, a hard link
// and the removal of from do the same.
bool RenameNotReplacing(const std::string& from, const std::string& to, std::string* error,
                        bool* taken);

// Removes the name path of a file.
bool RemoveFile(const std::string& path, std::string* error);

// Makes the directory path, readable, writable and searchable by the owner
// only, and hidden where the system marks files so. Fails when it exists.
bool MakePrivateDirectory(const std::string& path, std::string* error);

// Whether path may be a directory of this user's own: a directory itself
// (not a link to one, nor a Windows junction), not a mount point (on the
// device of the directory holding it), and, on POSIX, owned by the running
// user.
bool IsOwnPlainDirectory(const std::string& path);

// Removes the directory path with everything in it, never following a
// symbolic link out of it.
bool RemoveTree(const std::string& path, std::string* error);

// Writes the entries of a directory (its names, not its files' data)
// through to the disk. An empty path is the current directory. Windows has
// no such call: there it does nothing. RenameNotReplacing writes its rename
// through itself there; RenameReplacing does so only where it falls back to
// a plain rename, not through ReplaceFileW.
bool SyncDirectory(const std::string& directory, std::string* error);

// A directory held open, so that the files in it are reached in that very
// directory whatever later happens to its name: on Linux through its
// descriptor; on Windows the handle, open without delete sharing, keeps it
// from being renamed or removed while it is held. Any thread.
class HeldDirectory {
 public:
  // directory is empty (the current one) or ends in a separator; a link
  // there is followed, as listing it does.
  explicit HeldDirectory(const std::string& directory);
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  bool ok() const;
  const std::string& error() const;
  // The directory held: device and inode are what count.
  const FileIdentity& identity() const;
  // A path that reaches name (a plain name, no separator) in the directory
  // held; for "", the directory itself, as DirectoryLock and SyncDirectory
  // take it. Without a way to reach it by its descriptor (no /proc), the
  // directory's name as given.
  std::string Reach(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An advisory lock on a directory (an empty path is the current
// directory), held for the life of the object. Other processes that lock
// the same directory, and other objects of this process, wait for it or are
// refused; the system lets it go when the process ends however it ends.
// Locks of one directory never block its ordinary use.
class DirectoryLock {
 public:
  // With wait, returns once the lock is held; without, at once.
  DirectoryLock(const std::string& directory, bool wait);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const;
  // Not held because another holder has it (only without wait).
  bool busy() const;
  // Why it is not held, when not busy.
  const std::string& error() const;
  // For a directory this run made for itself: a path that reaches the very
  // directory locked, even should another user rename its name or plant a
  // link in its place meanwhile, once it is checked to be a directory that
  // only this user can enter. False with the reason when it is not.
  bool PinnedPath(std::string* path, std::string* error) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of this process, to tell its files from another run's.
unsigned long ProcessNumber();

// Whether path names a directory (after following symbolic links).
bool IsDirectory(const std::string& path);

// The separator a user of this platform writes between a directory and a
// name: '/' on POSIX, '\\' on Windows.
char PathSeparator();

// The directory part of a path: everything up to and including its last
// separator ('/' on POSIX; '\\', '/' or a drive colon in second place on
// Windows); empty when there is none (the current directory).
std::string DirectoryPart(const std::string& path);

// The report name of a path: its last component without its extension. The
// component starts after the last '\' or '/', or after a drive colon in
// second place; the extension runs from the component's last '.' to its end.
// Separators and dots are recognised character by character in the user's
// multi-byte encoding. The whole path counts, however long; the result is
// cut to at most 255 characters.
std::string FileNamePart(const std::string& path);

// The path without the extension FileNamePart finds in its last component.
std::string WithoutExtension(const std::string& path);

// The length in bytes of the character that starts text, in the encoding of
// the program's paths (the user's multi-byte encoding on POSIX, UTF-8 on
// Windows); 1 for a byte that starts no valid character. available is at
// least 1.
std::size_t CharacterLength(const char* text, std::size_t available);

// The program's arguments, argv[0] included. On POSIX argv as it is. On
// Windows read from the system as wide text and given in UTF-8, never
// through the ANSI code page, which would map a character it lacks to a
// look-alike, and so one directory's name to another's.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// text (a path, or a message holding one) as standard output and standard
// error carry it: on POSIX unchanged; on Windows converted from UTF-8 to the
// ANSI code page, with '?' for each character that the code page cannot
// show, never a look-alike.
std::string ShownText(const std::string& text);

// --- Files of the result cache ---------------------------------------------------

// The place for this user's cached data: $XDG_CACHE_HOME when it is an
// absolute path, else $HOME/.cache, on POSIX; %LOCALAPPDATA% on Windows.
// Empty, with the reason in *error, when none is known.
std::string UserCacheDirectory(std::string* error);

// directory and name joined by this platform's separator (none is added
// after a directory that already ends in one).
std::string JoinPath(const std::string& directory, const std::string& name);

// Makes the directory path and every missing parent (with the default
// permissions). True when it exists as a directory afterwards.
bool MakeDirectories(const std::string& path, std::string* error);

// Reads the regular file at path from start to end, handing its bytes to
// sink in order, a block at a time. False, with the reason in *error, when
// it cannot be opened or read; *missing (when given) then says whether it
// did not exist. The file is opened as MeasureFile opens it: never
// inheritable, never waiting on a FIFO.
bool ReadFileContent(const std::string& path,
                     const std::function<void(const char* data, std::size_t size)>& sink,
                     std::string* error, bool* missing = nullptr);

// Appends data to the existing regular file at path in one write at its
// end, so that appends by other processes at the same time never land
// inside it on a local file system. With empty data, only checks that the
// file can be written to.
bool AppendToFile(const std::string& path, const std::string& data, std::string* error);

// Creates the file path, which must not exist yet, writes data into it and
// flushes it to the disk.
bool WriteNewFile(const std::string& path, const std::string& data, std::string* error);

// --- Running the tool ----------------------------------------------------------

// How a child process ended.
struct CommandResult {
  bool started = false;  // false: the interpreter could not be run at all
  // Not started because no tool may start any more: a stop was requested,
  // or standard output can no longer take reports. error says which.
  bool refused = false;
  int exit_code = 0;  // the exit status, when it exited
  int signal = 0;     // the signal that killed it, or 0 (POSIX only)
  // It died of a stop signal that the program catches (through the
  // interpreter, of SIGINT only: the interpreter exited with status 130; on
  // Windows: it exited with STATUS_CONTROL_C_EXIT, or its job was ended
  // after a stop), which stops the run too (StopRequested).
  bool interrupted = false;
  // The system's reason, captured where it failed: when not started, why it
  // could not be run; when started, why its end could not be learnt (it has
  // ended all the same, but does not count as a success).
  std::string error;

  bool Succeeded() const { return started && error.empty() && signal == 0 && exit_code == 0; }
};

// Runs one command line through the command interpreter (/bin/sh -c, or
// cmd.exe /c) in working_directory and returns when it has ended. On
// Windows the interpreter runs in a job object with every process it
// starts, and RunCommand returns only once all of them have ended; after a
// stop they have a grace of a few seconds to end by the console's Ctrl-C,
// which reached them too, and are then ended (the result is then
// interrupted, whatever the interpreter's status). On POSIX the interpreter
// alone is waited for; a terminal's SIGINT reaches its tools. Standard
// streams and environment are the process's own; an empty
// working_directory is the process's current directory. When the system has no
// process to spare (EAGAIN), starting is retried for about 10 seconds, or
// until a stop is requested, before it counts as not started. Once a stop
// has been requested, or standard output has failed, nothing is started
// (refused); that is checked as late as the system allows, on POSIX
// atomically with the start.
CommandResult RunCommand(const std::string& command_line,
                         const std::string& working_directory = "");

// Looks program up as the command interpreter will when RunCommand runs it:
// a name holding a separator as it is; else, on POSIX, in each directory of
// PATH as sh searches it (an empty entry is the current directory; without
// PATH, sh's own default list), taking the first executable regular file; on
// Windows in the current directory and then each directory of PATH, with
// each extension of PATHEXT. Returns the path found, or "" when there is
// none.
std::string FindProgram(const std::string& program);

// Whether the interpreter said that it could not find the program it was
// to run: sh's status 127, cmd.exe's 9009.
bool ToolNotFound(const CommandResult& result);

// The signal that ended the tool, or 0: the one that killed the process
// started, or the one sh reports as status 128 + N for a command that a
// signal killed. Always 0 on Windows, which has no signals.
int ToolSignal(const CommandResult& result);

// The name of a signal as users know it ("SIGKILL", "SIGXFSZ"), or
// "signal N" for one without a name here.
std::string SignalName(int signal);

}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_PLATFORM_H_
