// Working copies on Windows: opening an image without following a reparse
// point, copying it from the measured handle, renames that replace or never
// replace (written through), hidden directories only their owner may open,
// and locks.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/retry.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

using win32::WidePath;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes that SetFileInformationByHandle gives a file; the others
// (compressed, encrypted, sparse, a reparse point...) come otherwise or not
// at all.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// 1970-01-01 in FILETIME's 100-nanosecond steps since 1601-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

FILETIME FileTimeOf(std::int64_t nanoseconds) {
  const std::uint64_t steps = static_cast<std::uint64_t>(nanoseconds / 100 + kUnixEpochInFileTime);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(steps);
  time.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  return time;
}

bool IdentityOf(HANDLE handle, FileIdentity* identity, std::string* error) {
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &information) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  identity->device = information.dwVolumeSerialNumber;
  identity->inode =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity->size =
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  identity->change_time = basic.ChangeTime.QuadPart;
  identity->links = information.nNumberOfLinks;
  identity->access_time = (basic.LastAccessTime.QuadPart - kUnixEpochInFileTime) * 100;
  identity->modification_time = (basic.LastWriteTime.QuadPart - kUnixEpochInFileTime) * 100;
  // A junction or a directory link is a reparse point: not a directory here.
  identity->directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return true;
}

// Opens path itself, a reparse point (a symbolic link, a junction) included,
// not what it names. Retried while out of handles.
HANDLE OpenEntry(const std::string& path, DWORD access, DWORD* code) {
  const std::wstring wide = WidePath(path);
  return RetryWhileTransient(
      [&] {
        const HANDLE handle =
            CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        *code = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return handle;
      },
      [&](HANDLE handle) {
        return handle == INVALID_HANDLE_VALUE && *code == ERROR_TOO_MANY_OPEN_FILES;
      },
      false);
}

bool WriteAll(HANDLE file, const char* data, std::size_t size, std::string* error) {
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(size < (1u << 20) ? size : (1u << 20));
    if (!WriteFile(file, data, chunk, &wrote, nullptr)) {
      *error = win32::ErrorText(GetLastError());
      return false;
    }
    data += wrote;
    size -= wrote;
  }
  return true;
}

// Reads up to size bytes at offset; *got 0 at the end.
bool ReadHandleAt(HANDLE file, std::uint64_t offset, char* data, DWORD size, DWORD* got,
                  std::string* error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (ReadFile(file, data, size, got, &at)) return true;
  if (GetLastError() == ERROR_HANDLE_EOF) {
    *got = 0;
    return true;
  }
  *error = win32::ErrorText(GetLastError());
  return false;
}

}  // namespace

struct OpenFile::Impl {
  win32::UniqueHandle handle;
  // For writing, once TakeAttributesOf has opened it (mutable: the object
  // is otherwise only read through).
  mutable win32::UniqueHandle writable;
  bool link = false;
  std::string error;
  FileIdentity identity;
};

OpenFile::OpenFile(const std::string& path) : impl_(new Impl) {
  if (win32::MarkedUnnamable(path)) {
    impl_->error = win32::kUnnamable;
    return;
  }
  if (win32::NamesDevice(path)) {
    impl_->error = win32::kDevice;
    return;
  }
  DWORD code = 0;
  // No security attributes: the handle is not inheritable.
  const HANDLE opened = OpenEntry(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, &code);
  if (opened == INVALID_HANDLE_VALUE) {
    impl_->error = win32::ErrorText(code);
    return;
  }
  win32::UniqueHandle handle(opened);
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    impl_->error = win32::ErrorText(GetLastError());
    return;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    impl_->link = true;
    impl_->error = "a symbolic link";
    return;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    impl_->error = "not a regular file but a directory";
    return;
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    impl_->error = "not a regular file but a device or a pipe";
    return;
  }
  if (!IdentityOf(handle.get(), &impl_->identity, &impl_->error)) return;
  // Reading the image for its copy is no use of it: its access time stays,
  // as far as this handle goes (all ones: "do not update").
  const FILETIME keep = {0xFFFFFFFF, 0xFFFFFFFF};
  SetFileTime(handle.get(), nullptr, &keep, nullptr);
  impl_->handle.reset(handle.release());
}

OpenFile::~OpenFile() = default;

bool OpenFile::ok() const { return impl_->handle.valid(); }
bool OpenFile::link() const { return impl_->link; }
const std::string& OpenFile::error() const { return impl_->error; }
const FileIdentity& OpenFile::identity() const { return impl_->identity; }

bool OpenFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
                      std::string* error) const {
  DWORD read = 0;
  const DWORD most = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadHandleAt(impl_->handle.get(), offset, static_cast<char*>(buffer), most, &read, error)) {
    *error = "cannot read it: " + *error;
    return false;
  }
  *got = read;
  return true;
}

bool OpenFile::CopyTo(const std::string& to, std::string* error) const {
  const std::wstring wide = WidePath(to);
  win32::UniqueHandle out(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadHandleAt(impl_->handle.get(), copied, buffer.data(), static_cast<DWORD>(buffer.size()),
                      &got, error) ||
        (got != 0 && !WriteAll(out.get(), buffer.data(), got, error))) {
      ok = false;
      break;
    }
    if (got == 0) break;
    copied += got;
  }
  if (ok && copied != impl_->identity.size) {
    *error = "its size changed while it was copied";
    ok = false;
  }
  out.reset(INVALID_HANDLE_VALUE);
  if (!ok) DeleteFileW(wide.c_str());
  return ok;
}

bool OpenFile::TakeAttributesOf(const OpenFile& original, std::string* error) const {
  // The handle that Sync flushes the file through, opened before the file
  // may become read-only: an open handle keeps its access.
  if (!impl_->writable.valid()) {
    impl_->writable.reset(ReOpenFile(impl_->handle.get(), GENERIC_WRITE, kShareAll, 0));
    if (!impl_->writable.valid()) {
      *error = "cannot open it for writing: " + win32::ErrorText(GetLastError());
      return false;
    }
  }
  // Made in the room, it admits only its owner; it gets the original's
  // access list instead, as its own (a BMP's new PNG no longer follows the
  // directory's). Set before the attributes, while it is not yet read-only.
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code =
      GetSecurityInfo(original.impl_->handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, &access, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    *error = "cannot read the original's access list: " + win32::ErrorText(code);
    return false;
  }
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owned(descriptor, LocalFree);
  const win32::UniqueHandle writable(
      ReOpenFile(impl_->handle.get(), READ_CONTROL | WRITE_DAC, kShareAll, 0));
  code = writable.valid()
             ? SetSecurityInfo(writable.get(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, access, nullptr)
             : GetLastError();
  if (code != ERROR_SUCCESS) {
    *error = "cannot give it the original's access list: " + win32::ErrorText(code);
    return false;
  }
  // Every attribute that a file's owner sets: read-only, hidden, system,
  // archive and the like. A read-only result can still be renamed; the
  // rename that replaces the original lifts the original's read-only.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(original.impl_->handle.get(), FileBasicInfo, &basic,
                                    sizeof basic)) {
    *error = "cannot read the original's attributes: " + win32::ErrorText(GetLastError());
    return false;
  }
  FILE_BASIC_INFO mine{};
  mine.FileAttributes = basic.FileAttributes & kSettableAttributes;
  if (mine.FileAttributes == 0) mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(impl_->handle.get(), FileBasicInfo, &mine, sizeof mine)) {
    *error = "cannot give it the original's attributes: " + win32::ErrorText(GetLastError());
    return false;
  }
  return true;
}

// Windows starts no write-back of one file without waiting for it.
void OpenFile::StartSync() const {}

bool OpenFile::Sync(std::string* error) const {
  win32::UniqueHandle reopened;
  HANDLE writable = impl_->writable.get();
  if (!impl_->writable.valid()) {
    reopened.reset(ReOpenFile(impl_->handle.get(), GENERIC_WRITE, kShareAll, 0));
    writable = reopened.get();
  }
  if (!reopened.valid() && !impl_->writable.valid()) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  if (!FlushFileBuffers(writable)) {
    *error = win32::ErrorText(GetLastError());
    return false;
  }
  return true;
}

void OpenFile::Close() {
  impl_->writable.reset(INVALID_HANDLE_VALUE);
  impl_->handle.reset(INVALID_HANDLE_VALUE);
}

bool LookAt(const std::string& path, FileIdentity* identity, bool* exists, std::string* error) {
  DWORD code = 0;
  const win32::UniqueHandle handle(OpenEntry(path, FILE_READ_ATTRIBUTES, &code));
  *exists = handle.valid();
  if (!handle.valid()) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    *error = win32::ErrorText(code);
    return false;
  }
  return IdentityOf(handle.get(), identity, error);
}

bool SetFileTimes(const std::string& path, const FileIdentity& times, std::string* error) {
  DWORD code = 0;
  const win32::UniqueHandle handle(OpenEntry(path, FILE_WRITE_ATTRIBUTES, &code));
  if (!handle.valid()) {
    *error = win32::ErrorText(code);
    return false;
  }
  const FILETIME access = FileTimeOf(times.access_time);
  const FILETIME modification = FileTimeOf(times.modification_time);
  if (SetFileTime(handle.get(), nullptr, &access, &modification)) return true;
  *error = win32::ErrorText(GetLastError());
  return false;
}

bool RenameNotReplacing(const std::string& from, const std::string& to, std::string* error,
                        bool* taken) {
  *taken = false;
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return true;
  const DWORD code = GetLastError();
  *taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
  *error = win32::ErrorText(code);
  return false;
}

bool MakePrivateDirectory(const std::string& path, std::string* error) {
  const std::wstring wide = WidePath(path);
  // Only its owner (and the system) may open it or what it holds; nothing
  // is inherited from the images' directory.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
    *error = "cannot describe its access: " + win32::ErrorText(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  const bool made = CreateDirectoryW(wide.c_str(), &attributes) != FALSE;
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (!made) {
    *error = win32::ErrorText(code);
    return false;
  }
  // Hidden, as a name with a leading dot is on POSIX.
  if (!SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN)) {
    *error = win32::ErrorText(GetLastError());
    RemoveDirectoryW(wide.c_str());
    return false;
  }
  return true;
}

namespace {

// The final path of what handle names, or "" when it cannot be learnt.
std::wstring FinalPath(HANDLE handle) {
  const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (length == 0) return std::wstring();
  std::wstring path(length, L'\0');
  path.resize(GetFinalPathNameByHandleW(handle, &path[0], length, 0));
  return path;
}

HANDLE OpenEntryWide(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Makes the entry name of directory (whose final path is directory_final)
// removable, clearing its attributes, unless it is not the directory's own
// entry: opened, it is found elsewhere. That is a link that the system
// follows although it was asked not to (Wine shows a Unix symbolic link as
// the file it names, and removing it there removes that file). Such an entry
// is left alone, with the reason in *error.
bool ReadyToRemove(const std::wstring& directory_final, const std::wstring& inner,
                   const std::wstring& name, std::string* error) {
  const win32::UniqueHandle entry(OpenEntryWide(inner, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  // Nothing to open (gone, or not this user's to change): removing it says why.
  if (!entry.valid()) return true;
  const std::wstring found = FinalPath(entry.get());
  const std::wstring expected = directory_final + L"\\" + name;
  if (!directory_final.empty() && !found.empty() &&
      CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                           static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
    *error = win32::Utf8Text(name) + " in it is a link to " + win32::Utf8Text(found) +
             ", which is left alone";
    return false;
  }
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  return true;
}

// Removes the directory path with all in it, at any depth, without
// following a link: a tool may leave a tree as deep as it likes. The walk
// keeps its own stack of directories, and no call stack.
bool RemoveTreeWide(const std::wstring& path, std::string* error) {
  struct Level {
    std::wstring path;
    bool listed;  // its files are gone and its directories are above it
  };
  std::vector<Level> levels = {{path, false}};
  while (!levels.empty()) {
    if (levels.back().listed) {
      const std::wstring done = levels.back().path;
      levels.pop_back();
      if (!RemoveDirectoryW(done.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
          GetLastError() != ERROR_PATH_NOT_FOUND) {
        *error = win32::ErrorText(GetLastError());
        return false;
      }
      continue;
    }
    levels.back().listed = true;
    const std::wstring directory = levels.back().path;
    std::wstring directory_final;
    {
      const win32::UniqueHandle opened(OpenEntryWide(directory, FILE_READ_ATTRIBUTES));
      if (opened.valid()) directory_final = FinalPath(opened.get());
    }
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) continue;
    bool ok = true;
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring inner = directory + L"\\" + name;
      if (!ReadyToRemove(directory_final, inner, name, error)) {
        ok = false;
        break;
      }
      const bool is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // A link to a directory goes as a link; what it names stays.
      const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (is_directory && !link) {
        levels.push_back({inner, false});
      } else if (is_directory ? !RemoveDirectoryW(inner.c_str()) : !DeleteFileW(inner.c_str())) {
        *error = win32::ErrorText(GetLastError());
        ok = false;
      }
    } while (ok && FindNextFileW(find, &data));
    FindClose(find);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsOwnPlainDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool RemoveTree(const std::string& path, std::string* error) {
  return RemoveTreeWide(WidePath(path), error);
}

// Windows has no call that writes a directory's entries through. A BMP's
// new PNG is moved in written through (MOVEFILE_WRITE_THROUGH); a PNG's
// replacement by ReplaceFileW is not (see RenameReplacing).
bool SyncDirectory(const std::string&, std::string*) { return true; }

struct HeldDirectory::Impl {
  win32::UniqueHandle handle;
  FileIdentity identity;
  std::string directory;
  std::string error;
};

HeldDirectory::HeldDirectory(const std::string& directory) : impl_(new Impl) {
  impl_->directory = directory;
  // Every sharing but delete's: nobody can rename or remove the directory
  // meanwhile, and nobody is kept from reading or writing in it. A link is
  // followed, as listing does.
  const std::wstring wide = WidePath(directory.empty() ? "." : directory);
  impl_->handle.reset(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!impl_->handle.valid()) {
    impl_->error = win32::ErrorText(GetLastError());
    return;
  }
  if (!IdentityOf(impl_->handle.get(), &impl_->identity, &impl_->error)) {
    impl_->handle.reset(INVALID_HANDLE_VALUE);
  }
}

HeldDirectory::~HeldDirectory() = default;

bool HeldDirectory::ok() const { return impl_->handle.valid(); }
const std::string& HeldDirectory::error() const { return impl_->error; }
const FileIdentity& HeldDirectory::identity() const { return impl_->identity; }
// The name cannot change while the handle is held.
std::string HeldDirectory::Reach(const std::string& name) const { return impl_->directory + name; }

struct DirectoryLock::Impl {
  std::string directory;
  win32::UniqueHandle file;
  bool held = false;
  bool busy = false;
  std::string error;
};

DirectoryLock::DirectoryLock(const std::string& directory, bool wait) : impl_(new Impl) {
  impl_->directory = directory;
  // A hidden file in the directory, open without sharing for as long as the
  // lock is held and gone when it is closed, however its process ends. Every
  // session sees it, an SMB server enforces it for every client, and a second
  // lock of the same directory, even from the same thread, is refused.
  std::string path = directory;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += ".shrinkdir.lock";
  const std::wstring wide = WidePath(path);
  // A file being deleted (its last holder just closed it) refuses opens
  // with "access denied" for a moment: a refusal that lasts is a real one.
  constexpr int kDeniedTries = 100;
  int denied = 0;
  DWORD code;
  for (;;) {
    impl_->file.reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                                      FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    code = impl_->file.valid() ? 0 : GetLastError();
    if (code == ERROR_ACCESS_DENIED && ++denied < kDeniedTries) code = ERROR_SHARING_VIOLATION;
    if (code != ERROR_SHARING_VIOLATION || !wait) break;
    // Asked again a little at a time, so that a stop ends the wait, whoever
    // holds the lock and for how long.
    if (StopRequested()) {
      impl_->error = "stopped while another process held it";
      return;
    }
    SleepMilliseconds(10);
  }
  if (code == 0) {
    impl_->held = true;
  } else if (code == ERROR_SHARING_VIOLATION) {
    impl_->busy = true;
  } else {
    impl_->error = win32::ErrorText(code);
  }
}

// Closing the handle lets the lock go and deletes the file.
DirectoryLock::~DirectoryLock() = default;

bool DirectoryLock::held() const { return impl_->held; }
bool DirectoryLock::busy() const { return impl_->busy; }
const std::string& DirectoryLock::error() const { return impl_->error; }

// The room's own access list keeps others from renaming or replacing it.
bool DirectoryLock::PinnedPath(std::string* path, std::string*) const {
  *path = impl_->directory;
  return true;
}

}  // namespace platform
