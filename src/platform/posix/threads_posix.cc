// The lock and threads on POSIX: a mutex, and pthreads that wait at a gate
// until they are resumed.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/start_gate.h"

namespace platform {

struct Lock::Impl {
  std::mutex mutex;
};

Lock::Lock() : impl_(new Impl) {}
Lock::~Lock() = default;
void Lock::Enter() { impl_->mutex.lock(); }
void Lock::Leave() { impl_->mutex.unlock(); }

struct Condition::Impl {
  std::condition_variable cv;
};

Condition::Condition() : impl_(new Impl) {}
Condition::~Condition() = default;

void Condition::Wait(Lock& lock) {
  // The caller holds the mutex, and holds it again when this returns.
  std::unique_lock<std::mutex> held(lock.impl_->mutex, std::adopt_lock);
  impl_->cv.wait(held);
  held.release();
}

void Condition::WaitFor(Lock& lock, unsigned milliseconds) {
  std::unique_lock<std::mutex> held(lock.impl_->mutex, std::adopt_lock);
  impl_->cv.wait_for(held, std::chrono::milliseconds(milliseconds));
  held.release();
}

void Condition::WakeAll() { impl_->cv.notify_all(); }

// --- Threads -----------------------------------------------------------------

namespace {

// Shared by the handle and the running thread, so that either may go first.
struct ThreadState {
  pthread_t id{};
  ThreadEntry entry = nullptr;
  void* parameter = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool resumed = false;   // guarded by mutex
  bool finished = false;  // guarded by mutex: entry has returned
  bool joined = false;    // touched only by the handle's owner
};

struct Handle {
  std::shared_ptr<ThreadState> state;
};

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadState> state = std::move(static_cast<Handle*>(arg)->state);
  delete static_cast<Handle*>(arg);
  {
    // The gate: nothing runs before the creator has resumed the thread.
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait(lock, [&] { return state->resumed; });
  }
  state->entry(state->parameter);
  {
    // For a waiter whose join failed.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
  }
  state->cv.notify_all();
  gate::ThreadReturned();
  return nullptr;
}

}  // namespace

ThreadHandle BeginThreadSuspended(ThreadEntry entry, void* parameter, std::string* error) {
  auto state = std::make_shared<ThreadState>();
  state->entry = entry;
  state->parameter = parameter;
  auto* for_thread = new Handle{state};
  const int code = pthread_create(&state->id, nullptr, ThreadMain, for_thread);
  if (code != 0) {
    delete for_thread;
    if (error != nullptr) *error = posix::ErrnoText(code);
    return nullptr;
  }
  return new Handle{std::move(state)};
}

bool ResumeThread(ThreadHandle handle, std::string*) {
  ThreadState& state = *static_cast<Handle*>(handle)->state;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.resumed = true;
  }
  state.cv.notify_all();
  return true;
}

void CloseThreadHandle(ThreadHandle handle) {
  auto* h = static_cast<Handle*>(handle);
  // Nobody will join the thread any more; let it clean up after itself.
  // Detaching fails only for a thread that is no longer joinable, which has
  // nothing left to clean up.
  if (!h->state->joined) pthread_detach(h->state->id);
  delete h;
}

std::string WaitForAllThreads(const ThreadHandle* handles, std::size_t count) {
  std::string first_error;
  for (std::size_t i = 0; i < count; ++i) {
    ThreadState& state = *static_cast<Handle*>(handles[i])->state;
    if (state.joined) continue;
    const int code = pthread_join(state.id, nullptr);
    if (code == 0) {
      state.joined = true;
      continue;
    }
    if (first_error.empty()) first_error = "cannot join a thread: " + posix::ErrnoText(code);
    // What the thread uses must outlive its entry, so wait for that instead.
    std::unique_lock<std::mutex> lock(state.mutex);
    state.cv.wait(lock, [&] { return state.finished; });
  }
  return first_error;
}

bool AwaitThreadsOrStop(const ThreadHandle* handles, std::size_t count) {
  return gate::AwaitThreadsOrStop([&] {
    for (std::size_t i = 0; i < count; ++i) {
      ThreadState& state = *static_cast<Handle*>(handles[i])->state;
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!state.finished) return false;
    }
    return true;
  });
}

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
}  // namespace platform
