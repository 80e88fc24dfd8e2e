// Running the tool on Windows: cmd.exe, started in the job's directory.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/retry.h"
#include "platform/start_gate.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

CommandResult FromExitCode(DWORD code) {
  CommandResult result;
  result.started = true;
  result.exit_code = static_cast<int>(code);
  result.interrupted = code == win32::kControlCExit;
  if (result.interrupted) win32::NoteStop();
  return result;
}

// In UTF-8, like every path of the program.
std::string Environment(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::string();
  std::wstring value(needed, L'\0');
  value.resize(GetEnvironmentVariableW(name, &value[0], needed));
  return win32::Utf8Text(value);
}

// The entries of a ';'-separated list, without quotes, empty ones left out.
std::vector<std::string> ListEntries(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else if (list[i] != '"') {
      entry += list[i];
    }
  }
  return entries;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// cmd.exe's rule: where it says when it names a directory, else in the
// current directory and then in each directory of PATH in turn; in each, the
// name as it is when it has an extension, then the name with each extension
// of PATHEXT in turn.
std::string FindProgram(const std::string& program) {
  std::vector<std::string> directories;
  if (program.find_first_of("\\/:") != std::string::npos) {
    directories.push_back("");
  } else {
    directories.push_back(".\\");
    for (std::string directory : ListEntries(Environment(L"PATH"))) {
      if (directory.back() != '\\' && directory.back() != '/') directory += '\\';
      directories.push_back(directory);
    }
  }
  std::string extensions = Environment(L"PATHEXT");
  // cmd.exe's own list when the variable is not set.
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> endings = ListEntries(extensions);
  const std::size_t name_start = program.find_last_of("\\/:");
  const std::string name =
      name_start == std::string::npos ? program : program.substr(name_start + 1);
  if (name.find('.') != std::string::npos) endings.insert(endings.begin(), "");
  for (const std::string& directory : directories) {
    for (const std::string& ending : endings) {
      const std::string candidate = directory + program + ending;
      if (IsFile(candidate)) return candidate;
    }
  }
  return std::string();
}

namespace {

// Our environment for a child started in another directory, with this
// process's working directory first on PATH: cmd.exe looks in its own
// working directory first, which was that one.
std::wstring EnvironmentFromHere() {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring here(length, L'\0');
  here.resize(GetCurrentDirectoryW(length, &here[0]));
  std::wstring block;
  bool had_path = false;
  const LPWCH strings = GetEnvironmentStringsW();
  for (const wchar_t* variable = strings; variable != nullptr && *variable != L'\0';
       variable += std::wcslen(variable) + 1) {
    std::wstring text = variable;
    if (_wcsnicmp(text.c_str(), L"PATH=", 5) == 0) {
      text = text.substr(0, 5) + here + L";" + text.substr(5);
      had_path = true;
    }
    block += text;
    block.push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  if (!had_path) {
    block += L"PATH=" + here;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Starts command_line (application, when not empty, is the program to run)
// in working_directory (empty: ours, with our environment; else with
// EnvironmentFromHere), retried while the system has no process to spare,
// and waits for it. what names it in messages.
CommandResult StartAndWait(const std::wstring& application, std::wstring command_line,
                           const std::wstring& working_directory, const std::string& what) {
  std::wstring environment;
  if (!working_directory.empty()) environment = EnvironmentFromHere();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  DWORD error = 0;
  bool created = false;
  std::string refused;
  RetryWhileTransient(
      [&] {
        // The gate's check and the start are one step.
        refused = gate::StartUnlessClosed([&] {
          created = CreateProcessW(application.empty() ? nullptr : application.c_str(),
                                   &command_line[0], nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT,
                                   environment.empty() ? nullptr : &environment[0],
                                   working_directory.empty() ? nullptr : working_directory.c_str(),
                                   &startup, &process) != FALSE;
          error = created ? 0 : GetLastError();
          return created;
        });
        return created;
      },
      [&](bool ok) {
        // The errors the C runtime reports as EAGAIN, and the internal error
        // that Wine now and then gives when many threads start processes at
        // once (the process never started, so starting it again is safe).
        return !ok && refused.empty() &&
               (error == ERROR_NO_PROC_SLOTS || error == ERROR_MAX_THRDS_REACHED ||
                error == ERROR_NESTING_NOT_ALLOWED || error == ERROR_INTERNAL_ERROR);
      },
      true);
  if (!refused.empty()) {
    CommandResult result;
    result.refused = true;
    result.error = refused;
    return result;
  }
  if (!created) {
    CommandResult result;
    result.error = win32::ErrorText(error);
    return result;
  }
  const gate::RunningTool running;
  const win32::UniqueHandle thread(process.hThread);
  const win32::UniqueHandle child(process.hProcess);
  CommandResult result;
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
    // Unable to wait, it must not outlive the run: end it.
    result.started = true;
    result.error = "cannot wait for " + what + ": " + win32::ErrorText(GetLastError());
    TerminateProcess(child.get(), 1);
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) {
    // It has ended, but how is unknown: no success.
    result.started = true;
    result.error = "cannot read the exit status of " + what + ": " + win32::ErrorText(GetLastError());
    return result;
  }
  return FromExitCode(code);
}

}  // namespace

CommandResult RunCommand(const std::string& command_line, const std::string& working_directory) {
  if (!working_directory.empty()) {
    // system() cannot start the interpreter elsewhere: as it would, cmd.exe
    // from COMSPEC, given "/c " and the line.
    std::string interpreter = Environment(L"COMSPEC");
    if (interpreter.empty()) interpreter = "cmd.exe";
    return StartAndWait(std::wstring(), win32::WidePath("\"" + interpreter + "\" /c " + command_line),
                        win32::WidePath(working_directory), interpreter);
  }
  int error = 0;
  std::string refused;
  const int code = RetryWhileTransient(
      [&] {
        error = 0;
        // system() starts the interpreter and waits for it in one call, so
        // the gate's check comes just before it rather than with the start.
        refused = gate::StartUnlessClosed([] { return true; });
        if (!refused.empty()) return -1;
        const gate::RunningTool running;
        errno = 0;
        const int status = std::system(command_line.c_str());
        error = errno;
        return status;
      },
      // EINVAL: seen under Wine, where system() now and then fails so when
      // many threads start processes at once; the interpreter never ran,
      // so starting it again is safe.
      [&](int status) { return status == -1 && (error == EAGAIN || error == EINVAL); }, true);
  if (!refused.empty() || (code == -1 && error != 0)) {
    CommandResult result;
    result.refused = !refused.empty();
    result.error = result.refused ? refused
                                  : std::error_code(error, std::generic_category()).message();
    return result;
  }
  return FromExitCode(static_cast<DWORD>(code));
}

bool ToolNotFound(const CommandResult& result) {
  // cmd.exe's status for a command it cannot find.
  return result.started && result.error.empty() && result.exit_code == 9009;
}

int ToolSignal(const CommandResult&) { return 0; }

std::string SignalName(int signal) { return "signal " + std::to_string(signal); }

}  // namespace platform
