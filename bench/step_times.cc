// Preloaded into the program (LD_PRELOAD) to time the steps of putting a
// result in place, as the C library calls that make them:
//
//   LD_PRELOAD=step_times.so SHRINKDIR_STEP_TIMES=OUT shrinkdir DIR/ 2 2
//
// When the process ends, it appends to OUT a line per kind of step:
//   KIND CALLS TOTAL_NS MEDIAN_NS
// the kinds being
//   copy        making a working copy: from the clone it tries first
//               (ioctl FICLONE) to its end, the clone itself where it
//               worked, else the copy_file_range or pread/pwrite copy and
//               the ftruncate that ends it
//   clone       clones that worked (their time is in copy)
//   copy-range  copy_file_range calls (their time is in copy)
//   sync-start  sync_file_range, the start of a file's writing
//   fsync-file  fsync of a file
//   fsync-dir   fsync of a directory
//   lock        an exclusive flock of a directory (or of the file that
//               stands for it), from its first try to the one that got it:
//               the program asks without blocking and sleeps between tries
//   lock-busy   tries that found the lock held (their time is in lock)
//   rename      rename, renameat and renameat2
// Only the process named $SHRINKDIR_STEP_TIMES_PROGRAM (by default
// shrinkdir) counts; it takes LD_PRELOAD and both variables out of its
// environment, so that the tools it starts run as they would without.
// A process of another name (a wrapper such as own_cpu) passes them on.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Kind {
  kCopy,
  kClone,
  kCopyRange,
  kSyncStart,
  kFsyncFile,
  kFsyncDir,
  kLock,
  kLockBusy,
  kRename,
  kKinds
};
const char* const kNames[kKinds] = {"copy",      "clone", "copy-range", "sync-start", "fsync-file",
                                    "fsync-dir", "lock",  "lock-busy",  "rename"};

// Every call's time, for the median: written by many threads at once, each
// to a place of its own, and read once they are done.
constexpr std::size_t kMostSamples = 1 << 15;
struct Samples {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::int64_t> each[kMostSamples];
};
Samples g_samples[kKinds];

bool g_counting = false;  // set once, before the program's threads start
char g_output[4096];      // a plain array: the destructor below runs after those of objects

std::int64_t Now() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

void Record(Kind kind, std::int64_t nanoseconds) {
  Samples& samples = g_samples[kind];
  const std::uint64_t index = samples.count.fetch_add(1, std::memory_order_relaxed);
  samples.total.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
  if (index < kMostSamples) samples.each[index].store(nanoseconds, std::memory_order_relaxed);
}

// The next definition of name after this library: the C library's.
template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The start of this thread's working copy under way, or 0.
thread_local std::int64_t t_copy_start = 0;
// The start of this thread's first try at a lock it does not hold yet, or 0.
thread_local std::int64_t t_lock_start = 0;

void EndCopy() {
  if (t_copy_start == 0) return;
  Record(kCopy, Now() - t_copy_start);
  t_copy_start = 0;
}

bool IsDirectory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether fd is a directory, or the lock file that stands for one.
bool IsDirectoryLock(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  static const char kLockFile[] = "/.shrinkdir.lock";
  const std::size_t end = sizeof kLockFile - 1;
  return length >= static_cast<ssize_t>(end) && std::strcmp(target + length - end, kLockFile) == 0;
}

__attribute__((constructor)) void Start() {
  const char* output = std::getenv("SHRINKDIR_STEP_TIMES");
  const char* wanted = std::getenv("SHRINKDIR_STEP_TIMES_PROGRAM");
  if (output == nullptr || *output == '\0') return;
  if (std::strcmp(program_invocation_short_name, wanted != nullptr ? wanted : "shrinkdir") != 0) {
    return;
  }
  if (std::strlen(output) >= sizeof g_output) return;
  std::strcpy(g_output, output);
  g_counting = true;
  unsetenv("LD_PRELOAD");
  unsetenv("SHRINKDIR_STEP_TIMES");
  unsetenv("SHRINKDIR_STEP_TIMES_PROGRAM");
}

__attribute__((destructor)) void Finish() {
  if (!g_counting) return;
  std::string lines;
  for (int kind = 0; kind < kKinds; ++kind) {
    const Samples& samples = g_samples[kind];
    const std::uint64_t count = samples.count.load();
    std::vector<std::int64_t> each;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, kMostSamples); ++i)
      each.push_back(samples.each[i].load());
    std::sort(each.begin(), each.end());
    std::int64_t median = 0;
    if (!each.empty()) {
      const std::size_t half = each.size() / 2;
      median = each.size() % 2 ? each[half] : (each[half - 1] + each[half]) / 2;
    }
    lines += std::string(kNames[kind]) + " " + std::to_string(count) + " " +
             std::to_string(samples.total.load()) + " " + std::to_string(median) + "\n";
  }
  // One write with O_APPEND: the lines of two runs never interleave.
  const int fd = open(g_output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
    std::fprintf(stderr, "step_times: cannot write %s: %s\n", g_output, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
}

// Makes call, counting its time as one of kind; errno stays as call left
// it.
template <typename Call>
int Timed(Kind kind, Call call) {
  const std::int64_t start = Now();
  const int result = call();
  const int code = errno;
  Record(kind, Now() - start);
  errno = code;
  return result;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static const auto real = Real<int (*)(int, unsigned long, void*)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (!g_counting || request != FICLONE) return real(fd, request, argument);
  t_copy_start = Now();
  const int result = real(fd, request, argument);
  const int code = errno;
  if (result == 0) {
    Record(kClone, 0);
    EndCopy();
  }
  errno = code;
  return result;
}

extern "C" ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset,
                                   size_t size, unsigned int flags) {
  static const auto real =
      Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  if (g_counting) Record(kCopyRange, 0);
  return real(from, from_offset, to, to_offset, size, flags);
}

extern "C" int ftruncate(int fd, off_t size) {
  static const auto real = Real<int (*)(int, off_t)>("ftruncate");
  const int result = real(fd, size);
  if (g_counting) {
    const int code = errno;
    EndCopy();
    errno = code;
  }
  return result;
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  static const auto real = Real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if (!g_counting) return real(fd, offset, size, flags);
  return Timed(kSyncStart, [&] { return real(fd, offset, size, flags); });
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  if (!g_counting) return real(fd);
  return Timed(IsDirectory(fd) ? kFsyncDir : kFsyncFile, [&] { return real(fd); });
}

extern "C" int flock(int fd, int operation) {
  static const auto real = Real<int (*)(int, int)>("flock");
  if (!g_counting || (operation & LOCK_EX) == 0 || !IsDirectoryLock(fd)) return real(fd, operation);
  const std::int64_t start = Now();
  const int result = real(fd, operation);
  const int code = errno;
  if (t_lock_start == 0) t_lock_start = start;
  if (result == 0) {
    Record(kLock, Now() - t_lock_start);
    t_lock_start = 0;
  } else if (code == EWOULDBLOCK) {
    Record(kLockBusy, 0);
  } else if (code != EINTR) {
    t_lock_start = 0;  // not to be had at all: no wait to count
  }
  errno = code;
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  if (!g_counting) return real(from, to);
  return Timed(kRename, [&] { return real(from, to); });
}

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  if (!g_counting) return real(from_directory, from, to_directory, to);
  return Timed(kRename, [&] { return real(from_directory, from, to_directory, to); });
}

extern "C" int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                         unsigned int flags) {
  static const auto real =
      Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (!g_counting) return real(from_directory, from, to_directory, to, flags);
  return Timed(kRename, [&] { return real(from_directory, from, to_directory, to, flags); });
}
