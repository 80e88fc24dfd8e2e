// Process set-up on POSIX: priority, locale, the user's interrupt, and how
// the process ends when it has to stop early.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <system_error>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

namespace {

// The nice value that stands for "below normal".
constexpr int kBelowNormalNice = 10;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the interrupt flag is set from a signal handler");

void OnInterrupt(int) { g_interrupted.store(true); }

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

void CatchInterrupt() {
  struct sigaction old_action {};
  sigaction(SIGINT, nullptr, &old_action);
  // A program started with SIGINT ignored (a background job of a script,
  // nohup) was asked not to react to it; keep it that way.
  if (old_action.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return g_interrupted.load(); }

namespace {

// Dies by sig itself, so that the parent sees how this process ended (a
// shell stops its own script on an interrupted child).
[[noreturn]] void DieBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void ExitInterrupted() { DieBySignal(SIGINT); }

bool StdoutReaderGone() {
  // A pipe's write end reports POLLERR once its read end is closed.
  pollfd output{STDOUT_FILENO, 0, 0};
  return poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

void ExitReaderGone() { DieBySignal(SIGPIPE); }

std::string LastErrorText() {
  return std::error_code(errno, std::generic_category()).message();
}
namespace posix {

void NoteInterrupt() { g_interrupted.store(true); }

}  // namespace posix
}  // namespace platform
