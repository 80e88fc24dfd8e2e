// Process set-up on POSIX: priority, locale, the signals that stop a run,
// and how the process ends when it has to stop early.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

namespace {

// The nice value that stands for "below normal".
constexpr int kBelowNormalNice = 10;

// The signals that stop a run.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal that came, or 0.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop signal is set from a signal handler");

// Which stop signals the program catches (not those ignored at start), and
// what a tool starts with. Written by CatchStopSignals before any other
// thread exists, only read afterwards.
sigset_t g_caught;
sigset_t g_tool_defaults;
sigset_t g_tool_mask;
bool g_pipe_ignored_at_start = false;

void OnStopSignal(int sig) { posix::NoteStopSignal(sig); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGCHLD: return "SIGCHLD";
    default: return "signal " + std::to_string(sig);
  }
}

// Sets sig's disposition to handler (a function, SIG_IGN or SIG_DFL) and
// stores what it was in *was. Returns the reason it could not, or "".
std::string SetDisposition(int sig, void (*handler)(int), struct sigaction* was) {
  struct sigaction action {};
  action.sa_handler = handler;
  // A stop signal during one handler must not be lost for the other.
  sigemptyset(&action.sa_mask);
  for (const int stop : kStopSignals) sigaddset(&action.sa_mask, stop);
  // Calls that a signal interrupts go on; poll and waits that cannot be
  // restarted are retried where they are made.
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, was) != 0) {
    return "cannot set the disposition of " + SignalName(sig) + ": " + posix::ErrnoText(errno);
  }
  return "";
}

// Reads sig's disposition into *now. Returns the reason it could not, or "".
std::string ReadDisposition(int sig, struct sigaction* now) {
  if (sigaction(sig, nullptr, now) != 0) {
    return "cannot read the disposition of " + SignalName(sig) + ": " + posix::ErrnoText(errno);
  }
  return "";
}

}  // namespace

void LowerPriority() {
  // On Linux this sets the calling thread's nice value; threads and child
  // processes started later inherit it, which is why it must come first.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && current >= kBelowNormalNice) return;
  setpriority(PRIO_PROCESS, 0, kBelowNormalNice);
}

void UseUserLocale() { std::setlocale(LC_CTYPE, ""); }

std::string CatchStopSignals() {
  std::string first_error;
  auto note = [&](const std::string& error) {
    if (first_error.empty()) first_error = error;
  };
  sigemptyset(&g_caught);
  sigemptyset(&g_tool_defaults);
  // Tools start with the mask the program was started with; nothing here
  // changes it.
  if (const int error = pthread_sigmask(SIG_SETMASK, nullptr, &g_tool_mask); error != 0) {
    note("cannot read the signal mask: " + posix::ErrnoText(error));
    sigemptyset(&g_tool_mask);
  }

  for (const int sig : kStopSignals) {
    struct sigaction was {};
    if (const std::string error = ReadDisposition(sig, &was); !error.empty()) {
      note(error);
      continue;
    }
    // Started with it ignored (a background job of a script, nohup): the
    // program was asked not to react to it, and so are its tools.
    if (was.sa_handler == SIG_IGN) continue;
    // Counted as caught before the handler can run, so that none is lost.
    sigaddset(&g_caught, sig);
    if (const std::string error = SetDisposition(sig, OnStopSignal, nullptr); !error.empty()) {
      sigdelset(&g_caught, sig);
      note(error);
      continue;
    }
    sigaddset(&g_tool_defaults, sig);
  }

  // A write to a reader that has gone comes back as EPIPE, so that the run
  // can wait for its tools before it ends by SIGPIPE. Started with SIGPIPE
  // ignored, the program is asked to treat that as a plain write error, and
  // its tools keep it ignored.
  struct sigaction pipe_was {};
  if (const std::string error = SetDisposition(SIGPIPE, SIG_IGN, &pipe_was); !error.empty()) {
    note(error);
  } else if (pipe_was.sa_handler == SIG_IGN) {
    g_pipe_ignored_at_start = true;
  } else {
    sigaddset(&g_tool_defaults, SIGPIPE);
  }

  // A write beyond the file-size limit (making a working copy) comes back
  // as EFBIG and fails that one file, instead of killing the whole run.
  // Its tools get the default, as the limit asks.
  struct sigaction size_was {};
  if (const std::string error = SetDisposition(SIGXFSZ, SIG_IGN, &size_was); !error.empty()) {
    note(error);
  } else if (size_was.sa_handler != SIG_IGN) {
    sigaddset(&g_tool_defaults, SIGXFSZ);
  }

  // With SIGCHLD ignored, the system reaps every child itself, and waiting
  // for one fails with ECHILD once it has ended. Tools get the default too:
  // the interpreter waits for the tool it starts.
  if (const std::string error = SetDisposition(SIGCHLD, SIG_DFL, nullptr); !error.empty()) {
    note(error);
  }
  return first_error;
}

bool StopRequested() { return g_stop_signal.load() != 0; }

void ExitByStopSignal() { posix::DieBySignal(g_stop_signal.load()); }

namespace posix {

bool NoteStopSignal(int sig) {
  if (sigismember(&g_caught, sig) != 1) return false;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  return true;
}

const sigset_t& ToolDefaultSignals() { return g_tool_defaults; }
const sigset_t& ToolSignalMask() { return g_tool_mask; }
bool PipeIgnoredAtStart() { return g_pipe_ignored_at_start; }

void DieBySignal(int sig) {
  // Dies by sig itself, so that the parent sees how this process ended (a
  // shell stops its own script on an interrupted child). Should any step
  // fail, the exit status still says which signal it was.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(sig, &action, nullptr) == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    if (pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0) raise(sig);
  }
  _exit(128 + sig);
}

}  // namespace posix
}  // namespace platform
