// Files on Windows: the directory search, measuring a file, and characters
// in the ANSI code page.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

struct DirectorySearch::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data;
  bool have_data = false;
  std::string name_pattern;
  std::string error;
};

DirectorySearch::DirectorySearch(const std::string& pattern) : impl_(new Impl) {
  const std::size_t separator = pattern.find_last_of("\\/");
  std::size_t start = separator == std::string::npos ? 0 : separator + 1;
  if (start == 0 && pattern.size() >= 2 && pattern[1] == ':') start = 2;
  impl_->name_pattern = pattern.substr(start);
  impl_->find = FindFirstFileA(pattern.c_str(), &impl_->data);
  impl_->have_data = impl_->find != INVALID_HANDLE_VALUE;
  // An existing directory with nothing that matches is no error.
  if (!impl_->have_data && GetLastError() != ERROR_FILE_NOT_FOUND) {
    impl_->error = win32::ErrorText(GetLastError());
  }
}

DirectorySearch::~DirectorySearch() {
  if (impl_->find != INVALID_HANDLE_VALUE) FindClose(impl_->find);
}

bool DirectorySearch::Next(std::string* name) {
  while (impl_->have_data) {
    const std::string found = impl_->data.cFileName;
    impl_->have_data = FindNextFileA(impl_->find, &impl_->data) != FALSE;
    if (!impl_->have_data && GetLastError() != ERROR_NO_MORE_FILES) {
      impl_->error = win32::ErrorText(GetLastError());
    }
    // The search also matches 8.3 short names, so "*.png" finds "x.pngx"
    // through its short name "XPNG~1.PNG". Keep only what matches itself.
    if (MatchesPattern(found, impl_->name_pattern)) {
      *name = found;
      return true;
    }
  }
  return false;
}

const std::string& DirectorySearch::error() const { return impl_->error; }

namespace {

// The path in UTF-16, for the wide functions.
std::wstring WidePath(const std::string& path) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), &wide[0], length);
  return wide;
}

}  // namespace

bool MeasureFile(const std::string& path, std::uint64_t* size) {
  // No security attributes: the handle is not inheritable. Without backup
  // semantics a directory does not open.
  const win32::UniqueHandle file(CreateFileW(
      WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file.get(), &length)) return false;
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

std::size_t CharacterLength(const char* text, std::size_t available) {
  return available >= 2 && IsDBCSLeadByte(static_cast<BYTE>(text[0])) ? 2 : 1;
}
}  // namespace platform
