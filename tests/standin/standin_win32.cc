#include <windows.h>

#include "standin/standin.h"

void InterruptGroup(bool survive) {
  if (survive) SetConsoleCtrlHandler(nullptr, TRUE);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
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
