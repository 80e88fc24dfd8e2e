#include "support/odd_entries.h"

#include <windows.h>

std::string MakeEntry(const std::string& kind, const std::string& path, const std::string&) {
  if (kind == "directory") {
    return CreateDirectoryA(path.c_str(), nullptr) ? "" : "CreateDirectory failed";
  }
  return "no " + kind + " can be made in a directory here";
}

SmallDisk::SmallDisk(const std::string& directory, unsigned long) : directory_(directory) {
  why_not_ = "no small file system can be mounted from a test on Windows";
}

SmallDisk::~SmallDisk() = default;

std::string RunShortOfDescriptors(const std::function<bool()>&, bool*) {
  return "a process has no small limit of open handles to reach on Windows";
}

// Never mounted here, so there is nothing to fill.
void SmallDisk::Fill(const std::string&) const {}

namespace {

constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

HANDLE OpenForTimes(const std::string& path, DWORD access) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::int64_t Nanoseconds(const FILETIME& time) {
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (steps - kUnixEpochInFileTime) * 100;
}

FILETIME FileTime(std::int64_t nanoseconds) {
  const std::uint64_t steps = static_cast<std::uint64_t>(nanoseconds / 100 + kUnixEpochInFileTime);
  return FILETIME{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
}

}  // namespace

bool ReadEntryTimes(const std::string& path, EntryTimes* times) {
  const HANDLE handle = OpenForTimes(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILETIME access, modification;
  const bool ok = GetFileTime(handle, nullptr, &access, &modification) != 0;
  CloseHandle(handle);
  if (!ok) return false;
  times->access = Nanoseconds(access);
  times->modification = Nanoseconds(modification);
  return true;
}

bool WriteEntryTimes(const std::string& path, const EntryTimes& times) {
  const HANDLE handle = OpenForTimes(path, FILE_WRITE_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FILETIME access = FileTime(times.access), modification = FileTime(times.modification);
  const bool ok = SetFileTime(handle, nullptr, &access, &modification) != 0;
  CloseHandle(handle);
  return ok;
}
