// Running the tool on POSIX: /bin/sh -c through posix_spawn, and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/retry.h"

extern char** environ;

namespace platform {

std::string QuoteForInterpreter(const std::string& argument) {
  // Inside double quotes sh still gives $, `, " and \ their meaning.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

bool InterpreterKeeps(const std::string&) { return true; }

namespace {

// Owns the attributes of one start.
class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Gives the child the signal mask and the default dispositions it must
  // start with. Returns the reason it could not, or "".
  std::string SetSignals() {
    if (error_ != 0) return "cannot set up the start of a process: " + posix::ErrnoText(error_);
    int error = posix_spawnattr_setsigdefault(&attributes_, &posix::ToolDefaultSignals());
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &posix::ToolSignalMask());
    if (error == 0) {
      error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error != 0) return "cannot set up the signals of a process: " + posix::ErrnoText(error);
    return "";
  }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

CommandResult Spawn(const char* file, char* const argv[], bool search_path) {
  CommandResult result;
  // The child starts as the program itself was started: signals the program
  // took over are at their default, those ignored at start stay ignored, so
  // that Ctrl-C ends the tool whatever this process does with it.
  SpawnAttributes attributes;
  result.error = attributes.SetSignals();
  if (!result.error.empty()) return result;

  // Under a process limit (ulimit -u, a pids cgroup) a slot frees up as soon
  // as another worker's tool ends.
  pid_t pid = 0;
  const int error = RetryWhileTransient(
      [&] {
        return search_path ? posix_spawnp(&pid, file, nullptr, attributes.get(), argv, environ)
                           : posix_spawn(&pid, file, nullptr, attributes.get(), argv, environ);
      },
      [](int code) { return code == EAGAIN; }, true);
  if (error != 0) {
    result.error = posix::ErrnoText(error);
    return result;
  }
  result.started = true;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited == -1) {
    // It ran, and has ended: waitpid on a child of ours fails only once the
    // child is gone (reaped by the system with SIGCHLD ignored). How it
    // ended is unknown, so it is no success.
    result.error = "cannot learn how the interpreter ended: " + posix::ErrnoText(errno);
    return result;
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = 128 + result.signal;
    // The tool may die of the user's Ctrl-C (or of a SIGTERM or SIGHUP sent
    // to the whole group) before our own handler has run in any thread; no
    // further file may start either way.
    result.interrupted = posix::NoteStopSignal(result.signal);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace

CommandResult RunCommand(const std::string& command_line) {
  // Not system(): it ignores SIGINT in the caller while the child runs, so
  // Ctrl-C would only kill the current tool and the run would go on.
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string line = command_line;
  char* const argv[] = {sh, dash_c, &line[0], nullptr};
  return Spawn("/bin/sh", argv, false);
}

CommandResult RunDirect(const std::vector<std::string>& argv) {
  std::vector<std::string> copies(argv);
  std::vector<char*> pointers;
  for (std::string& s : copies) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return Spawn(pointers[0], pointers.data(), true);
}

std::string FindProgram(const std::string& program) {
  const auto runnable = [](const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return runnable(program) ? program : "";
  const char* path_variable = std::getenv("PATH");
  // dash's list when PATH is not set; /bin/sh is dash on Debian.
  const std::string directories = path_variable != nullptr
                                      ? path_variable
                                      : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string directory = directories.substr(start, end - start);
    const std::string candidate = directory.empty() ? program : directory + "/" + program;
    if (runnable(candidate)) return candidate;
    if (end == directories.size()) return "";
    start = end + 1;
  }
}

bool ToolNotFound(const CommandResult& result) {
  return result.started && result.error.empty() && result.signal == 0 && result.exit_code == 127;
}

int ToolSignal(const CommandResult& result) {
  if (result.signal != 0) return result.signal;
  // sh waits for the command rather than becoming it, and reports a death
  // by signal N as 128 + N; a tool's own exit status is never that high.
  if (result.started && result.error.empty() && result.exit_code > 128 &&
      result.exit_code < 128 + NSIG) {
    return result.exit_code - 128;
  }
  return 0;
}

std::string SignalName(int signal) {
  struct Named {
    int number;
    const char* name;
  };
  static const Named kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
  };
  for (const Named& named : kNames) {
    if (named.number == signal) return named.name;
  }
  return "signal " + std::to_string(signal);
}

}  // namespace platform
