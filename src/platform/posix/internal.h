// What the POSIX files of the platform layer share among themselves.
#ifndef SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_
#define SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_

#include <unistd.h>

namespace platform {
namespace posix {

// Records that the user's interrupt has reached the run, as the SIGINT
// handler does. Async-signal-safe.
void NoteInterrupt();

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

 private:
  int fd_;
};

}  // namespace posix
}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_POSIX_INTERNAL_H_
