// The lock and threads on Windows: a critical section, and threads from
// _beginthreadex created suspended.
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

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

void Condition::WakeAll() { WakeAllConditionVariable(&impl_->variable); }

// --- Threads -----------------------------------------------------------------

namespace {

struct StartInfo {
  ThreadEntry entry;
  void* parameter;
};

unsigned __stdcall ThreadMain(void* arg) {
  const StartInfo info = *static_cast<StartInfo*>(arg);
  delete static_cast<StartInfo*>(arg);
  return info.entry(info.parameter);
}

}  // namespace

ThreadHandle BeginThreadSuspended(ThreadEntry entry, void* parameter) {
  auto* info = new StartInfo{entry, parameter};
  SetLastError(0);
  const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadMain, info, CREATE_SUSPENDED, nullptr);
  if (handle == 0 || handle == static_cast<uintptr_t>(-1)) {
    delete info;
    return nullptr;
  }
  return reinterpret_cast<ThreadHandle>(handle);
}

void ResumeThread(ThreadHandle handle) { ::ResumeThread(static_cast<HANDLE>(handle)); }

void CloseThreadHandle(ThreadHandle handle) { CloseHandle(static_cast<HANDLE>(handle)); }

void WaitForAllThreads(const ThreadHandle* handles, std::size_t count) {
  // One wait takes at most MAXIMUM_WAIT_OBJECTS (64) handles: wait group by
  // group; waiting for all of each group in turn waits for all of them.
  for (std::size_t at = 0; at < count; at += MAXIMUM_WAIT_OBJECTS) {
    const DWORD group = static_cast<DWORD>(std::min<std::size_t>(count - at, MAXIMUM_WAIT_OBJECTS));
    WaitForMultipleObjects(group, reinterpret_cast<const HANDLE*>(handles + at), TRUE, INFINITE);
  }
}

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }
}  // namespace platform
