#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "standin/standin.h"

void InterruptGroup(bool survive) {
  // Ignoring comes before kill, since kill(0, ...) reaches this process too.
  if (survive) signal(SIGINT, SIG_IGN);
  kill(0, SIGINT);
}

void IgnoreInterrupt() { signal(SIGINT, SIG_IGN); }

bool StartAgain(const std::string& first, const std::string& second) {
  const pid_t pid = fork();
  // fork returns 0 in the child and -1 on failure, so only the parent returns here.
  if (pid != 0) return pid > 0;
  execl("/proc/self/exe", "optipng", first.c_str(), second.c_str(), static_cast<char*>(nullptr));
  // Reached only when exec fails; _exit skips the stdio buffers copied from the parent.
  _exit(127);
}

void DieBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  // Reached when the signal is blocked or its default action does not end the process: a blocked
  // SIGTERM (15) gives status 143.
  _exit(128 + sig);
}

std::string SignalDispositions() {
  const std::pair<const char*, int> signals[] = {
      {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}};
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::string text;
  for (const auto& [name, sig] : signals) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    if (!text.empty()) text += ' ';
    text += std::string(name) + "=";
    // Blocked is tested first, so a signal both blocked and ignored reads "blocked".
    text += sigismember(&mask, sig) == 1        ? "blocked"
            : action.sa_handler == SIG_IGN ? "ignored"
                                           : "default";
  }
  return text;
}

void WaitUntilOutputReaderGone() {
  // 6000 rounds of 10 ms make the minute.
  for (int i = 0; i < 6000; ++i) {
    // A pipe's write end reports POLLERR once its read end is closed.
    pollfd output{STDOUT_FILENO, 0, 0};
    if (poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0) return;
    usleep(10000);
  }
}

std::vector<std::string> OpenFilePaths() {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) paths.push_back(target.string());
  }
  return paths;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool MakeDirectoryOnce(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

void RemoveEmptyDirectory(const std::string& path) { rmdir(path.c_str()); }

long Priority() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  // -1000 lies outside every nice value, so a failed call cannot pass for one.
  return errno == 0 ? nice : -1000;
}
