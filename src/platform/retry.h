// Retrying what fails for want of something that other work soon gives
// back: a process slot, a file descriptor or handle, a lock. Shared by the
// posix and win32 files of the platform layer.
#ifndef SHRINKDIR_PLATFORM_RETRY_H_
#define SHRINKDIR_PLATFORM_RETRY_H_

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace platform {

// How long such a failure is retried, and the longest pause between tries.
constexpr std::chrono::seconds kRetryFor{10};
constexpr unsigned kLongestRetryPauseMs = 250;

// Calls attempt until transient(its result) is false, or kRetryFor has
// passed, or, with stop_ends, a stop is requested; the pauses between tries
// double from 1 ms. Returns attempt's last result.
template <typename Attempt, typename Transient>
auto RetryWhileTransient(Attempt attempt, Transient transient, bool stop_ends) {
  const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
  unsigned pause_ms = 1;
  for (;;) {
    auto result = attempt();
    if (!transient(result) || (stop_ends && StopRequested()) ||
        std::chrono::steady_clock::now() >= give_up) {
      return result;
    }
    SleepMilliseconds(pause_ms);
    pause_ms = std::min(pause_ms * 2, kLongestRetryPauseMs);
  }
}

}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_RETRY_H_
