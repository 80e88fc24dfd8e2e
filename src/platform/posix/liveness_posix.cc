// Marks of life on POSIX: a file locked with flock (which NFS carries as a
// whole-file lock, and which needs the file open for writing there), and
// the machine's boot and process namespace for where locks are not carried.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/liveness.h"
#include "platform/mark_record.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

namespace {

// A mark's text is a line of a few dozen bytes; more is not one.
constexpr std::size_t kLongestRecord = 512;

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// This machine, its boot and its process namespace: a process number and a
// start time mean something only inside all three. Without /proc (not
// Linux), the host name alone.
const std::string& Machine() {
  static const std::string machine = [] {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string text = host;
    const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
    char name_space[128] = {};
    const ssize_t got = readlink("/proc/self/ns/pid", name_space, sizeof name_space - 1);
    if (!boot.empty()) text += "/" + boot;
    if (got > 0) text += "/" + std::string(name_space, static_cast<std::size_t>(got));
    for (char& c : text) {
      if (c == ' ' || c == '\n') c = '_';
    }
    return text;
  }();
  return machine;
}

// When the process numbered process started, in clock ticks since boot
// (field 22 of /proc/N/stat); "0" when that cannot be read.
std::string StartOf(unsigned long process) {
  std::ifstream in("/proc/" + std::to_string(process) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command's name, in parentheses, may hold spaces and ')'.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return "0";
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return field;
  }
  return "0";
}

// Whether the process that made record, on this machine, has ended.
bool EndedHere(const MarkRecord& record) {
  if (record.machine != Machine()) return false;
  if (record.process == ProcessNumber()) return false;
  if (kill(static_cast<pid_t>(record.process), 0) != 0 && errno == ESRCH) return true;
  // A process of that number runs: the same one unless it started at
  // another time.
  const std::string now = StartOf(record.process);
  return record.started != "0" && now != "0" && now != record.started;
}

int OpenMark(const std::string& path, int flags, int* code) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  *code = fd < 0 ? errno : 0;
  return fd;
}

// flock, retried when a signal interrupts it.
int LockWithoutWaiting(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

struct LiveMark::Impl {
  posix::UniqueFd fd;
  std::string error;
};

LiveMark::LiveMark(const std::string& path) : impl_(new Impl) {
  int code = 0;
  impl_->fd.reset(OpenMark(path, O_RDWR | O_CREAT | O_EXCL, &code));
  if (!impl_->fd.valid()) {
    impl_->error = posix::ErrnoText(code);
    return;
  }
  if (LockWithoutWaiting(impl_->fd.get()) != 0) {
    impl_->error = posix::LockFailureText(errno);
    impl_->fd.reset(-1);
    unlink(path.c_str());
    return;
  }
  MarkRecord record;
  record.machine = Machine();
  record.process = ProcessNumber();
  record.started = StartOf(record.process);
  const std::string text = MarkRecordText(record);
  if (write(impl_->fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    impl_->error = posix::ErrnoText(errno);
    impl_->fd.reset(-1);
    unlink(path.c_str());
  }
}

// Closing the descriptor lets the lock go.
LiveMark::~LiveMark() = default;

bool LiveMark::ok() const { return impl_->fd.valid(); }
const std::string& LiveMark::error() const { return impl_->error; }

void LiveMark::Touch() const {
  if (impl_->fd.valid()) futimens(impl_->fd.get(), nullptr);
}

MarkSeen LookAtMark(const std::string& path) {
  MarkSeen seen;
  int code = 0;
  // Opened for writing: NFS grants a lock only on such a descriptor.
  const posix::UniqueFd fd(OpenMark(path, O_RDWR, &code));
  if (!fd.valid()) {
    if (code == ENOENT) {
      seen.state = MarkSeen::State::kMissing;
    } else {
      seen.error = posix::ErrnoText(code);
    }
    return seen;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    seen.error = "not a mark of life";
    return seen;
  }
  if (LockWithoutWaiting(fd.get()) != 0) {
    if (errno == EWOULDBLOCK) {
      seen.state = MarkSeen::State::kHeld;
    } else {
      seen.error = posix::LockFailureText(errno);
    }
    return seen;
  }
  std::string text(kLongestRecord, '\0');
  ssize_t got;
  do {
    got = pread(fd.get(), &text[0], text.size(), 0);
  } while (got < 0 && errno == EINTR);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return FreeMarkSeen(
      text, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      EndedHere);
}

}  // namespace platform
