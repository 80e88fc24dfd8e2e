/*
 * Windows counterparts of the odd-entry helpers. Only directories can be made, SmallDisk is never
 * mounted and no descriptor shortage is set up, and each of these reports why. Under Wine, links
 * are made by running the Unix ln on names from Wine's path conversion. Entry times pass through
 * FILETIME, on handles opened on the entry itself rather than on what a link names.
 */
#include "support/odd_entries.h"

#include <windows.h>

std::string MakeEntry(const std::string& kind, const std::string& path, const std::string&) {
  if (kind == "directory") {
    return CreateDirectoryA(path.c_str(), nullptr) ? "" : "CreateDirectory failed";
  }
  return "no " + kind + " can be made in a directory here";
}

namespace {

// The Unix name Wine gives a Windows path, or "" outside Wine.
std::string UnixName(const std::string& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  // Looked up at run time: only Wine's kernel32 exports it, so elsewhere this gives null and the
  // name is empty.
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  // With length -1 the count includes the terminating NUL, so the buffer below ends in one and
  // c_str is terminated.
  const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], length);
  char* name = convert(wide.c_str());
  if (name == nullptr) return "";
  const std::string unix_name = name;
  HeapFree(GetProcessHeap(), 0, name);
  return unix_name;
}

}  // namespace

std::string MakeSystemLink(const std::string& path, const std::string& target) {
  const std::string unix_path = UnixName(path);
  const std::string unix_target = UnixName(target);
  // An empty name means the conversion is unavailable or failed, so no Unix link can be made.
  if (unix_path.empty() || unix_target.empty()) return "a link of Windows's own needs a privilege";
  // Wine starts a Unix program as it starts a Windows one, its arguments
  // split at spaces, quotes and all.
  if ((unix_target + unix_path).find_first_of(" \"") != std::string::npos) return "a path holds a space";
  std::string command_line = "/bin/ln -s " + unix_target + " " + unix_path;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The command line is passed writable, because CreateProcess may change it in place.
  if (!CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return "cannot run /bin/ln";
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The process that Wine gives back is not ln itself, and may end before
  // ln has: wait for what ln makes (Wine shows no link to nothing).
  if (GetFileAttributesA(target.c_str()) == INVALID_FILE_ATTRIBUTES) return "its target must exist here";
  // Polls every 10 ms, up to 3000 times, which is about 30 s.
  for (int i = 0; i < 3000; ++i) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return "";
    Sleep(10);
  }
  return "/bin/ln made no link";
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
  // BACKUP_SEMANTICS lets a directory be opened, and OPEN_REPARSE_POINT opens a link itself, as
  // lstat does on POSIX. Sharing every mode blocks no other opener.
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::int64_t Nanoseconds(const FILETIME& time) {
  // FILETIME counts 100 ns steps since 1601 in two 32-bit halves. Joining them, subtracting the
  // 1970 offset and scaling by 100 gives Unix nanoseconds: one step past the offset is 100 ns.
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (steps - kUnixEpochInFileTime) * 100;
}

FILETIME FileTime(std::int64_t nanoseconds) {
  // Division by 100 drops anything finer than a step: 1234 ns goes out as 12 steps and reads back
  // as 1200.
  const std::uint64_t steps = static_cast<std::uint64_t>(nanoseconds / 100 + kUnixEpochInFileTime);
  return FILETIME{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
}

}  // namespace

bool ReadEntryTimes(const std::string& path, EntryTimes* times) {
  const HANDLE handle = OpenForTimes(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILETIME access, modification;
  // The null first pointer skips the creation time, which EntryTimes does not hold; SetFileTime
  // below likewise leaves it unchanged.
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
