// Running the tool on Windows: cmd.exe through system(), or the program
// itself through CreateProcess when cmd.exe would alter its argument.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>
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
  if (result.interrupted) win32::NoteInterrupt();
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

}  // namespace

CommandResult RunCommand(const std::string& command_line) {
  errno = 0;
  const int code = std::system(command_line.c_str());
  if (code == -1 && errno != 0) {
    CommandResult result;
    result.error = win32::ErrorText(0);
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
  if (!CreateProcessA(program.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    CommandResult result;
    result.error = win32::ErrorText(GetLastError());
    return result;
  }
  const win32::UniqueHandle thread(process.hThread);
  const win32::UniqueHandle child(process.hProcess);
  WaitForSingleObject(child.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  return FromExitCode(code);
}

}  // namespace platform
