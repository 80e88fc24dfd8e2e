// Process set-up on POSIX: priority, locale, the signals that stop a run,
// and how the process ends when it has to stop early.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/start_gate.h"

namespace platform {

namespace {

// The nice value that stands for "below normal".
constexpr int kBelowNormalNice = 10;

// The signals that stop a run.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Which stop signals the program receives (not those ignored at start), and
// what a tool starts with. Written by CatchStopSignals before any other
// thread exists, only read afterwards.
sigset_t g_caught;
sigset_t g_tool_defaults;
sigset_t g_tool_mask;
bool g_pipe_ignored_at_start = false;

// The stop signals, readable once one is pending; -1 when there is none.
int g_signal_fd = -1;

// fd itself, or, where it took the place of a standard stream that was
// closed (which must stay closed: writes to it fail), a copy above them.
// -1 with errno set when fd is -1 or cannot be copied.
int OpenAboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return high;
}

// Takes one pending stop signal, without waiting: its number, or 0.
int TakeStopSignal() {
  signalfd_siginfo info;
  const ssize_t got = read(g_signal_fd, &info, sizeof info);
  return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

// The one thread that receives the stop signals, which every thread blocks.
// It only waits until one is pending: the gate takes it and records it in
// one step, so that a signal that has come is either still pending, where
// the gate's check before a start takes it, or recorded.
void* ReceiveStopSignals(void*) {
  for (;;) {
    pollfd pending{g_signal_fd, POLLIN, 0};
    if (poll(&pending, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;  // cannot fail for a valid descriptor
    }
    gate::CollectStop();
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGCHLD:
      return "SIGCHLD";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Sets sig's disposition to handler (SIG_IGN or SIG_DFL) and stores what it
// was in *was. Returns the reason it could not, or "".
std::string SetDisposition(int sig, void (*handler)(int), struct sigaction* was) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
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

unsigned long OpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned long>(limit.rlim_cur);
}

std::string CatchStopSignals() {
  std::string first_error;
  auto note = [&](const std::string& error) {
    if (first_error.empty()) first_error = error;
  };
  sigemptyset(&g_caught);
  sigemptyset(&g_tool_defaults);
  // Tools start with the mask the program was started with, whatever it
  // blocks here.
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
    if (was.sa_handler != SIG_IGN) sigaddset(&g_caught, sig);
  }
  // Blocked in this thread, and so in every thread started from now on, the
  // signals stay pending until the receiving thread takes them, also those
  // that were blocked, or even pending, when the program started. No thread
  // is interrupted by them, and no blocked call has to be ended by one: the
  // main thread decides when the run ends.
  if (const int error = pthread_sigmask(SIG_BLOCK, &g_caught, nullptr); error != 0) {
    note("cannot block the stop signals: " + posix::ErrnoText(error));
    sigemptyset(&g_caught);
  } else if (g_signal_fd =
                 OpenAboveStandardStreams(signalfd(-1, &g_caught, SFD_NONBLOCK | SFD_CLOEXEC));
             g_signal_fd < 0) {
    note("cannot receive the stop signals: " + posix::ErrnoText(errno));
    pthread_sigmask(SIG_SETMASK, &g_tool_mask, nullptr);
    sigemptyset(&g_caught);
  } else {
    gate::SetStopCollector(TakeStopSignal);
    pthread_t receiver;
    if (const int create = pthread_create(&receiver, nullptr, ReceiveStopSignals, nullptr);
        create != 0) {
      // Without a receiver they end the program at once, by default, as
      // they would have done without this.
      note("cannot start the thread that receives stop signals: " + posix::ErrnoText(create));
      gate::SetStopCollector(nullptr);
      close(g_signal_fd);
      g_signal_fd = -1;
      pthread_sigmask(SIG_SETMASK, &g_tool_mask, nullptr);
      sigemptyset(&g_caught);
    } else {
      pthread_detach(receiver);
    }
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

std::string StopStatusText() { return "128+N stopped by signal N"; }

bool StopRequested() { return gate::StopSignal() != 0; }

void ExitByStopSignal() { posix::DieBySignal(gate::StopSignal()); }

namespace posix {

bool NoteStopSignal(int sig) {
  if (sigismember(&g_caught, sig) != 1) return false;
  gate::RequestStop(sig);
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
