// What the Win32 files of the platform layer share among themselves.
#ifndef SHRINKDIR_PLATFORM_WIN32_INTERNAL_H_
#define SHRINKDIR_PLATFORM_WIN32_INTERNAL_H_

#include <windows.h>

#include <string>

namespace platform {
namespace win32 {

// Records that a stop (Ctrl-C) has reached the run, as the console control
// handler does.
void NoteStop();

// Wakes every thread waiting for a tool's job (RunCommand), so that it sees
// the stop that was just recorded. Any thread, the console's handler's too.
void WakeToolWaiters();

// How long, after a stop, a tool and what it started may take to end by the
// console's Ctrl-C before their job is ended. Well within the few seconds
// that Windows gives a process whose console is closed.
constexpr unsigned kToolStopGraceMs = 2000;

// The system's text for an error code, without the trailing period and
// line end; the C runtime's errno text when code is 0.
std::string ErrorText(DWORD code);

// A path in UTF-8 (as every path of the program is on Windows) in UTF-16,
// for the wide functions.
std::wstring WidePath(const std::string& path);

// UTF-16 text, a file name or an argument, in UTF-8; a surrogate without its
// partner becomes '?'.
std::string Utf8Text(const std::wstring& text);

// Whether the last component of path carries the listing's mark ('?') for
// a name that no path can name: one holding a separator, or a broken UTF-16
// character. A '?' before it is a "\\?\" prefix.
bool MarkedUnnamable(const std::string& path);

// Why such a name is not opened.
extern const char kUnnamable[];

// Whether the system takes path for a device (CON.png, NUL.bmp, COM1.png:
// a reserved name before the extension, on the versions of Windows that
// read it so), which must never be opened as an image.
bool NamesDevice(const std::string& path);

// Why such a name is not opened.
extern const char kDevice[];

// The exit status of a console program ended by Ctrl-C.
constexpr DWORD kControlCExit = 0xC000013A;

// Owns one kernel handle and closes it on destruction.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Closes what it owns and takes handle instead.
  void reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Gives up ownership of the handle and returns it.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace win32
}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_WIN32_INTERNAL_H_
