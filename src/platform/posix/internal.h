// What the POSIX files of the platform layer share among themselves.
#ifndef SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_
#define SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace platform {
namespace posix {

// Records that the stop signal sig has reached the run (a tool died of it),
// when it is one the program receives, and returns whether it is (a signal
// ignored at start never stops the run). The first one recorded is the one
// the process ends by.
bool NoteStopSignal(int sig);

// The signals a tool must start with at their default disposition (those
// the program changed), and the signal mask it starts with. Set by
// CatchStopSignals; empty before.
const sigset_t& ToolDefaultSignals();
const sigset_t& ToolSignalMask();

// Whether SIGPIPE was ignored when the program started.
bool PipeIgnoredAtStart();

// Ends the process by sig with its default disposition. Does not return.
[[noreturn]] void DieBySignal(int sig);

// The system's text for the errno value code, for messages.
inline std::string ErrnoText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Whether flock failed with code because the file system offers no such
// lock (NFS grants one only on a descriptor open for writing; a mount
// without a lock service grants none), rather than because it is taken.
inline bool LocksNotOffered(int code) {
  return code == EBADF || code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
}

// Why a lock could not be had, for messages.
inline std::string LockFailureText(int code) {
  if (!LocksNotOffered(code)) return ErrnoText(code);
  return "its file system offers no locks (" + ErrnoText(code) + ")";
}

// What a file that is not a regular one is, for the reason it is refused.
inline std::string NotRegularText(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown kind";
  return std::string("not a regular file but ") + kind;
}

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it owns and takes fd instead.
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives up ownership of the descriptor and returns it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace posix
}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_
