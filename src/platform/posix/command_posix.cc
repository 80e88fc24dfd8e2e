// Running the tool on POSIX: /bin/sh -c through posix_spawn, and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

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

CommandResult Spawn(const char* file, char* const argv[], bool search_path) {
  CommandResult result;
  // The child starts with SIGINT at its default and nothing blocked, so
  // Ctrl-C ends the tool whatever this process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = search_path
                        ? posix_spawnp(&pid, file, nullptr, &attributes, argv, environ)
                        : posix_spawn(&pid, file, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    result.error = std::error_code(error, std::generic_category()).message();
    return result;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited == -1) {
    result.error = std::error_code(errno, std::generic_category()).message();
    return result;
  }
  result.started = true;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = 128 + result.signal;
    result.interrupted = result.signal == SIGINT;
    // The tool may die of the user's Ctrl-C before our own handler has run
    // in any thread; no further file may start either way.
    if (result.interrupted) posix::NoteInterrupt();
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

}  // namespace platform
