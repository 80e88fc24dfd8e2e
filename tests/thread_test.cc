// The thread launcher and the platform's thread services under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "support/subprocess.h"
#include "thread/thread.h"

namespace {

// What the bound function saw, shared by the threads of one test.
struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int*, unsigned>> seen;
};
Calls* g_calls = nullptr;

void Record(int* first, unsigned second) {
  std::lock_guard<std::mutex> lock(g_calls->mutex);
  g_calls->seen.emplace_back(first, second);
  g_calls->cv.notify_all();
}

using Launcher = Thread<void (*)(int*, unsigned), void>;

class LauncherTest : public testing::Test {
 protected:
  LauncherTest() { g_calls = &calls_; }
  ~LauncherTest() override { g_calls = nullptr; }
  Calls calls_;
};

TEST_F(LauncherTest, StartRecordsHandlesInOrderAndCallsFunctionOncePerThread) {
  int queue = 0;
  std::vector<void*> returned;
  {
    Launcher launcher(Record);
    launcher.SetArgs(&queue, 7);
    for (int i = 0; i < 3; ++i) {
      void* handle = launcher.Start();
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(handle, launcher.Handles().back());
      returned.push_back(handle);
    }
    EXPECT_EQ(std::vector<void*>(launcher.Handles().begin(), launcher.Handles().end()), returned);
    platform::WaitForAllThreads(returned.data(), returned.size());
  }
  ASSERT_EQ(calls_.seen.size(), 3u);
  for (const auto& call : calls_.seen) {
    EXPECT_EQ(call.first, &queue);
    EXPECT_EQ(call.second, 7u);
  }
}

// A launcher closes exactly the handles it recorded: none when no thread was
// started, and none for a start that failed. (Had it recorded the failed
// start's null handle, destroying it would close that, and crash.)
TEST_F(LauncherTest, DestroyedWithoutStartClosesNothing) {
  {
    Launcher launcher(Record);
    launcher.SetArgs(nullptr, 0);
    EXPECT_TRUE(launcher.Handles().empty());
  }
  const ThreadCreationFails no_threads;
  if (!no_threads.Reason().empty()) GTEST_SKIP() << no_threads.Reason();
  {
    Launcher launcher(Record);
    launcher.SetArgs(nullptr, 0);
    EXPECT_EQ(launcher.Start(), nullptr);
    EXPECT_TRUE(launcher.Handles().empty());
  }
  EXPECT_TRUE(calls_.seen.empty());
}

// Threads that wait inside the bound function until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  int finished = 0;
};
Gate* g_gate = nullptr;

void WaitAtGate(int*, unsigned) {
  std::unique_lock<std::mutex> lock(g_gate->mutex);
  ++g_gate->entered;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [] { return g_gate->open; });
  ++g_gate->finished;
  g_gate->cv.notify_all();
}

TEST(Launcher, ClosingHandlesLeavesThreadsRunning) {
  Gate gate;
  g_gate = &gate;
  int queue = 0;
  {
    Launcher launcher(WaitAtGate);
    launcher.SetArgs(&queue, 1);
    for (int i = 0; i < 4; ++i) ASSERT_NE(launcher.Start(), nullptr);
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.entered == 4; });
  }  // every handle is closed here, while the threads still wait
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.open = true;
  gate.cv.notify_all();
  gate.cv.wait(lock, [&] { return gate.finished == 4; });
  g_gate = nullptr;
}

// A thread created suspended runs nothing until it is resumed.
TEST(PlatformThreads, SuspendedThreadWaitsForResume) {
  std::atomic<int> ran{0};
  auto entry = [](void* counter) -> unsigned {
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
    return 0;
  };
  void* handle = platform::BeginThreadSuspended(entry, &ran);
  ASSERT_NE(handle, nullptr);
  platform::SleepMilliseconds(100);
  EXPECT_EQ(ran.load(), 0);
  platform::ResumeThread(handle);
  platform::WaitForAllThreads(&handle, 1);
  EXPECT_EQ(ran.load(), 1);
  platform::CloseThreadHandle(handle);
}

// Far more threads than one wait call of some systems takes (64). The first
// 64 end at once. The others are held at a gate until the wait returns,
// which only a wait that skipped them allows; a correct wait outlasts the
// gate's limit, after which they end too.
struct WaitRound {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;        // the test is about to wait for every thread
  bool wait_returned = false;
  int ended = 0;
  int ended_after_return = 0;  // held threads that saw the wait return first
};

struct WaitThreadArgument {
  WaitRound* round;
  bool held;
};

unsigned EndWhenLetGo(void* parameter) {
  const auto* argument = static_cast<const WaitThreadArgument*>(parameter);
  WaitRound& round = *argument->round;
  std::unique_lock<std::mutex> lock(round.mutex);
  if (argument->held) {
    round.cv.wait(lock, [&] { return round.waiting; });
    round.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return round.wait_returned; });
    if (round.wait_returned) ++round.ended_after_return;
  }
  ++round.ended;
  round.cv.notify_all();
  return 0;
}

TEST(PlatformThreads, WaitForAllCoversEveryThread) {
  constexpr int kThreads = 200;
  constexpr int kEndAtOnce = 64;
  WaitRound round;
  std::vector<WaitThreadArgument> arguments(kThreads);
  std::vector<void*> handles;
  for (int i = 0; i < kThreads; ++i) {
    arguments[i] = {&round, i >= kEndAtOnce};
    handles.push_back(platform::BeginThreadSuspended(EndWhenLetGo, &arguments[i]));
    ASSERT_NE(handles.back(), nullptr);
    platform::ResumeThread(handles.back());
  }
  {
    std::unique_lock<std::mutex> lock(round.mutex);
    round.cv.wait(lock, [&] { return round.ended == kEndAtOnce; });
    round.waiting = true;
    round.cv.notify_all();
  }
  platform::WaitForAllThreads(handles.data(), handles.size());
  int ended_at_return = 0;
  {
    std::unique_lock<std::mutex> lock(round.mutex);
    ended_at_return = round.ended;
    round.wait_returned = true;
    round.cv.notify_all();
    // Whatever the wait did, no thread may outlive the round it uses.
    round.cv.wait(lock, [&] { return round.ended == kThreads; });
  }
  EXPECT_EQ(ended_at_return, kThreads);
  EXPECT_EQ(round.ended_after_return, 0);
  platform::WaitForAllThreads(nullptr, 0);  // no handles: returns at once
  for (void* handle : handles) platform::CloseThreadHandle(handle);
}

}  // namespace
