// Runs a program for a test and collects everything it did.
#ifndef SHRINKDIR_TESTS_SUPPORT_SUBPROCESS_H_
#define SHRINKDIR_TESTS_SUPPORT_SUBPROCESS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Where the program's standard output goes.
enum class StdoutKind {
  kPipe,                 // a pipe the test reads
  kUnwritable,           // something every write to fails (/dev/full)
  kClosed,               // nothing: standard output is closed
  kSlowNonBlockingPipe,  // a small non-blocking pipe, read only when full
  // A small pipe that nobody reads for kStallSeconds, or until the program
  // has ended, as a pager left open does (where the platform's runner uses
  // pipes; see BrokenPipeSignal).
  kStalledPipe,
  // A pipe whose reader has gone before the program starts (its read end is
  // closed), as in a pipeline whose reader ended at once.
  kReaderGone,
};

// How long a kStalledPipe goes unread at most.
// Long, so that the bound a test sets from it (half of it) holds on a
// machine as busy as can be: a program that ends as it should ends at once.
constexpr int kStallSeconds = 60;

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // On Windows the arguments after argv[0] are in UTF-8, not in the ANSI code
  // page, and reach the program as wide text. POSIX arguments are bytes.
  bool utf8_arguments = false;
  // Variables to set (or replace) in the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Where the child starts: a directory of the test's own (a TempDir), so
  // that nothing it does lands where the test binary was started. Empty: a
  // fresh temporary directory, removed once the child has ended.
  std::string working_directory;
  // Close the read end of standard output once this many bytes have come
  // (0: read all), like `| head -c N`.
  std::size_t close_stdout_after = 0;
  StdoutKind stdout_kind = StdoutKind::kPipe;
  // Standard error is a terminal (a pseudo-terminal the test reads, where
  // TerminalUntestableReason() is empty) instead of a pipe. Its line ends
  // then come as "\r\n".
  bool stderr_terminal = false;
  // Called on a thread of its own once the program has started, with its
  // process id, while its output is read; RunProcess returns after it has.
  std::function<void(long pid)> while_running;
  // Called as soon as the program has ended, before its output has been read
  // to the end (a tool it left running may hold it open).
  std::function<void()> when_ended;
  // With kStalledPipe: called once the pipe is as good as full and the
  // program waits to write to it, with the program's process id.
  std::function<void(long pid)> when_output_full;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or -1 when it died by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output
  std::string err;     // standard error
};

// Starts the program in a process group of its own (so that an interrupt it
// sends to its group cannot reach the test) and waits for it to end.
ProcessResult RunProcess(const ProcessOptions& options);

// RunProcess for options that name a working directory: the platform's part.
ProcessResult RunProcessIn(const ProcessOptions& options);

// The separator between the entries of PATH.
char PathListSeparator();

// A path from the build, as the programs under test spell it (under Wine a
// POSIX path becomes one on drive Z:).
std::string NativePath(const std::string& path);

// Sets a variable of the test's own environment (which the programs it
// starts inherit), or removes it, and puts back what was there before, set
// or not, when destroyed. Only one thread may change the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::string& name, const std::string& value);
  explicit ScopedEnvironment(const std::string& name);  // removes it
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool was_set_ = false;
  std::string old_value_;
};

// The line end standard output is written with in text mode.
const char* TextLineEnd();

// Whether this platform's file names may hold every byte of name.
bool NameAllowed(const std::string& name);

// The longest path the program's file functions take on this platform.
std::size_t LongestPath();

// The signal that ends a writer to a pipe without a reader (0: none here).
int BrokenPipeSignal();

// How many workers a test may start at once, each running the tool through
// the command interpreter, without the platform itself failing some starts.
unsigned ManyWorkers();

// The path in the program's failure line (standard error) for a file whose
// tool the command interpreter could not find although it is on PATH, as
// Wine's cmd.exe now and then does when dozens start at once; empty for any
// other line, and always where the interpreter does not do that.
std::string InterpreterMissedTool(const std::string& line);

// Whether /bin/sh is there to run test set-up commands.
bool HasPosixShell();

// Why Ctrl-C cannot be tested here, or empty when it can.
std::string InterruptUntestableReason();

// Why a program's standard error cannot be a terminal here, or empty when
// it can.
std::string TerminalUntestableReason();

// The status the command interpreter gives for a command it cannot find.
int InterpreterNotFoundStatus();

// Why a Ctrl-C at a console (on POSIX: at a terminal, to its foreground
// process group) cannot be tested here, or empty when it can.
std::string ConsoleInterruptUntestableReason();

// The command that runs argv where PressCtrlC can reach it and everything it
// starts, as a user's Ctrl-C does: on POSIX argv itself (RunProcess gives it
// a process group of its own); on Windows a helper that shares a console of
// its own with it. control: an empty directory of the test's own.
std::vector<std::string> AtConsole(const std::vector<std::string>& argv, const std::string& control);

enum class ConsoleKey { kCtrlC, kCtrlBreak };

// Presses the key at the console of a program started through AtConsole
// (pid is what RunProcess gave while_running), and returns once it was sent,
// or after 30 seconds.
void PressAtConsole(long pid, const std::string& control, ConsoleKey key);

// Why Ctrl-Break cannot be sent to a console here, or empty when it can.
std::string CtrlBreakUntestableReason();

// Why the program cannot tell here that a tool was ended by Ctrl-C before
// its own handler has run (so that one more file may start in between), or
// empty when it can.
std::string InterruptedToolUnseenReason();

// Whether the process with this id still runs (has not ended).
bool ProcessRuns(long pid);

// The ids of the processes running the program file at path (as NativePath
// spells it), whoever started them.
std::vector<long> ProcessesOf(const std::string& path);

// Why a stopped run does not end its tools here, or empty when it does: on
// Windows a tool that ignores Ctrl-C, and what a tool leaves running when
// its interpreter has ended, are ended once the grace after a stop is over,
// and waited for until then; a POSIX run waits for the interpreter alone.
std::string ToolJobsUntestableReason();

// Why signals cannot be sent to the program here, or empty when they can.
std::string SignalsUntestableReason();

// Sends sig to the process and returns once it has been delivered (it is no
// longer pending), or after 30 seconds. Where signals can be sent only.
void DeliverSignal(long pid, int sig);

// Sends sig to the process and returns at once, whether it has been taken
// or is still pending (blocked in every thread, say). Where signals can be
// sent only.
void SendSignal(long pid, int sig);

// The system's reason that the program gives when writing to this kind of
// standard output fails.
std::string WriteErrorText(StdoutKind kind);

// Whether the tests run with the rights of the superuser.
bool RunningAsRoot();

// Makes the test process ignore SIGCHLD while it lives, so that the system
// reaps its children itself; does nothing where there are no signals.
class ChildSignalsIgnored {
 public:
  ChildSignalsIgnored();
  ~ChildSignalsIgnored();
  ChildSignalsIgnored(const ChildSignalsIgnored&) = delete;
  ChildSignalsIgnored& operator=(const ChildSignalsIgnored&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// While alive, no new thread of this process can be created, where the
// platform lets a test arrange that (otherwise Reason() says why not).
class ThreadCreationFails {
 public:
  ThreadCreationFails();
  ~ThreadCreationFails();
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
  std::size_t old_stack_size_ = 0;
};

// Why the priority that child processes inherit cannot be tested here, or
// empty when it can.
std::string PriorityUntestableReason();

// Whether the priority the stand-in tool wrote (its nice value on POSIX, its
// priority class on Windows) is below normal.
bool PriorityBelowNormal(long priority);

#endif  // SHRINKDIR_TESTS_SUPPORT_SUBPROCESS_H_
