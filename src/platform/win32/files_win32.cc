// Files on Windows: the directory search, measuring a file, and characters
// in the ANSI code page.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// The path in UTF-16, for the wide functions.
std::wstring WidePath(const std::string& path) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), &wide[0], length);
  return wide;
}

// text in the ANSI code page, with '?' for every character that has no exact
// equivalent there. Stores whether every character had one in *exact.
std::string AnsiText(const std::wstring& text, bool* exact) {
  *exact = true;
  if (text.empty()) return std::string();
  const int wide_length = static_cast<int>(text.size());
  BOOL used_default = FALSE;
  // Without WC_NO_BEST_FIT_CHARS, U+FF3C would become '\\' and U+03A9 'O':
  // another path, possibly outside the directory.
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), wide_length,
                                         nullptr, 0, "?", &used_default);
  std::string ansi(static_cast<std::size_t>(length), '\0');
  if (length == 0 || WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), wide_length,
                                         &ansi[0], length, "?", &used_default) != length) {
    *exact = false;
    return std::string(text.size(), '?');
  }
  // The flag alone is not trusted: only a name that converts back to itself
  // names its own entry.
  *exact = !used_default && WidePath(ansi) == text;
  return ansi;
}

// Where the last component of pattern starts: after the last '\\' or '/',
// or after a drive colon in second place. Character by character, since in
// a double-byte code page a character's second byte may be 0x5C.
std::size_t LastComponentStart(const std::string& pattern) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    const std::size_t length = CharacterLength(pattern.data() + i, pattern.size() - i);
    if (length == 1 && (pattern[i] == '\\' || pattern[i] == '/' || (pattern[i] == ':' && i == 1))) {
      start = i + 1;
    }
    i += length;
  }
  return start;
}

const char kNotInCodePage[] =
    "its name has characters that the ANSI code page cannot show, so it has no name that "
    "the optimiser could open";

}  // namespace

struct DirectorySearch::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool have_data = false;
  std::string name_pattern;
  std::string error;
  std::string unusable_reason;
};

// The wide functions, so that each name comes exactly as it is, and the
// conversion to the ANSI code page is ours to check.
DirectorySearch::DirectorySearch(const std::string& pattern) : impl_(new Impl) {
  impl_->name_pattern = pattern.substr(LastComponentStart(pattern));
  impl_->find = FindFirstFileW(WidePath(pattern).c_str(), &impl_->data);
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
    bool exact = true;
    const std::string found = AnsiText(impl_->data.cFileName, &exact);
    impl_->have_data = FindNextFileW(impl_->find, &impl_->data) != FALSE;
    if (!impl_->have_data && GetLastError() != ERROR_NO_MORE_FILES) {
      impl_->error = win32::ErrorText(GetLastError());
    }
    // The search also matches 8.3 short names, so "*.png" finds "x.pngx"
    // through its short name "XPNG~1.PNG". Keep only what matches itself.
    if (MatchesPattern(found, impl_->name_pattern)) {
      *name = found;
      impl_->unusable_reason = exact ? "" : kNotInCodePage;
      return true;
    }
  }
  return false;
}

const std::string& DirectorySearch::error() const { return impl_->error; }

const std::string& DirectorySearch::unusable_reason() const { return impl_->unusable_reason; }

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

std::string OutputKey(const std::string& path) {
  // File names compare without regard to case in all of Unicode, not just
  // ASCII: "\xC9.bmp" writes "\xC9.png", which is the file "\xE9.png".
  std::wstring key = WidePath(WithoutExtension(path));
  if (!key.empty()) {
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, key.c_str(), static_cast<int>(key.size()),
                 &key[0], static_cast<int>(key.size()));
  }
  return std::string(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(wchar_t));
}
}  // namespace platform
