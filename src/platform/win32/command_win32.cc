// Running the tool on Windows: cmd.exe through system(), or the program
// itself through CreateProcess when cmd.exe would alter its argument.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

std::string QuoteForInterpreter(const std::string& argument) { return "\"" + argument + "\""; }

bool InterpreterKeeps(const std::string& argument) {
  // cmd.exe expands %NAME% even between double quotes, and a quote would end
  // the quoted part; everything else is literal there. The tool itself then
  // reads a backslash before the closing quote as escaping it.
  return argument.find_first_of("%\"") == std::string::npos &&
         (argument.empty() || argument.back() != '\\');
}

namespace {

CommandResult FromExitCode(DWORD code) {
  CommandResult result;
  result.started = true;
  result.exit_code = static_cast<int>(code);
  result.interrupted = code == win32::kControlCExit;
  if (result.interrupted) win32::NoteStop();
  return result;
}

// Looks program up as cmd.exe does: as given when it names a directory,
// else in the current directory and then along PATH; ".exe" is added when
// the name has no extension.
std::string FindProgram(const std::string& program) {
  std::string search = ".";
  const DWORD needed = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (needed != 0) {
    std::string path(needed, '\0');
    path.resize(GetEnvironmentVariableA("PATH", &path[0], needed));
    search += ";" + path;
  }
  std::string found(32768, '\0');
  const DWORD length = SearchPathA(search.c_str(), program.c_str(), ".exe",
                                   static_cast<DWORD>(found.size()), &found[0], nullptr);
  if (length == 0 || length >= found.size()) return program;
  found.resize(length);
  return found;
}

// How long a start that finds no process to spare is retried, and the
// longest pause between two tries.
constexpr DWORD kRetryForMs = 10000;
constexpr DWORD kLongestPauseMs = 250;

// Calls start until it succeeds, or fails for another reason than a lack of
// processes (transient says which), or about 10 seconds have passed, or a
// stop is requested. Returns start's last result.
template <typename Start, typename Transient>
auto StartRetrying(Start start, Transient transient) {
  const ULONGLONG give_up = GetTickCount64() + kRetryForMs;
  DWORD pause = 1;
  for (;;) {
    auto result = start();
    if (!transient(result) || StopRequested() || GetTickCount64() >= give_up) return result;
    Sleep(pause);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

}  // namespace

CommandResult RunCommand(const std::string& command_line) {
  int error = 0;
  const int code = StartRetrying(
      [&] {
        errno = 0;
        const int status = std::system(command_line.c_str());
        error = errno;
        return status;
      },
      [&](int status) { return status == -1 && error == EAGAIN; });
  if (code == -1 && error != 0) {
    CommandResult result;
    result.error = std::error_code(error, std::generic_category()).message();
    return result;
  }
  return FromExitCode(static_cast<DWORD>(code));
}

CommandResult RunDirect(const std::vector<std::string>& argv) {
  std::string command_line;
  for (const std::string& argument : argv) {
    if (!command_line.empty()) command_line += ' ';
    command_line += QuoteForCommandLine(argument);
  }
  const std::string program = FindProgram(argv[0]);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  DWORD error = 0;
  const bool created = StartRetrying(
      [&] {
        const bool ok = CreateProcessA(program.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0,
                                       nullptr, nullptr, &startup, &process) != FALSE;
        error = ok ? 0 : GetLastError();
        return ok;
      },
      [&](bool ok) {
        // The errors the C runtime reports as EAGAIN.
        return !ok && (error == ERROR_NO_PROC_SLOTS || error == ERROR_MAX_THRDS_REACHED ||
                       error == ERROR_NESTING_NOT_ALLOWED);
      });
  if (!created) {
    CommandResult result;
    result.error = win32::ErrorText(error);
    return result;
  }
  const win32::UniqueHandle thread(process.hThread);
  const win32::UniqueHandle child(process.hProcess);
  CommandResult result;
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
    // Unable to wait, it must not outlive the run: end it.
    result.started = true;
    result.error = "cannot wait for " + program + ": " + win32::ErrorText(GetLastError());
    TerminateProcess(child.get(), 1);
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) {
    // It has ended, but how is unknown: no success.
    result.started = true;
    result.error = "cannot read the exit status of " + program + ": " +
                   win32::ErrorText(GetLastError());
    return result;
  }
  return FromExitCode(code);
}

}  // namespace platform
