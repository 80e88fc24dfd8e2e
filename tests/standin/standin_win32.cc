/*
 * Carries out the same steps with Win32 calls; where Windows has no signals, FIFOs or descriptor
 * listing, the functions return empty or false.
 */
#include <windows.h>

#include "standin/standin.h"

void InterruptGroup(bool survive) {
  // A null handler with TRUE makes this process ignore Ctrl-C before the event reaches every
  // process on its console.
  if (survive) SetConsoleCtrlHandler(nullptr, TRUE);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

void IgnoreInterrupt() { SetConsoleCtrlHandler(nullptr, TRUE); }

bool StartAgain(const std::string& first, const std::string& second) {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  // A length of MAX_PATH means the path was truncated.
  if (length == 0 || length == MAX_PATH) return false;
  std::string command_line = "\"" + std::string(self) + "\" \"" + first + "\" \"" + second + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The command line is passed as a writable buffer because CreateProcessA may change it.
  if (!CreateProcessA(self, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // The child is not waited for, so both handles are closed at once.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void DieBySignal(int sig) {
  // What a process that Ctrl-C ended exits with (STATUS_CONTROL_C_EXIT).
  if (sig == 2) ExitProcess(0xC000013A);
  ExitProcess(128 + static_cast<unsigned>(sig));
}

std::string SignalDispositions() { return ""; }

void WaitUntilOutputReaderGone() {}

std::vector<std::string> OpenFilePaths() { return {}; }

unsigned long ProcessId() { return GetCurrentProcessId(); }

bool MakeFifo(const std::string&) { return false; }

bool MakeDirectoryOnce(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != FALSE; }

void RemoveEmptyDirectory(const std::string& path) { RemoveDirectoryA(path.c_str()); }

long Priority() { return static_cast<long>(GetPriorityClass(GetCurrentProcess())); }
