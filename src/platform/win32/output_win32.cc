// Standard output on Windows: WriteFile on the standard output handle, with
// the line ends of a text stream, and what became of it.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/start_gate.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// Guarded, like every call here, by the callers (JobLock).
OutputState g_state = OutputState::kOpen;
std::string g_error;

OutputState Fail(DWORD code) {
  g_state = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ? OutputState::kReaderGone
                                                               : OutputState::kFailed;
  g_error = win32::ErrorText(code);
  // The only sign of a reader that has gone is a failed write (peeking at
  // the write end of a pipe fails before as after): from now on no tool
  // starts, since its report could not be delivered.
  gate::CloseStarts("standard output can take no more reports: " + g_error);
  return g_state;
}

}  // namespace

OutputState WriteStandardOutput(const char* data, std::size_t size) {
  // A text stream writes "\n" as CR LF.
  std::string text;
  text.reserve(size + size / 16);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') text += '\r';
    text += data[i];
  }
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t at = 0;
  while (g_state == OutputState::kOpen && at < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(output, text.data() + at, chunk, &written, nullptr)) return Fail(GetLastError());
    // A pipe in non-blocking mode (PIPE_NOWAIT) that is full takes nothing:
    // wait a moment until the reader has taken some.
    if (written == 0) Sleep(1);
    at += written;
  }
  return g_state;
}

OutputState CheckStandardOutput() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  // Peeking fails with a broken pipe once the reading end is closed.
  if (g_state == OutputState::kOpen && GetFileType(output) == FILE_TYPE_PIPE &&
      !PeekNamedPipe(output, nullptr, 0, nullptr, nullptr, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return Fail(code);
  }
  return g_state;
}

std::string StandardOutputError() { return g_error; }

void ExitReaderGone() { ExitProcess(1); }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace platform
