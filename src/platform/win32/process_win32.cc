// Process set-up on Windows: priority class, locale, the console events that
// stop a run, and how the process ends when it has to stop early.
#include <windows.h>

#include <cerrno>
#include <clocale>
#include <system_error>

#include "platform/platform.h"
#include "platform/start_gate.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// What a Ctrl-C is recorded as: the run ends with the status of a process
// that SIGINT ended.
constexpr int kInterrupt = 2;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gate::RequestStop(kInterrupt);
      win32::WakeToolWaiters();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process as soon as this returns, or some seconds
      // later at the latest: until then, let the run wait for its tools
      // (they get the event too) and end by itself.
      gate::RequestStop(kInterrupt);
      win32::WakeToolWaiters();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void LowerPriority() {
  // The children of a below-normal process run below normal too.
  if (GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS) return;
  SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
}

void UseUserLocale() { std::setlocale(LC_CTYPE, ""); }

// Handles have no such limit.
unsigned long OpenFileLimit() { return 0; }

std::string CatchStopSignals() {
  // A Ctrl-C that was ignored at start (the process was started in a new
  // process group, or by a parent that ignored it) never reaches this
  // handler, and its tools inherit that too. SIGPIPE and SIGCHLD have no
  // counterpart here: a write to a closed pipe fails with an error.
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return "cannot catch Ctrl-C: " + win32::ErrorText(GetLastError());
  }
  return "";
}

std::string StopStatusText() { return "130 stopped by Ctrl-C,\nCtrl-Break or closing the console"; }

bool StopRequested() { return gate::StopSignal() != 0; }

void ExitByStopSignal() { ExitProcess(130); }

namespace win32 {

std::string ErrorText(DWORD code) {
  if (code == 0) return std::error_code(errno, std::generic_category()).message();
  // In UTF-8, like every text the program carries; shown in the code page.
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message =
      length != 0 ? Utf8Text(std::wstring(text, length)) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

void NoteStop() {
  gate::RequestStop(kInterrupt);
  WakeToolWaiters();
}

}  // namespace win32
}  // namespace platform
