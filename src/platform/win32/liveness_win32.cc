// Marks of life on Windows: a file held open without sharing, which every
// session sees and an SMB server enforces for every client, and a byte
// locked in it, which Wine also shows to programs outside its own server.
#include <windows.h>

#include <cstdint>

#include "platform/liveness.h"
#include "platform/mark_record.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// A mark's text is a line of a few dozen bytes; more is not one.
constexpr DWORD kLongestRecord = 512;

// The byte locked: far past the record, which stays readable.
constexpr DWORD kLockedByteHigh = 0x100;

// 1970-01-01 in FILETIME's 100-nanosecond steps since 1601-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

// The installation's own identifier (which Wine makes anew for each
// prefix), else the computer's name: a process number means something only
// on one system.
const std::string& Machine() {
  static const std::string machine = [] {
    wchar_t text[128] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
      return win32::Utf8Text(text);
    }
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &length);
    return win32::Utf8Text(std::wstring(name, length));
  }();
  return machine;
}

// When the process started, in FILETIME steps; "0" when it cannot be
// asked (it has ended, or may not be looked at). Sets *ended when no such
// process runs.
std::string StartOf(unsigned long process, bool* ended) {
  *ended = false;
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) {
    *ended = GetLastError() == ERROR_INVALID_PARAMETER;
    return "0";
  }
  const win32::UniqueHandle owned(handle);
  DWORD code = 0;
  FILETIME created, exited, kernel, user;
  if (GetExitCodeProcess(handle, &code) && code != STILL_ACTIVE) {
    *ended = true;
    return "0";
  }
  if (!GetProcessTimes(handle, &created, &exited, &kernel, &user)) return "0";
  return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                        created.dwLowDateTime);
}

bool EndedHere(const MarkRecord& record) {
  if (record.machine != Machine() || record.process == ProcessNumber()) return false;
  bool ended = false;
  const std::string now = StartOf(record.process, &ended);
  return ended || (record.started != "0" && now != "0" && now != record.started);
}

bool LockByte(HANDLE handle) {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockedByteHigh;
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
         FALSE;
}

}  // namespace

struct LiveMark::Impl {
  win32::UniqueHandle file;
  std::string error;
};

LiveMark::LiveMark(const std::string& path) : impl_(new Impl) {
  impl_->file.reset(CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl_->file.valid()) {
    impl_->error = win32::ErrorText(GetLastError());
    return;
  }
  MarkRecord record;
  record.machine = Machine();
  record.process = ProcessNumber();
  bool ended = false;
  record.started = StartOf(record.process, &ended);
  const std::string text = MarkRecordText(record);
  DWORD written = 0;
  if (!LockByte(impl_->file.get()) ||
      !WriteFile(impl_->file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                 nullptr) ||
      written != text.size()) {
    impl_->error = win32::ErrorText(GetLastError());
    impl_->file.reset(INVALID_HANDLE_VALUE);
    DeleteFileW(win32::WidePath(path).c_str());
  }
}

// Closing the handle lets the file and its lock go.
LiveMark::~LiveMark() = default;

bool LiveMark::ok() const { return impl_->file.valid(); }
const std::string& LiveMark::error() const { return impl_->error; }

void LiveMark::Touch() const {
  if (!impl_->file.valid()) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SetFileTime(impl_->file.get(), nullptr, nullptr, &now);
}

MarkSeen LookAtMark(const std::string& path) {
  MarkSeen seen;
  const win32::UniqueHandle file(CreateFileW(win32::WidePath(path).c_str(),
                                             GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      seen.state = MarkSeen::State::kMissing;
    } else if (code == ERROR_SHARING_VIOLATION) {
      seen.state = MarkSeen::State::kHeld;
    } else {
      seen.error = win32::ErrorText(code);
    }
    return seen;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    seen.error = "not a mark of life";
    return seen;
  }
  if (!LockByte(file.get())) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) {
      seen.state = MarkSeen::State::kHeld;
    } else {
      seen.error = win32::ErrorText(code);
    }
    return seen;
  }
  std::string text(kLongestRecord, '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), &text[0], kLongestRecord, &got, nullptr)) got = 0;
  text.resize(got);
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime);
  return FreeMarkSeen(text, (steps - kUnixEpochInFileTime) * 100, EndedHere);
}

}  // namespace platform
