// The state that stops a run and keeps tools from starting, shared by the
// posix and win32 files of the platform layer: the stop request, whether
// standard output can still take reports, and how many tools run and jobs
// are in progress.
#ifndef SHRINKDIR_PLATFORM_START_GATE_H_
#define SHRINKDIR_PLATFORM_START_GATE_H_

#include <functional>
#include <string>

namespace platform {
namespace gate {

// Records a stop request by the signal sig (any non-zero value; Windows has
// one kind), unless one is recorded already: the first one is what the
// process ends by. From now on no tool starts. Any thread.
void RequestStop(int sig);

// The signal of the first stop request, or 0 when there is none. Lock-free.
int StopSignal();

// Sets what the gate calls, with its lock held, to take a stop request that
// has come but is not recorded yet: it returns its signal, or 0. Taking and
// recording are then one step, so that no start comes in between. Main
// thread, before any other thread starts.
void SetStopCollector(int (*collect)());

// Records the stop request that the collector returns, if any: for the
// thread that waits for them, once one may have come.
void CollectStop();

// From now on no tool starts, for the reason why (standard output failed);
// a run that ends this way is no stop.
void CloseStarts(const std::string& why);

// Calls start() unless no tool may start any more, with the gate's lock held
// so that a stop request comes either before the check or after the start,
// never in between. start returns whether a tool is now running; it then
// counts as running until ToolEnded. Returns "" when start was called, else
// why not. start must not block for long: every other start, and every stop
// request, waits for it.
std::string StartUnlessClosed(const std::function<bool()>& start);

// A tool counted by StartUnlessClosed has ended.
void ToolEnded();

// A job begins, unless a stop was requested (returns false); from then until
// JobEnded it counts as busy, as a running tool does (see
// platform::JobInProgress).
bool BeginJob();
void JobEnded();

// Calls ToolEnded when it goes out of scope: make one once a tool started.
class RunningTool {
 public:
  RunningTool() = default;
  ~RunningTool() { ToolEnded(); }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
};

// A thread that AwaitThreadsOrStop may be waiting for has returned from its
// entry; wakes the waiter.
void ThreadReturned();

// Waits until all_returned() (called with the gate's lock held; it must
// not call back into the gate) holds, and returns false; or until a stop
// was requested, no tool has run and no job has been in progress for
// kStopGraceMs, and some thread is still in its entry, and returns true. See platform::AwaitThreadsOrStop.
bool AwaitThreadsOrStop(const std::function<bool()>& all_returned);

}  // namespace gate
}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_START_GATE_H_
