#include "support/interrupted_write.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Both ends of a pipe, closed on destruction.
struct Pipe {
  Pipe() { Check(pipe2(fds, O_CLOEXEC) == 0, "pipe2"); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

// Descriptor 1 is the given one until destruction, then the one it was.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(int fd) {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    Check(saved_ >= 0, "dup");
    Check(dup2(fd, 1) == 1, "dup2");
  }
  ~StandardOutputAs() {
    dup2(saved_, 1);
    close(saved_);
  }
  StandardOutputAs(const StandardOutputAs&) = delete;
  StandardOutputAs& operator=(const StandardOutputAs&) = delete;

 private:
  int saved_ = -1;
};

void Ignore(int) {}

// SIGUSR1 runs a handler that does nothing, without SA_RESTART, until
// destruction: a call it interrupts fails with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    Check(sigaction(SIGUSR1, &action, &saved_) == 0, "sigaction");
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// Whether the thread waits in the kernel in poll.
bool WaitsInPoll(pid_t thread) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where.find("poll") != std::string::npos;
}

}  // namespace

InterruptedWrite WriteWhileInterrupted(const std::string& data) {
  InterruptedWrite result;
  Pipe pipe;
  Check(fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096) >= 0, "F_SETPIPE_SZ");
  Check(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
  const InterruptingSignal signal;
  std::atomic<pid_t> writer_id{0};
  std::atomic<bool> done{false};
  {
    const StandardOutputAs output(pipe.fds[1]);
    std::thread writer([&] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
      writer_id = gettid();
      result.state = platform::WriteStandardOutput(data.data(), data.size());
      if (result.state != platform::OutputState::kOpen) result.error = platform::StandardOutputError();
      done = true;
    });
    // Read a little only once the writer waits in poll and a signal has
    // reached it there; give up interrupting after 20 seconds, but read on
    // until the writer has returned.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[1024];
    for (;;) {
      const bool writer_done = done.load();
      if (!writer_done && std::chrono::steady_clock::now() < give_up) {
        if (writer_id.load() == 0 || !WaitsInPoll(writer_id.load())) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        if (pthread_kill(writer.native_handle(), SIGUSR1) == 0) ++result.interruptions;
        // Let the writer return from the interrupted poll first.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pollfd readable{pipe.fds[0], POLLIN, 0};
      if (poll(&readable, 1, writer_done ? 0 : 10) == 1) {
        const ssize_t got = read(pipe.fds[0], buffer, sizeof buffer);
        if (got > 0) result.arrived.append(buffer, static_cast<std::size_t>(got));
      } else if (writer_done) {
        break;
      }
    }
    writer.join();
  }
  return result;
}
