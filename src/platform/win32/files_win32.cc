// Files on Windows: the directory search, measuring a file, and characters
// in the ANSI code page.
#include <windows.h>
#include <shellapi.h>

#include "platform/platform.h"
#include "platform/retry.h"
#include "platform/win32/internal.h"

namespace platform {

namespace win32 {

std::wstring WidePath(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length != 0) {
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &wide[0], length);
  }
  return wide;
}

std::string Utf8Text(const std::wstring& text) {
  if (text.empty()) return std::string();
  // A surrogate without its partner has no UTF-8; '?' marks it, as a
  // character no name holds.
  std::wstring whole = text;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const bool high = whole[i] >= 0xD800 && whole[i] <= 0xDBFF;
    const bool low = whole[i] >= 0xDC00 && whole[i] <= 0xDFFF;
    if (high && i + 1 < whole.size() && whole[i + 1] >= 0xDC00 && whole[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      whole[i] = L'?';
    }
  }
  const int wide_length = static_cast<int>(whole.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, whole.data(), wide_length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  if (length != 0) {
    WideCharToMultiByte(CP_UTF8, 0, whole.data(), wide_length, &utf8[0], length, nullptr, nullptr);
  }
  return utf8;
}

}  // namespace win32

namespace {

using win32::WidePath;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// text in the ANSI code page, in UTF-8.
std::string AnsiToUtf8(const std::string& text) {
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length != 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, &wide[0], length);
  return win32::Utf8Text(wide);
}

// Where the last component of path starts: after the last '\\' or '/', or
// after a drive colon in second place. Character by character, since in a
// double-byte code page a character's second byte may be 0x5C.
std::size_t LastComponentStart(const std::string& path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = CharacterLength(path.data() + i, path.size() - i);
    if (length == 1 && (path[i] == '\\' || path[i] == '/' || (path[i] == ':' && i == 1))) {
      start = i + 1;
    }
    i += length;
  }
  return start;
}

}  // namespace

namespace win32 {

const char kUnnamable[] = "its name holds a path separator or a broken character, so no path names it";

bool MarkedUnnamable(const std::string& path) {
  return path.find('?', LastComponentStart(path)) != std::string::npos;
}

const char kDevice[] = "its name is that of a device, not a file";

bool NamesDevice(const std::string& path) {
  // The system's own rule, which differs between versions (CON.png names
  // the console on some, a file on others): the full path of a device name
  // is the device's, \\.\CON. A path that says \\?\ or \\.\ itself means
  // what it says.
  const std::wstring wide = WidePath(path);
  if (wide.rfind(L"\\\\", 0) == 0) return false;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return false;
  std::wstring full(length, L'\0');
  full.resize(GetFullPathNameW(wide.c_str(), length, &full[0], nullptr));
  return full.rfind(L"\\\\.\\", 0) == 0;
}

}  // namespace win32

struct DirectorySearch::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool have_data = false;
  std::string name_pattern;
  std::string error;
};

// The wide functions, so that each name comes exactly as it is, in UTF-8
// like every path of the program.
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
    // A separator in a name (one made on Linux, seen through Wine or a
    // Samba share) comes as '?': "d\..\victim.png" would name another file,
    // and no Windows file name holds '?', so that name opens nothing at all
    // (MeasureFile says why). So does a broken UTF-16 character.
    std::wstring own = impl_->data.cFileName;
    for (wchar_t& c : own) {
      if (c == L'\\' || c == L'/') c = L'?';
    }
    const std::string found = win32::Utf8Text(own);
    impl_->have_data = FindNextFileW(impl_->find, &impl_->data) != FALSE;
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


FileMeasure MeasureFile(const std::string& path) {
  FileMeasure measure;
  if (win32::MarkedUnnamable(path)) {
    measure.error = win32::kUnnamable;
    return measure;
  }
  if (win32::NamesDevice(path)) {
    measure.error = win32::kDevice;
    return measure;
  }
  const std::wstring wide = WidePath(path);
  // Without backup semantics a directory would not open either, but with a
  // reason that does not say why.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    measure.error = "not a regular file but a directory";
    return measure;
  }
  // No security attributes: the handle is not inheritable.
  DWORD code = 0;
  const HANDLE opened = RetryWhileTransient(
      [&] {
        const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return handle;
      },
      [&](HANDLE handle) {
        // Out of handles: other threads soon give theirs back.
        return handle == INVALID_HANDLE_VALUE && code == ERROR_TOO_MANY_OPEN_FILES;
      },
      false);
  if (opened == INVALID_HANDLE_VALUE) {
    measure.error = win32::ErrorText(code);
    return measure;
  }
  const win32::UniqueHandle file(opened);
  // A device or a pipe has no size to report.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    measure.error = "not a regular file but a device or a pipe";
    return measure;
  }
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file.get(), &length)) {
    measure.error = win32::ErrorText(GetLastError());
    return measure;
  }
  measure.size = static_cast<std::uint64_t>(length.QuadPart);
  measure.ok = true;
  return measure;
}

namespace {

// Windows replaces no read-only file. Lifts the attribute from one for the
// life of the object, which then gives it back to whatever the name holds:
// the original when the replacement failed, the new file when it went well.
class ReadOnlyLifted {
 public:
  explicit ReadOnlyLifted(const std::wstring& path) : path_(path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
    lifted_ = SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != FALSE;
  }
  ~ReadOnlyLifted() {
    if (!lifted_) return;
    const DWORD attributes = GetFileAttributesW(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      SetFileAttributesW(path_.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
    }
  }
  ReadOnlyLifted(const ReadOnlyLifted&) = delete;
  ReadOnlyLifted& operator=(const ReadOnlyLifted&) = delete;

 private:
  std::wstring path_;
  bool lifted_ = false;
};

// Removes what a failed ReplaceFileW left beside the image at to: Wine's
// makes an empty file rfNNNN.tmp there to move the image to, and leaves it
// when that move fails. Only empty files of that name made since started
// go; the directory's lock keeps other runs from replacing there meanwhile.
void RemoveStrayReplaceFiles(const std::wstring& to, const FILETIME& started) {
  const std::size_t slash = to.find_last_of(L"\\/:");
  const std::wstring directory = slash == std::wstring::npos ? L"" : to.substr(0, slash + 1);
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((directory + L"rf*.tmp").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const bool empty = data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
    const bool plain = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (empty && plain && CompareFileTime(&data.ftCreationTime, &started) >= 0) {
      DeleteFileW((directory + data.cFileName).c_str());
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

}  // namespace

bool RenameReplacing(const std::string& from, const std::string& to, std::string* error) {
  const std::wstring wide_from = WidePath(from);
  const std::wstring wide_to = WidePath(to);
  // Lifted from the result too, which has its original's attributes: a
  // read-only replacement is no more accepted.
  const ReadOnlyLifted writable(wide_to);
  const ReadOnlyLifted replacement_writable(wide_from);
  // ReplaceFileW keeps what the replaced file had (its security descriptor,
  // attributes, creation time and named streams), and replaces a file that
  // another program holds open, which a rename cannot. It is not written
  // through: the result's data is on the disk (OpenFile::Sync), but after a
  // crash the directory may still name the original, which is then kept.
  FILETIME started;
  GetSystemTimeAsFileTime(&started);
  // (A file made in the same second may carry a time a little before it.)
  ULARGE_INTEGER since;
  since.LowPart = started.dwLowDateTime;
  since.HighPart = started.dwHighDateTime;
  since.QuadPart -= 20000000;
  started.dwLowDateTime = since.LowPart;
  started.dwHighDateTime = since.HighPart;
  if (ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr, 0, nullptr, nullptr)) return true;
  RemoveStrayReplaceFiles(wide_to, started);
  // Written through: the rename is on the disk when it returns.
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *error = win32::ErrorText(GetLastError());
  return false;
}

bool RemoveFile(const std::string& path, std::string* error) {
  if (DeleteFileW(WidePath(path).c_str())) return true;
  *error = win32::ErrorText(GetLastError());
  return false;
}

unsigned long ProcessNumber() { return GetCurrentProcessId(); }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

char PathSeparator() { return '\\'; }

std::string DirectoryPart(const std::string& path) {
  return path.substr(0, LastComponentStart(path));
}

std::size_t CharacterLength(const char* text, std::size_t available) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (lead > 0xF4 || length > available) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::string ShownText(const std::string& text) {
  const std::wstring wide = WidePath(text);
  if (wide.empty()) return std::string();
  const int wide_length = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  // Without WC_NO_BEST_FIT_CHARS, U+03A9 would be shown as 'O' and U+FF3C as
  // '\\': another name than the one acted on.
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length,
                                         nullptr, 0, "?", &used_default);
  std::string ansi(static_cast<std::size_t>(length), '\0');
  if (length == 0 || WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length,
                                         &ansi[0], length, "?", &used_default) != length) {
    return std::string(wide.size(), '?');
  }
  return ansi;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // The C runtime's argv went through the ANSI code page with best fit:
  // a Polish "e" with ogonek
  // in a directory's name would arrive as a plain "e": another directory, another directory.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    // Never the case for a command line that Windows built; the ANSI text is
    // still right for every argument the code page can show.
    for (int i = 0; i < argc; ++i) arguments.push_back(AnsiToUtf8(argv[i]));
    return arguments;
  }
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Utf8Text(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::string UserCacheDirectory(std::string* error) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
  if (length == 0 || length >= 32768) {
    *error = "LOCALAPPDATA is not set";
    return "";
  }
  return win32::Utf8Text(std::wstring(buffer, length));
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '\\' || directory.back() == '/') {
    return directory + name;
  }
  return directory + '\\' + name;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  // Each missing one in turn, from the top; one made meanwhile by another run
  // is as good. Failures on the way are left to the check at the end: a
  // drive ("C:") or a share's root cannot be made, yet exists.
  DWORD made_error = 0;
  for (std::size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
    const std::wstring part = WidePath(path.substr(0, end));
    if (GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !CreateDirectoryW(part.c_str(), nullptr)) {
      made_error = GetLastError();
    }
    if (end == std::string::npos) break;
  }
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = "cannot make it: " + win32::ErrorText(made_error != 0 ? made_error : GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = "it exists and is not a directory";
    return false;
  }
  return true;
}

bool ReadFileContent(const std::string& path,
                     const std::function<void(const char* data, std::size_t size)>& sink,
                     std::string* error, bool* missing) {
  if (missing != nullptr) *missing = false;
  // No security attributes: the handle is not inheritable.
  const win32::UniqueHandle file(CreateFileW(
      WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (missing != nullptr) *missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    *error = win32::ErrorText(code);
    return false;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *error = "not a regular file but a device or a pipe";
    return false;
  }
  char block[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), block, sizeof block, &got, nullptr)) {
      *error = win32::ErrorText(GetLastError());
      return false;
    }
    if (got == 0) return true;
    sink(block, got);
  }
}

namespace {

bool WriteAllTo(HANDLE file, const std::string& data, std::string* error) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    if (!WriteFile(file, data.data() + done, static_cast<DWORD>(data.size() - done), &put,
                   nullptr)) {
      *error = win32::ErrorText(GetLastError());
      return false;
    }
    done += put;
  }
  return true;
}

}  // namespace

bool AppendToFile(const std::string& path, const std::string& data, std::string* error) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  // (Reading too, which the lock below needs.)
  const win32::UniqueHandle file(CreateFileW(WidePath(path).c_str(),
                                             FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (!file.valid()) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *error = "not a regular file but a device or a pipe";
    return false;
  }
  if (data.empty()) return true;
  // Wine writes an append at the end it found just before, which another
  // process's append may move meanwhile: appenders take turns, by a lock on
  // one byte far beyond any data (nobody reads there), waited for as long
  // as any other busy resource, or until a stop.
  OVERLAPPED region{};
  region.OffsetHigh = 0x40000000;
  DWORD code = 0;
  const bool locked = RetryWhileTransient(
      [&] {
        const bool ok = LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                   1, 0, &region) != FALSE;
        code = ok ? 0 : GetLastError();
        return ok;
      },
      [&](bool ok) { return !ok && code == ERROR_LOCK_VIOLATION; }, true);
  if (!locked) {
    *error = code == ERROR_LOCK_VIOLATION ? "another process keeps it locked" : win32::ErrorText(code);
    return false;
  }
  const bool written = WriteAllTo(file.get(), data, error);
  UnlockFileEx(file.get(), 0, 1, 0, &region);
  return written;
}

bool WriteNewFile(const std::string& path, const std::string& data, std::string* error) {
  const win32::UniqueHandle file(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  if (!WriteAllTo(file.get(), data, error)) return false;
  if (!FlushFileBuffers(file.get())) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  return true;
}

}  // namespace platform
