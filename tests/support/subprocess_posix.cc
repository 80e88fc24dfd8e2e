/*
 * Runs a test's child process on Linux with posix_spawn and collects its output, and gives the
 * POSIX answers to the platform questions the tests ask. RunProcessIn sets up standard output by
 * StdoutKind and starts the child in a group of its own with SIGINT and SIGPIPE at their defaults.
 * It then polls stdout, stderr and a pidfd until all three have closed, and reaps the child last.
 * Several helpers read /proc to tell whether a process runs, where its threads sleep and which
 * signals are pending. ScopedEnvironment, ChildSignalsIgnored and ThreadCreationFails change state
 * for the whole process and put it back when destroyed.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"

extern char** environ;

namespace {

// Keeps each inherited entry unless an override has its name, then appends the overrides in order.
// A name matches only together with its '=', so an override of PATH leaves PATHEXT in place. Two
// overrides of one name both stay.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) merged.push_back(text);
  }
  for (const auto& [name, value] : overrides) merged.push_back(name + "=" + value);
  return merged;
}

// The pointers lead into the strings' buffers, so the strings must stay alive and unchanged while
// the pointers are used. The trailing null ends the array as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Whether some thread of the process waits in the kernel to write to a pipe.
bool WaitsToWriteToAPipe(pid_t pid) {
  // The task directory lists every thread, and a process that is gone gives an error and so false.
  // Each wchan names the kernel function that thread sleeps in.
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    if (std::getline(wchan, where) && where.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

char PathListSeparator() { return ':'; }

ProcessResult RunProcessIn(const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Every descriptor is close-on-exec, so the child inherits only what the file actions put on 0,
  // 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (options.stderr_terminal) {
    // Never our controlling terminal, nor the program's: it reads no input.
    err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX];
    if (err_pipe[0] < 0 || grantpt(err_pipe[0]) != 0 || unlockpt(err_pipe[0]) != 0 ||
        ptsname_r(err_pipe[0], name, sizeof name) != 0 ||
        (err_pipe[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // The 4096-byte pipe fills after little output.
  if (options.stdout_kind == StdoutKind::kStalledPipe && fcntl(out_pipe[1], F_SETPIPE_SZ, 4096) < 0) {
    throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  }
  if (options.stdout_kind == StdoutKind::kSlowNonBlockingPipe) {
    // The smallest pipe, so that the program finds it full again and again;
    // non-blocking for the program, which shares the open file with us.
    if (fcntl(out_pipe[1], F_SETPIPE_SZ, 4096) < 0 ||
        fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK) != 0) {
      throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
    }
  }
  // The child gets the write end with its read end already closed, so its first write fails at
  // once.
  int gone_pipe[2] = {-1, -1};
  if (options.stdout_kind == StdoutKind::kReaderGone) {
    if (pipe2(gone_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    close(gone_pipe[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.stdout_kind) {
    case StdoutKind::kReaderGone:
      posix_spawn_file_actions_adddup2(&actions, gone_pipe[1], 1);
      break;
    case StdoutKind::kUnwritable:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutKind::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    // kPipe and both small pipes. For the other kinds out_pipe exists all the same. Closing its
    // write end below makes its read end report end of file at once.
    default:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Standard input is /dev/null, so the child never reads the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of 0 makes the child lead a new group numbered by its own pid. PressAtConsole signals
  // that group with -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  // The child gets the default actions for SIGINT and SIGPIPE even when the test ignores them, so
  // an interrupt, or a reader that has gone, can end it.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  // argv and env own the text that the pointer vectors point into, so they live until after
  // posix_spawn.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = MergedEnvironment(options.environment);
  std::vector<char*> argv_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(env);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv_pointers[0], &actions, &attributes,
                                argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Our copies of the write ends must go. Otherwise the reads below never see end of file once the
  // child, and whatever it started, have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (gone_pipe[1] >= 0) close(gone_pipe[1]);
  if (error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(error));
  }

  std::thread observer;
  if (options.while_running) observer = std::thread(options.while_running, static_cast<long>(pid));
  // The pidfd becomes readable when the child ends but does not reap it, so waitpid below still
  // gets the status.
  const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (ended_fd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  const int pipe_capacity = fcntl(out_pipe[0], F_GETPIPE_SZ);
  int last_available = -1;
  int stalled = 0;
  const bool stall = options.stdout_kind == StdoutKind::kStalledPipe;
  const auto stall_ends = std::chrono::steady_clock::now() + std::chrono::seconds(kStallSeconds);
  bool full_told = false;

  ProcessResult result;
  // open_count counts the descriptors still polled. Each one is closed and set to -1 once it is
  // done with, and poll skips it from then on.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {ended_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 3;
  while (open_count > 0) {
    // The stall lasts while the child runs, and for kStallSeconds at most.
    const bool stalling = stall && fds[2].fd >= 0 && std::chrono::steady_clock::now() < stall_ends;
    // A stalled reader looks at standard output without reading it.
    fds[0].events = stalling ? 0 : POLLIN;
    // Nothing wakes the loop for data it does not ask for, so a 10 ms timeout lets a stalled loop
    // check the fill level again. Otherwise poll waits for an event.
    if (poll(fds, 3, stalling ? 10 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stalling && !full_told && fds[0].fd >= 0) {
      int available = 0;
      ioctl(fds[0].fd, FIONREAD, &available);
      // Full means within 256 bytes of capacity, for example more than 3840 of 4096 bytes. A
      // thread must also be sleeping in pipe_write, so when_output_full runs once, when the
      // program really blocks.
      if (available > pipe_capacity - 256 && WaitsToWriteToAPipe(pid)) {
        full_told = true;
        if (options.when_output_full) options.when_output_full(static_cast<long>(pid));
      }
    }
    // The end is handled before the remaining output is read. when_ended can then run while a tool
    // the program left still holds the pipes open.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if (options.when_ended) options.when_ended();
      close(fds[2].fd);
      fds[2].fd = -1;
      --open_count;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (i == 0 && options.stdout_kind == StdoutKind::kSlowNonBlockingPipe) {
        // A slow reader: take nothing until the pipe is full, or nothing
        // has come for a while (the writer found too little room for its
        // next write), or the writers have gone; then take all of it.
        int available = 0;
        ioctl(fds[i].fd, FIONREAD, &available);
        // stalled counts the rounds in which the amount waiting has not changed. After 20 of them,
        // 1 ms apart, the writer is taken to want more room than is left.
        stalled = available == last_available ? stalled + 1 : 0;
        last_available = available;
        if ((fds[i].revents & POLLHUP) == 0 && available < pipe_capacity && stalled < 20) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        stalled = 0;
      }
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      // A read can go past the limit: with close_stdout_after at 10, a first read of 300 bytes is
      // kept whole.
      const bool stop_reading = i == 0 && options.close_stdout_after != 0 &&
                                result.out.size() >= options.close_stdout_after;
      // n of 0 is end of file, and a failed read also ends that stream.
      if (n <= 0 || stop_reading) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The pidfd has already reported the end by now, so this only collects the status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (observer.joinable()) observer.join();
  // exit_code stays -1 when a signal ended the child.
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

std::string NativePath(const std::string& path) { return path; }

ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::string& value)
    : ScopedEnvironment(name) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::runtime_error("cannot set " + name + ": " + std::strerror(errno));
  }
}

ScopedEnvironment::ScopedEnvironment(const std::string& name) : name_(name) {
  const char* old = std::getenv(name.c_str());
  was_set_ = old != nullptr;
  if (was_set_) old_value_ = old;
  unsetenv(name.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  if (was_set_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

const char* TextLineEnd() { return "\n"; }

bool NameAllowed(const std::string& name) {
  // POSIX file names may hold any byte but '/' and NUL.
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool HasPosixShell() { return true; }

// Children run in process groups of their own, which they may interrupt.
std::string InterruptUntestableReason() { return ""; }

std::string ConsoleInterruptUntestableReason() { return ""; }

std::vector<std::string> AtConsole(const std::vector<std::string>& argv, const std::string&) { return argv; }

// The negative pid signals the whole group that RunProcess gave the child, including every tool it
// started that stayed in that group.
void PressAtConsole(long pid, const std::string&, ConsoleKey) { kill(-static_cast<pid_t>(pid), SIGINT); }

std::vector<long> ProcessesOf(const std::string& path) {
  std::vector<long> found;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes. Entries whose exe link cannot be read, such as another
    // user's processes without rights, are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const auto program = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && program == std::filesystem::path(path)) found.push_back(std::stol(name));
  }
  return found;
}

std::string ToolJobsUntestableReason() {
  return "a POSIX run waits for the interpreter alone, and for a tool that ignores SIGINT until it ends";
}

std::string CtrlBreakUntestableReason() { return "a terminal has no Ctrl-Break"; }

// A tool that died of SIGINT says so in its status.
std::string InterruptedToolUnseenReason() { return ""; }

bool ProcessRuns(long pid) {
  // A zombie has ended; only its parent has yet to learn how.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may itself hold ')' or spaces. So the state letter is taken
  // two bytes after the last ')'.
  const std::size_t end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] != 'Z';
}

// PATH_MAX counts the terminating NUL.
std::size_t LongestPath() { return PATH_MAX - 1; }

int BrokenPipeSignal() { return SIGPIPE; }

unsigned ManyWorkers() { return 300; }

std::string InterpreterMissedTool(const std::string&) { return ""; }

std::string SignalsUntestableReason() { return ""; }

std::string TerminalUntestableReason() { return ""; }

// The shell's status for a command it cannot find.
int InterpreterNotFoundStatus() { return 127; }

namespace {

// Whether sig is pending for the whole process (/proc's ShdPnd), which has
// not ended.
bool SignalPending(long pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
    if (line.rfind("ShdPnd:", 0) == 0) {
      // ShdPnd is a hex mask with signal n at bit n - 1, so SIGINT, which is 2, is bit 1.
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      return (pending >> (sig - 1)) & 1;
    }
  }
  return false;  // the process is gone
}

}  // namespace

void SendSignal(long pid, int sig) { kill(static_cast<pid_t>(pid), sig); }

void DeliverSignal(long pid, int sig) {
  if (kill(static_cast<pid_t>(pid), sig) != 0) return;
  // Checks up to 30000 times, 1 ms apart, which is about 30 seconds. A failed kill returns at
  // once.
  for (int i = 0; i < 30000 && SignalPending(pid, sig); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string WriteErrorText(StdoutKind kind) {
  // Writes to a closed descriptor fail with EBADF, and writes to /dev/full fail with ENOSPC.
  return kind == StdoutKind::kClosed ? "Bad file descriptor" : "No space left on device";
}

bool RunningAsRoot() { return geteuid() == 0; }

struct ChildSignalsIgnored::Saved {
  struct sigaction action;
};

ChildSignalsIgnored::ChildSignalsIgnored() : saved_(new Saved{}) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The old action is saved so that the destructor can restore it.
  if (sigaction(SIGCHLD, &ignore, &saved_->action) != 0) {
    throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
  }
}

ChildSignalsIgnored::~ChildSignalsIgnored() { sigaction(SIGCHLD, &saved_->action, nullptr); }

std::string PriorityUntestableReason() { return ""; }

// shrinkdir asks for nice 10 and keeps anything higher.
bool PriorityBelowNormal(long priority) { return priority >= 10; }

// Every new thread asks for a default stack larger than any address space.
ThreadCreationFails::ThreadCreationFails() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) {
    reason_ = "cannot read the default thread attributes";
    return;
  }
  pthread_attr_getstacksize(&attributes, &old_stack_size_);
  // With a default stack of 2^50 bytes, any thread created with default attributes fails to get
  // its stack.
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 50);
  if (pthread_setattr_default_np(&attributes) != 0) reason_ = "cannot set the default stack size";
  pthread_attr_destroy(&attributes);
}

ThreadCreationFails::~ThreadCreationFails() {
  // Nothing was changed when construction gave a reason.
  if (!reason_.empty()) return;
  pthread_attr_t attributes;
  pthread_getattr_default_np(&attributes);
  pthread_attr_setstacksize(&attributes, old_stack_size_);
  pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
}
