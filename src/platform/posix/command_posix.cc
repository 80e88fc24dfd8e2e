// Running the tool on POSIX: /bin/sh -c through posix_spawn, and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/retry.h"
#include "platform/start_gate.h"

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

// interpreted: file is the interpreter, which exits with 128 plus the
// number of a signal that killed the tool.
CommandResult Spawn(const char* file, char* const argv[], bool search_path, bool interpreted) {
  CommandResult result;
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
          code = search_path ? posix_spawnp(&pid, file, nullptr, attributes.get(), argv, environ)
                             : posix_spawn(&pid, file, nullptr, attributes.get(), argv, environ);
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

CommandResult RunCommand(const std::string& command_line) {
  // Not system(): it ignores SIGINT in the caller while the child runs, so
  // Ctrl-C would only kill the current tool and the run would go on.
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string line = command_line;
  char* const argv[] = {sh, dash_c, &line[0], nullptr};
  return Spawn("/bin/sh", argv, false, true);
}

CommandResult RunDirect(const std::vector<std::string>& argv) {
  std::vector<std::string> copies(argv);
  std::vector<char*> pointers;
  for (std::string& s : copies) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return Spawn(pointers[0], pointers.data(), true, false);
}

}  // namespace platform
