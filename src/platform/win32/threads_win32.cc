// The lock and threads on Windows: a critical section, and threads from
// _beginthreadex created suspended.
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/start_gate.h"
#include "platform/win32/internal.h"

namespace platform {

struct Lock::Impl {
  CRITICAL_SECTION section;
};

Lock::Lock() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
Lock::~Lock() { DeleteCriticalSection(&impl_->section); }
void Lock::Enter() { EnterCriticalSection(&impl_->section); }
void Lock::Leave() { LeaveCriticalSection(&impl_->section); }

struct Condition::Impl {
  CONDITION_VARIABLE variable;
};

Condition::Condition() : impl_(new Impl) { InitializeConditionVariable(&impl_->variable); }
Condition::~Condition() = default;

// A failed wait returns at once; the caller checks again, as after any wake.
void Condition::Wait(Lock& lock) {
  SleepConditionVariableCS(&impl_->variable, &lock.impl_->section, INFINITE);
}

void Condition::WaitFor(Lock& lock, unsigned milliseconds) {
  SleepConditionVariableCS(&impl_->variable, &lock.impl_->section, milliseconds);
}

void Condition::WakeAll() { WakeAllConditionVariable(&impl_->variable); }

// --- Threads -----------------------------------------------------------------

namespace {

// Shared by the handle and the running thread, so that either may go first.
struct ThreadState {
  ThreadEntry entry = nullptr;
  void* parameter = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;  // guarded by mutex: entry has returned
};

struct Handle {
  HANDLE thread;
  std::shared_ptr<ThreadState> state;
};

unsigned __stdcall ThreadMain(void* arg) {
  std::shared_ptr<ThreadState> state = std::move(*static_cast<std::shared_ptr<ThreadState>*>(arg));
  delete static_cast<std::shared_ptr<ThreadState>*>(arg);
  const unsigned result = state->entry(state->parameter);
  {
    // For a waiter whose own wait failed.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
  }
  state->cv.notify_all();
  gate::ThreadReturned();
  return result;
}

// Waits for every thread of one group (at most MAXIMUM_WAIT_OBJECTS).
// Returns the system's reason when the wait fails, or "".
std::string WaitForGroup(Handle* const* group, DWORD count) {
  HANDLE threads[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) threads[i] = group[i]->thread;
  const DWORD result = WaitForMultipleObjects(count, threads, TRUE, INFINITE);
  if (result < WAIT_OBJECT_0 + count) return "";
  const std::string reason = result == WAIT_FAILED ? win32::ErrorText(GetLastError())
                                                   : "unexpected result " + std::to_string(result);
  return "cannot wait for threads: " + reason;
}

}  // namespace

ThreadHandle BeginThreadSuspended(ThreadEntry entry, void* parameter, std::string* error) {
  auto state = std::make_shared<ThreadState>();
  state->entry = entry;
  state->parameter = parameter;
  auto* for_thread = new std::shared_ptr<ThreadState>(state);
  SetLastError(0);
  errno = 0;
  const uintptr_t thread =
      _beginthreadex(nullptr, 0, ThreadMain, for_thread, CREATE_SUSPENDED, nullptr);
  if (thread == 0 || thread == static_cast<uintptr_t>(-1)) {
    // _beginthreadex reports through errno, and the system's reason, when
    // there is one, through GetLastError.
    const DWORD code = GetLastError();
    if (error != nullptr) *error = win32::ErrorText(code);
    delete for_thread;
    return nullptr;
  }
  return new Handle{reinterpret_cast<HANDLE>(thread), std::move(state)};
}

bool ResumeThread(ThreadHandle handle, std::string* error) {
  if (::ResumeThread(static_cast<Handle*>(handle)->thread) != static_cast<DWORD>(-1)) return true;
  // The thread stays suspended and never runs any of its entry.
  if (error != nullptr) *error = win32::ErrorText(GetLastError());
  return false;
}

void CloseThreadHandle(ThreadHandle handle) {
  auto* h = static_cast<Handle*>(handle);
  CloseHandle(h->thread);
  delete h;
}

std::string WaitForAllThreads(const ThreadHandle* handles, std::size_t count) {
  // One wait takes at most MAXIMUM_WAIT_OBJECTS (64) handles: wait group by
  // group; waiting for all of each group in turn waits for all of them.
  Handle* const* all = reinterpret_cast<Handle* const*>(handles);
  std::string first_error;
  for (std::size_t at = 0; at < count; at += MAXIMUM_WAIT_OBJECTS) {
    const DWORD group = static_cast<DWORD>(std::min<std::size_t>(count - at, MAXIMUM_WAIT_OBJECTS));
    const std::string error = WaitForGroup(all + at, group);
    if (error.empty()) continue;
    if (first_error.empty()) first_error = error;
    // What the threads use must outlive their entries, so wait for those.
    for (DWORD i = 0; i < group; ++i) {
      ThreadState& state = *all[at + i]->state;
      std::unique_lock<std::mutex> lock(state.mutex);
      state.cv.wait(lock, [&] { return state.finished; });
    }
  }
  return first_error;
}

bool AwaitThreadsOrStop(const ThreadHandle* handles, std::size_t count) {
  Handle* const* all = reinterpret_cast<Handle* const*>(handles);
  return gate::AwaitThreadsOrStop([&] {
    for (std::size_t i = 0; i < count; ++i) {
      ThreadState& state = *all[i]->state;
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!state.finished) return false;
    }
    return true;
  });
}

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }
}  // namespace platform
