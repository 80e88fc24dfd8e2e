#include "platform/start_gate.h"

#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace platform {
namespace gate {

namespace {

// Never destroyed: the signal thread may still record a stop while the
// process exits.
Lock& g_lock = *new Lock;
// Signalled, under g_lock, on a stop request, when the last tool or job of
// a stopping run ends, and on a thread's return.
Condition& g_changed = *new Condition;

// Written under g_lock, read without it too.
std::atomic<int> g_stop_signal{0};
std::string g_closed_because GUARDED_BY(g_lock);
// Tools running plus jobs in progress: while it is not 0, a stop waits.
unsigned g_busy GUARDED_BY(g_lock) = 0;

// Written once before any other thread starts.
int (*g_collect)() = nullptr;

void RecordStop(int sig) REQUIRES(g_lock) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  g_changed.WakeAll();
}

void Collect() REQUIRES(g_lock) {
  if (g_collect == nullptr) return;
  if (const int sig = g_collect(); sig != 0) RecordStop(sig);
}

}  // namespace

void RequestStop(int sig) {
  LockGuard guard(g_lock);
  RecordStop(sig);
}

void SetStopCollector(int (*collect)()) { g_collect = collect; }

void CollectStop() {
  LockGuard guard(g_lock);
  Collect();
}

int StopSignal() { return g_stop_signal.load(); }

void CloseStarts(const std::string& why) {
  LockGuard guard(g_lock);
  if (g_closed_because.empty()) g_closed_because = why;
}

std::string StartUnlessClosed(const std::function<bool()>& start) {
  LockGuard guard(g_lock);
  Collect();
  if (g_stop_signal.load() != 0) return "the run is stopping";
  if (!g_closed_because.empty()) return g_closed_because;
  if (start()) ++g_busy;
  return "";
}

void ToolEnded() { JobEnded(); }

bool BeginJob() {
  LockGuard guard(g_lock);
  Collect();
  // Checked with the count under one lock: once the run is idle after a
  // stop, nothing makes it busy again.
  if (g_stop_signal.load() != 0) return false;
  ++g_busy;
  return true;
}

void JobEnded() {
  LockGuard guard(g_lock);
  // Only a stopping run waits for the count (AwaitThreadsOrStop), and only
  // for it to reach 0: no wake-up per file otherwise.
  if (--g_busy == 0 && g_stop_signal.load() != 0) g_changed.WakeAll();
}

void ThreadReturned() {
  LockGuard guard(g_lock);
  g_changed.WakeAll();
}

bool AwaitThreadsOrStop(const std::function<bool()>& all_returned) {
  using Clock = std::chrono::steady_clock;
  LockGuard guard(g_lock);
  bool idle = false;
  Clock::time_point give_up;
  for (;;) {
    if (all_returned()) return false;
    if (g_stop_signal.load() != 0 && g_busy == 0) {
      // After a stop no tool starts and no job is taken, so once idle the
      // run stays idle.
      if (!idle) give_up = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
      idle = true;
    }
    if (!idle) {
      g_changed.Wait(g_lock);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return true;
    g_changed.WaitFor(g_lock, static_cast<unsigned>(left.count()));
  }
}

}  // namespace gate

JobInProgress::JobInProgress() : began_(gate::BeginJob()) {}
JobInProgress::~JobInProgress() {
  if (began_) gate::JobEnded();
}

}  // namespace platform
