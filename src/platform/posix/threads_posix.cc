// The lock and threads on POSIX: a mutex, and pthreads that wait at a gate
// until they are resumed.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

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
  bool resumed = false;  // guarded by mutex
  bool joined = false;   // touched only by the handle's owner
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
  return nullptr;
}

}  // namespace

ThreadHandle BeginThreadSuspended(ThreadEntry entry, void* parameter) {
  auto state = std::make_shared<ThreadState>();
  state->entry = entry;
  state->parameter = parameter;
  auto* for_thread = new Handle{state};
  const int error = pthread_create(&state->id, nullptr, ThreadMain, for_thread);
  if (error != 0) {
    delete for_thread;
    errno = error;
    return nullptr;
  }
  return new Handle{std::move(state)};
}

void ResumeThread(ThreadHandle handle) {
  ThreadState& state = *static_cast<Handle*>(handle)->state;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.resumed = true;
  }
  state.cv.notify_one();
}

void CloseThreadHandle(ThreadHandle handle) {
  auto* h = static_cast<Handle*>(handle);
  // Nobody will join the thread any more; let it clean up after itself.
  if (!h->state->joined) pthread_detach(h->state->id);
  delete h;
}

void WaitForAllThreads(const ThreadHandle* handles, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ThreadState& state = *static_cast<Handle*>(handles[i])->state;
    if (state.joined) continue;
    pthread_join(state.id, nullptr);
    state.joined = true;
  }
}

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
}  // namespace platform
