#include "worker/worker.h"

#include <iostream>

#include "worker/report.h"
#include "worker/tool_command.h"

namespace {

// Each worker waits this long before its first job.
constexpr unsigned kStartPauseMs = 500;

// What happened to one job, for the report and the exit status.
struct JobOutcome {
  bool opened = false;       // measured before the tool ran
  bool remeasured = false;   // measured again after it
  bool tool_ok = false;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

JobOutcome ProcessFile(const std::string& path, unsigned int level) {
  JobOutcome outcome;
  outcome.opened = platform::MeasureFile(path, &outcome.before);
  if (!outcome.opened) return outcome;

  const std::vector<std::string> arguments = ToolArguments(level, path);
  const platform::CommandResult result =
      platform::InterpreterKeeps(path) ? platform::RunCommand(ToolCommandLine(arguments))
                                       : platform::RunDirect(arguments);
  if (!result.started) {
    platform::LockGuard guard(JobLock);
    std::cerr << "shrinkdir: cannot run the optimiser on " << path << ": " << result.error
              << std::endl;
  }
  outcome.tool_ok = result.Succeeded();
  outcome.remeasured = platform::MeasureFile(path, &outcome.after);
  return outcome;
}

}  // namespace

void CompressWorker(JobQueue* queue, unsigned int level) {
  unsigned int total;
  {
    platform::LockGuard guard(JobLock);
    total = JobTotal;
  }
  platform::SleepMilliseconds(kStartPauseMs);

  for (;;) {
    std::string path;
    {
      platform::LockGuard guard(JobLock);
      // After Ctrl-C, or once nobody reads the reports any more, no new file
      // is started; the jobs left stay unreported.
      if (queue->empty() || platform::StopRequested() || ReportsUndeliverable()) return;
      path = std::move(queue->front());
      queue->pop_front();
    }
    const std::string name = platform::FileNamePart(path);
    const JobOutcome outcome = ProcessFile(path, level);

    platform::LockGuard guard(JobLock);
    WriteHeaderLine(std::cout, ++ReportCount, total, name);
    if (outcome.opened && outcome.remeasured) {
      WriteResultLine(std::cout, outcome.before, outcome.after);
    } else {
      WriteFailureLine(std::cout);
    }
    if (!(outcome.opened && outcome.remeasured && outcome.tool_ok)) ++FailedCount;
  }
}
