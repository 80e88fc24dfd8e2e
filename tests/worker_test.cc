// The worker run in-process, to control when each worker starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"
#include "worker/worker.h"
#include "worker/workroom.h"

namespace {

std::string StandinFirstOnPath() {
  const char* path = std::getenv("PATH");
  return NativePath(STANDIN_DIR) + (path != nullptr ? PathListSeparator() + std::string(path) : "");
}

// Captures standard output and puts the stand-in first on PATH for the
// lifetime of the object.
class WorkerTest : public testing::Test {
 protected:
  WorkerTest() : old_buffer_(std::cout.rdbuf(captured_.rdbuf())) {}
  ~WorkerTest() override { std::cout.rdbuf(old_buffer_); }

  std::string Output() {
    platform::LockGuard guard(JobLock);
    return captured_.str();
  }

  std::ostringstream captured_;
  std::streambuf* old_buffer_;
  ScopedEnvironment path_{"PATH", StandinFirstOnPath()};
  ScopedEnvironment action_{"SHRINKDIR_STANDIN_ACTION", "shrink"};
  ScopedEnvironment no_log_{"SHRINKDIR_STANDIN_LOG_DIR"};
  TempDir dir_;
};

// The run sets the total and the counter once; a worker that starts after
// the first report (a loaded machine, hundreds of workers) must neither
// restart the numbering nor number against what is left of the queue.
TEST_F(WorkerTest, LateWorkerKeepsTheRunsNumbering) {
  const std::string data = TinyPng(200);
  WriteFile(dir_.File("quick1.png"), data);
  WriteFile(dir_.File("slow~sleep-2000~.png"), data);
  WriteFile(dir_.File("quick2.png"), data);
  std::vector<std::string> removed;
  const Workroom room(dir_.Prefix(), &removed);
  ASSERT_TRUE(room.ok()) << room.error();
  SetCurrentWorkroom(&room);
  JobQueue queue = {dir_.File("quick1.png"), dir_.File("slow~sleep-2000~.png"),
                    dir_.File("quick2.png")};
  {
    platform::LockGuard guard(JobLock);
    JobTotal = 3;
    ReportCount = 0;
    FailedCount = 0;
  }
  std::thread first(CompressWorker, &queue, 1u);
  // Wait for the first report; the first worker then spends two seconds on
  // the slow file while the late one starts and takes the last file.
  for (int i = 0; i < 1000 && Output().find(" (1/3 file) quick1") == std::string::npos; ++i) {
    platform::SleepMilliseconds(10);
  }
  std::thread late(CompressWorker, &queue, 1u);
  late.join();
  first.join();
  SetCurrentWorkroom(nullptr);

  EXPECT_EQ(Output(), Report(1, 3, "quick1", 200, 100) + Report(2, 3, "quick2", 200, 100) +
                          Report(3, 3, "slow~sleep-2000~", 200, 100));
  platform::LockGuard guard(JobLock);
  EXPECT_EQ(FailedCount, 0u);
}

}  // namespace
