#include <windows.h>
#include <psapi.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "support/subprocess.h"

namespace {

std::string EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string text = entry;
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str(),
                         static_cast<int>(std::min(text.size(), name.size() + 1)),
                         (name + "=").c_str(), static_cast<int>(name.size() + 1)) == CSTR_EQUAL) {
        replaced = true;
      }
    }
    if (!replaced) block += text + '\0';
  }
  FreeEnvironmentStringsA(strings);
  for (const auto& [name, value] : overrides) block += name + "=" + value + '\0';
  return block + '\0';
}

// One argument on a command line that the started program splits into argv
// by the rules of the Windows C runtime: it reaches it unchanged.
std::string QuoteForCommandLine(const std::string& argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: double them there, and escape
    // the quote itself.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + '"';
}

std::wstring Wide(const std::string& text, UINT code_page) {
  const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length != 0) {
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  }
  return wide;
}

// A temporary file that the child can inherit as a standard stream.
struct CaptureFile {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;

  CaptureFile() {
    char directory[MAX_PATH];
    char name[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    GetTempFileNameA(directory, "sdt", 0, name);
    path = name;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
  }
  ~CaptureFile() {
    CloseHandle(handle);
    DeleteFileA(path.c_str());
  }
  std::string Contents() const {
    std::string data;
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
    return data;
  }
};

}  // namespace

char PathListSeparator() { return ';'; }

ProcessResult RunProcessIn(const ProcessOptions& options) {
  std::wstring command_line;
  for (const std::string& argument : options.argv) {
    if (!command_line.empty()) command_line += L' ';
    const UINT code_page = options.utf8_arguments && !command_line.empty() ? CP_UTF8 : CP_ACP;
    command_line += Wide(QuoteForCommandLine(argument), code_page);
  }
  std::string environment = EnvironmentBlock(options.environment);
  CaptureFile out;
  CaptureFile err;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.handle;
  // A handle that can only be read: every write to it fails.
  std::string unwritable_path;
  HANDLE unwritable = INVALID_HANDLE_VALUE;
  if (options.stdout_kind == StdoutKind::kUnwritable) {
    unwritable_path = out.path + ".ro";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    unwritable = CreateFileA(unwritable_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (unwritable == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + unwritable_path);
    startup.hStdOutput = unwritable;
  } else if (options.stdout_kind == StdoutKind::kClosed) {
    startup.hStdOutput = nullptr;
  }
  // The write end of a pipe whose read end is closed: a write fails with a
  // broken pipe, while peeking at it fails otherwise.
  HANDLE gone = INVALID_HANDLE_VALUE;
  if (options.stdout_kind == StdoutKind::kReaderGone) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &gone, &inherit, 0)) {
      throw std::runtime_error("cannot make a pipe: error " + std::to_string(GetLastError()));
    }
    CloseHandle(read_end);
    startup.hStdOutput = gone;
  }
  startup.hStdError = err.handle;
  PROCESS_INFORMATION process{};
  // The environment block stays in the ANSI code page.
  const std::wstring application = Wide(options.argv[0], CP_ACP);
  const std::wstring working_directory = Wide(options.working_directory, CP_ACP);
  if (!CreateProcessW(application.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0,
                      &environment[0],
                      working_directory.empty() ? nullptr : working_directory.c_str(),
                      &startup, &process)) {
    throw std::runtime_error("cannot start " + options.argv[0] + ": error " +
                             std::to_string(GetLastError()));
  }
  CloseHandle(process.hThread);
  if (gone != INVALID_HANDLE_VALUE) CloseHandle(gone);
  std::thread observer;
  if (options.while_running) {
    observer = std::thread(options.while_running, static_cast<long>(process.dwProcessId));
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  if (options.when_ended) options.when_ended();
  if (observer.joinable()) observer.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (unwritable != INVALID_HANDLE_VALUE) {
    CloseHandle(unwritable);
    DeleteFileA(unwritable_path.c_str());
  }
  ProcessResult result;
  result.exit_code = static_cast<int>(code);
  result.out = out.Contents();
  result.err = err.Contents();
  if (options.close_stdout_after != 0 && result.out.size() > options.close_stdout_after) {
    result.out.resize(options.close_stdout_after);
  }
  return result;
}

std::string NativePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string native = "Z:" + path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

// _putenv_s changes the process's own environment block too, which the
// programs started by CreateProcess without a block of their own inherit.
ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::string& value)
    : ScopedEnvironment(name) {
  if (_putenv_s(name.c_str(), value.c_str()) != 0) throw std::runtime_error("cannot set " + name);
}

ScopedEnvironment::ScopedEnvironment(const std::string& name) : name_(name) {
  const char* old = std::getenv(name.c_str());
  was_set_ = old != nullptr;
  if (was_set_) old_value_ = old;
  _putenv_s(name.c_str(), "");  // an empty value removes the variable
}

ScopedEnvironment::~ScopedEnvironment() { _putenv_s(name_.c_str(), was_set_ ? old_value_.c_str() : ""); }

const char* TextLineEnd() { return "\r\n"; }

bool NameAllowed(const std::string& name) {
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Control characters are not allowed, and 0x7F..0x9F are not all
    // characters in every ANSI code page.
    if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) || std::strchr("\"*/:<>?\\|", c) != nullptr) {
      return false;
    }
  }
  return true;
}

bool HasPosixShell() { return false; }

std::string InterruptUntestableReason() {
  // Seen with Wine 8: with a console of its own the event does arrive, but a
  // tool that gets it while in Sleep never ends, holding the output open.
  return "Wine leaves processes that get Ctrl-C hanging, so it cannot be sent in a test";
}

std::string ConsoleInterruptUntestableReason() {
  if (std::string(CONSOLE_INTERRUPT).empty()) return "built without the console helper";
  return "";
}

std::vector<std::string> AtConsole(const std::vector<std::string>& argv, const std::string& control) {
  std::vector<std::string> command = {CONSOLE_INTERRUPT, NativePath(control)};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

namespace {

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

void PressAtConsole(long, const std::string& control, ConsoleKey key) {
  // The helper sends the event once this file appears: its content names it.
  const std::string event = key == ConsoleKey::kCtrlBreak ? "break" : "c";
  const std::string partial = control + "\\request";
  const HANDLE request = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (request == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot ask for a key in " + control);
  DWORD written = 0;
  WriteFile(request, event.data(), static_cast<DWORD>(event.size()), &written, nullptr);
  CloseHandle(request);
  if (!MoveFileA(partial.c_str(), (control + "\\interrupt").c_str())) {
    throw std::runtime_error("cannot ask for a key in " + control);
  }
  const std::string sent = control + "\\sent";
  for (int i = 0; i < 3000 && GetFileAttributesA(sent.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
}

std::string CtrlBreakUntestableReason() {
  if (UnderWine()) {
    return "Wine 8 cannot send Ctrl-Break: GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) fails there "
           "with error 6 (invalid handle)";
  }
  return "";
}

std::string InterruptedToolUnseenReason() {
  if (!UnderWine()) return "";
  return "under Wine 8 a tool ended by Ctrl-C exits with status 0, not STATUS_CONTROL_C_EXIT, and "
         "Wine's cmd.exe returns 0 at once: nothing tells the program of the interrupt before its "
         "own handler runs, and a worker may start one more file in between";
}

bool ProcessRuns(long pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

std::vector<long> ProcessesOf(const std::string& path) {
  std::vector<long> found;
  DWORD ids[4096];
  DWORD bytes = 0;
  if (!EnumProcesses(ids, sizeof ids, &bytes)) return found;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[i]);
    if (process == nullptr) continue;
    char name[MAX_PATH];
    DWORD length = MAX_PATH;
    if (QueryFullProcessImageNameA(process, 0, name, &length) &&
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, static_cast<int>(length), path.c_str(),
                       static_cast<int>(path.size())) == CSTR_EQUAL &&
        WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      found.push_back(static_cast<long>(ids[i]));
    }
    CloseHandle(process);
  }
  return found;
}

std::string ToolJobsUntestableReason() { return ""; }

// The ANSI file functions take MAX_PATH characters, the terminator included.
std::size_t LongestPath() { return MAX_PATH - 1; }

int BrokenPipeSignal() { return 0; }

// Seen with Wine 8: with hundreds of cmd.exe started at once, their starts
// fail more often than a numbering test should have to tolerate.
unsigned ManyWorkers() { return 64; }

std::string InterpreterMissedTool(const std::string& line) {
  // cmd.exe's status for a command it cannot find.
  const std::string prefix = "shrinkdir: ";
  const std::string suffix = ": optipng could not be found on PATH";
  if (line.size() < prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

std::string TerminalUntestableReason() {
  return "a console cannot be made for a program's standard error alone";
}

// cmd.exe's status for a command it cannot find.
int InterpreterNotFoundStatus() { return 9009; }

std::string SignalsUntestableReason() { return "Windows has no signals to send to one process"; }

void DeliverSignal(long, int) {}
void SendSignal(long, int) {}

// As Wine words them.
std::string WriteErrorText(StdoutKind kind) {
  return kind == StdoutKind::kClosed ? "Invalid handle" : "Access denied";
}

bool RunningAsRoot() { return false; }

struct ChildSignalsIgnored::Saved {};
ChildSignalsIgnored::ChildSignalsIgnored() = default;
ChildSignalsIgnored::~ChildSignalsIgnored() = default;

std::string PriorityUntestableReason() {
  // Seen with Wine 8: every process starts at the normal priority class,
  // even one that CreateProcess was asked to start below normal.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return "Wine starts every process at the normal priority class";
  }
  return "";
}

bool PriorityBelowNormal(long priority) {
  return priority == BELOW_NORMAL_PRIORITY_CLASS || priority == IDLE_PRIORITY_CLASS;
}

ThreadCreationFails::ThreadCreationFails()
    : reason_("a Windows process has no limit a test can lower to make thread creation fail") {}

ThreadCreationFails::~ThreadCreationFails() = default;
