/*
 * Makes the odd entries, small disk and descriptor shortage that tests need, calling POSIX and
 * Linux directly. Failures come back as a reason string built from errno, so a caller can skip
 * what it cannot set up. SmallDisk mounts tmpfs when built, and detaches it when destroyed only if
 * that mount worked. RunShortOfDescriptors steers a second thread through three atomics and
 * watches that thread's state through /proc.
 */
#include "support/odd_entries.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Reads errno at once, so call it straight after the failing call.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string MakeEntry(const std::string& kind, const std::string& path, const std::string& target) {
  if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0 ? "" : Reason("mkfifo");
  if (kind == "directory") return mkdir(path.c_str(), 0755) == 0 ? "" : Reason("mkdir");
  if (kind == "device") return symlink("/dev/null", path.c_str()) == 0 ? "" : Reason("symlink");
  if (kind == "dangling link") {
    // Names a sibling ending in .nothing, which nothing here creates, so the link dangles.
    return symlink((path + ".nothing").c_str(), path.c_str()) == 0 ? "" : Reason("symlink");
  }
  if (kind == "link to file") return symlink(target.c_str(), path.c_str()) == 0 ? "" : Reason("symlink");
  if (kind == "socket") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the copy includes, so a path of its exact
    // size is refused.
    if (path.size() >= sizeof address.sun_path) return "the path is too long for a socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return Reason("socket");
    // Binding a Unix socket to a path is what creates the entry.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string why = bound ? "" : Reason("bind");
    close(fd);  // the socket's entry stays
    return why;
  }
  return "unknown kind " + kind;
}

std::string MakeSystemLink(const std::string& path, const std::string& target) {
  return symlink(target.c_str(), path.c_str()) == 0 ? "" : "symlink failed";
}

SmallDisk::SmallDisk(const std::string& directory, unsigned long bytes) : directory_(directory) {
  if (geteuid() != 0) {
    why_not_ = "mounting a small tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = Reason("mount -t tmpfs");
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH lets the unmount go ahead even while files on the disk are still open.
  if (why_not_.empty()) umount2(directory_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill(const std::string& path) const {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  // Stops at the first write that fails or writes nothing.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block.
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

namespace {

// The state letter of a thread, read again from its open /proc stat file.
char ThreadState(int stat_fd) {
  char text[512];
  const ssize_t got = pread(stat_fd, text, sizeof text - 1, 0);
  if (got <= 0) return '?';
  const std::string line(text, static_cast<std::size_t>(got));
  // The state letter sits two bytes after the ')' that closes the command name; rfind copes with a
  // name that holds ')' itself.
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

}  // namespace

std::string RunShortOfDescriptors(const std::function<bool()>& measure, bool* result) {
  std::atomic<long> tid{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::thread measuring([&] {
    tid = static_cast<long>(syscall(SYS_gettid));
    while (!go) sched_yield();
    *result = measure();
    done = true;
  });
  while (tid == 0) sched_yield();
  // Opened now: once the descriptors are gone, nothing more can be opened.
  const int stat_fd =
      open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  std::string why_not = stat_fd < 0 ? Reason("open /proc/self/task/*/stat") : "";
  rlimit old_limit{};
  std::vector<int> held;
  if (why_not.empty() && getrlimit(RLIMIT_NOFILE, &old_limit) != 0) why_not = Reason("getrlimit");
  if (why_not.empty()) {
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = old_limit;
    // probe is the lowest free descriptor, so the soft limit becomes one above it. With 0 to 4 in
    // use, probe is 5 and the limit is 6, which leaves descriptor 5 as the only one still to open.
    low.rlim_cur = static_cast<rlim_t>(probe < 0 ? 0 : probe) + 1;
    if (probe >= 0) close(probe);
    if (probe < 0 || setrlimit(RLIMIT_NOFILE, &low) != 0) why_not = Reason("setrlimit");
  }
  if (why_not.empty()) {
    // Takes each descriptor the lowered limit still allows, so measure can open none.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  // Set even when setup failed, so measure still runs and the join returns.
  go = true;
  // Waits for the thread to go to sleep, or for measure to have returned already.
  if (why_not.empty()) {
    while (!done && ThreadState(stat_fd) != 'S') sched_yield();
  }
  for (const int fd : held) close(fd);
  if (why_not.empty()) setrlimit(RLIMIT_NOFILE, &old_limit);
  measuring.join();
  if (stat_fd >= 0) close(stat_fd);
  return why_not;
}

bool ReadEntryTimes(const std::string& path, EntryTimes* times) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // Nanoseconds since 1970: 2 s and 5 ns become 2000000005.
  times->access = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  times->modification =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool WriteEntryTimes(const std::string& path, const EntryTimes& times) {
  const struct timespec both[2] = {{static_cast<time_t>(times.access / 1000000000),
                                    static_cast<long>(times.access % 1000000000)},
                                   {static_cast<time_t>(times.modification / 1000000000),
                                    static_cast<long>(times.modification % 1000000000)}};
  // AT_SYMLINK_NOFOLLOW sets a link's own times, matching the lstat in ReadEntryTimes.
  return utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) == 0;
}
