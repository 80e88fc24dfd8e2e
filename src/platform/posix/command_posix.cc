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
#include "platform/start_gate.h"

extern char** environ;

namespace platform {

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

// Owns the file actions of one start: the working directory to change to.
class SpawnActions {
 public:
  SpawnActions() : error_(posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Returns the reason it cannot, or "".
  std::string ChangeDirectory(const std::string& directory) {
    if (error_ == 0 && !directory.empty()) {
      error_ = posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
    }
    if (error_ != 0) return "cannot set up the start of a process: " + posix::ErrnoText(error_);
    return "";
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

// The environment with each relative entry of PATH (an empty one is ".")
// made absolute against this process's working directory, so that a child
// started in another directory finds its programs where this one would.
std::vector<std::string> EnvironmentFromHere() {
  std::vector<std::string> variables;
  std::string here;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string text = *variable;
    if (text.rfind("PATH=", 0) == 0) {
      if (here.empty()) {
        char buffer[4096];
        here = getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
      }
      std::string path = "PATH=";
      std::size_t start = 5;
      for (;;) {
        const std::size_t end = text.find(':', start);
        const std::string entry = text.substr(start, end == std::string::npos ? end : end - start);
        path += entry.empty() ? here : entry[0] == '/' ? entry : here + "/" + entry;
        if (end == std::string::npos) break;
        path += ':';
        start = end + 1;
      }
      text = path;
    }
    variables.push_back(text);
  }
  return variables;
}

// interpreted: file is the interpreter, which exits with 128 plus the
// number of a signal that killed the tool.
CommandResult Spawn(const char* file, char* const argv[], bool search_path, bool interpreted,
                    const std::string& working_directory = "") {
  CommandResult result;
  SpawnActions actions;
  result.error = actions.ChangeDirectory(working_directory);
  if (!result.error.empty()) return result;
  std::vector<std::string> variables;
  std::vector<char*> environment;
  if (!working_directory.empty()) variables = EnvironmentFromHere();
  for (std::string& variable : variables) environment.push_back(&variable[0]);
  environment.push_back(nullptr);
  char** const child_environment = working_directory.empty() ? environ : environment.data();
  // The child starts as the program itself was started: signals the program
  // took over are at their default, those ignored at start stay ignored, so
  // that Ctrl-C ends the tool whatever this process does with it.
  SpawnAttributes attributes;
  result.error = attributes.SetSignals();
  if (!result.error.empty()) return result;

  // Under a process limit (ulimit -u, a pids cgroup) a slot frees up as soon
  // as another worker's tool ends. The gate's check and the start are one
  // step: a stop that comes after the check finds the tool started, and a
  // stop sent to the process group (Ctrl-C) reaches it too.
  pid_t pid = 0;
  std::string refused;
  const int error = RetryWhileTransient(
      [&] {
        int code = 0;
        refused = gate::StartUnlessClosed([&] {
          code = search_path ? posix_spawnp(&pid, file, actions.get(), attributes.get(), argv,
                                            child_environment)
                             : posix_spawn(&pid, file, actions.get(), attributes.get(), argv,
                                           child_environment);
          return code == 0;
        });
        return code;
      },
      [](int code) { return code == EAGAIN; }, true);
  if (!refused.empty()) {
    result.refused = true;
    result.error = refused;
    return result;
  }
  if (error != 0) {
    result.error = posix::ErrnoText(error);
    return result;
  }
  result.started = true;
  // Counted as running until it has been waited for, and a stop recorded
  // by its death below, so that the run is never taken for one without
  // tools too early.
  const gate::RunningTool running;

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
    // to the whole group) before the receiving thread has taken the signal;
    // no further file may start either way.
    result.interrupted = posix::NoteStopSignal(result.signal);
  } else {
    result.exit_code = WEXITSTATUS(status);
    // A tool that Ctrl-C ended under the interpreter stops the run as one
    // started directly does, however the interpreter itself ended. (Other
    // signals that a tool died of stay plain failures there, as they were.)
    if (interpreted && result.exit_code == 128 + SIGINT) result.interrupted = posix::NoteStopSignal(SIGINT);
  }
  return result;
}

}  // namespace

CommandResult RunCommand(const std::string& command_line, const std::string& working_directory) {
  // Not system(): it ignores SIGINT in the caller while the child runs, so
  // Ctrl-C would only kill the current tool and the run would go on.
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string line = command_line;
  char* const argv[] = {sh, dash_c, &line[0], nullptr};
  return Spawn("/bin/sh", argv, false, true, working_directory);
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
