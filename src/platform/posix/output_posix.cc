// Standard output on POSIX: write(2) on descriptor 1, and what became of it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/start_gate.h"

namespace platform {

namespace {

// Guarded, like every call here, by the callers (JobLock).
OutputState g_state = OutputState::kOpen;
std::string g_error;

OutputState Fail(int code) {
  // Started with SIGPIPE ignored, the program was asked to treat a reader
  // that has gone like any other write error.
  g_state = code == EPIPE && !posix::PipeIgnoredAtStart() ? OutputState::kReaderGone
                                                           : OutputState::kFailed;
  g_error = posix::ErrnoText(code);
  gate::CloseStarts("standard output can take no more reports: " + g_error);
  return g_state;
}

}  // namespace

OutputState WriteStandardOutput(const char* data, std::size_t size) {
  while (g_state == OutputState::kOpen && size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    // Nothing written and no error would repeat for ever.
    if (written == 0) return Fail(EIO);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    // A non-blocking output that is full: wait until the reader has taken
    // some, or has gone (the next write then says so).
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, -1) < 0 && errno != EINTR) return Fail(errno);
  }
  return g_state;
}

OutputState CheckStandardOutput() {
  // A pipe's write end reports POLLERR once its read end is closed.
  pollfd output{STDOUT_FILENO, 0, 0};
  if (g_state == OutputState::kOpen && poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0) {
    return Fail(EPIPE);
  }
  return g_state;
}

std::string StandardOutputError() { return g_error; }

void ExitReaderGone() { posix::DieBySignal(SIGPIPE); }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace platform
