// Process set-up on Windows: priority class, locale, Ctrl-C, and how the
// process ends when it has to stop early.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <system_error>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  return TRUE;
}

}  // namespace

void LowerPriority() {
  // The children of a below-normal process run below normal too.
  if (GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS) return;
  SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
}

void UseUserLocale() { std::setlocale(LC_CTYPE, ""); }

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return g_interrupted.load(); }

void ExitInterrupted() { ExitProcess(130); }

bool StdoutReaderGone() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetFileType(output) != FILE_TYPE_PIPE) return false;
  // Peeking fails with a broken pipe once the reading end is closed.
  return !PeekNamedPipe(output, nullptr, 0, nullptr, nullptr, nullptr) &&
         GetLastError() == ERROR_BROKEN_PIPE;
}

void ExitReaderGone() { ExitProcess(1); }

std::string LastErrorText() { return win32::ErrorText(GetLastError()); }

namespace win32 {

std::string ErrorText(DWORD code) {
  if (code == 0) return std::error_code(errno, std::generic_category()).message();
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length != 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

void NoteInterrupt() { g_interrupted.store(true); }

}  // namespace win32
}  // namespace platform
