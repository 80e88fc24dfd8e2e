#include "worker/worker.h"

#include <iostream>

#include "worker/job_picker.h"
#include "worker/report.h"
#include "worker/safety_net.h"
#include "worker/tool_command.h"

namespace {

// Each worker waits this long before its first job.
constexpr unsigned kStartPauseMs = 500;

// What happened to one job, for the report and the exit status.
struct JobOutcome {
  bool opened = false;       // measured before the tool ran
  bool remeasured = false;   // measured again after it
  bool refused = false;      // the tool was not started: no tool may start any more
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::string failure;       // why the file counts as failed; empty when it does not
};

void AddFailure(JobOutcome* outcome, const std::string& why) {
  if (!outcome->failure.empty()) outcome->failure += "; ";
  outcome->failure += why;
}

std::string ToolFailure(const platform::CommandResult& result) {
  if (!result.started) return "the optimiser could not be started: " + result.error;
  if (!result.error.empty()) return "how the optimiser ended is unknown: " + result.error;
  if (result.signal != 0) return "the optimiser was killed by signal " + std::to_string(result.signal);
  return "the optimiser exited with status " + std::to_string(result.exit_code);
}

JobOutcome ProcessFile(const std::string& path, unsigned int level) {
  JobOutcome outcome;
  const platform::FileMeasure before = platform::MeasureFile(path);
  outcome.opened = before.ok;
  outcome.before = before.size;
  if (!outcome.opened) {
    AddFailure(&outcome, "cannot open it: " + before.error);
    return outcome;
  }

  // Until the tool has ended, the original must stay recoverable: a tool
  // that fails on a full disk, or is killed while writing, can destroy it.
  SafetyNet net(path);
  const std::vector<std::string> arguments = ToolArguments(level, path);
  const platform::CommandResult result =
      platform::InterpreterKeeps(path) ? platform::RunCommand(ToolCommandLine(arguments))
                                       : platform::RunDirect(arguments);
  outcome.refused = result.refused;
  if (!result.Succeeded()) AddFailure(&outcome, ToolFailure(result));

  platform::FileMeasure after = platform::MeasureFile(path);
  const std::string damage = Damage(before, after);
  if (!damage.empty()) {
    std::string error;
    if (!net.held()) {
      AddFailure(&outcome, damage + ", and no copy of the original was kept (" + net.reason() + ")");
    } else if (!net.Restore(&error)) {
      AddFailure(&outcome, damage + ", and the original could not be put back (" + error +
                               "); it is kept as " + net.kept_as());
      net.Abandon();
    } else {
      after = platform::MeasureFile(path);
      // A tool that wrote into the file itself, rather than replacing it,
      // changed the second name too: nothing could be restored.
      AddFailure(&outcome, Damage(before, after).empty()
                               ? "restored the original: " + damage
                               : damage + ", and the kept original was changed with it");
    }
  }
  std::string error;
  if (net.held() && !net.Release(&error)) {
    AddFailure(&outcome, "cannot remove " + net.kept_as() + ": " + error);
  }
  // A file that cannot be measured again is damage too, named above.
  outcome.remeasured = after.ok;
  outcome.after = after.size;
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
      for (;;) {
        // After Ctrl-C, or once nobody reads the reports any more, no new file
        // is started; the jobs left stay unreported.
        if (queue->empty() || platform::StopRequested() || ReportsUndeliverable()) return;
        if (TakeJob(queue, &path)) break;
        // Every job left may write what a running one writes.
        AwaitJobEnd();
      }
    }
    // Ends the job after its report, however this pass ends (the lock guard
    // below is released first), so that no worker waits for it forever.
    const RunningJob running(path);
    const std::string name = platform::FileNamePart(path);
    JobOutcome outcome;
    {
      // A stop waits for every step on the file, however long it takes, but
      // not for the report: a stalled reader may hold that up for ever.
      const platform::JobInProgress in_progress;
      if (!in_progress.began()) return;
      outcome = ProcessFile(path, level);
    }
    // A stop, or an output that takes no more reports, came before its tool
    // could start: the file stays unreported, as the rest of the queue.
    if (outcome.refused) return;

    platform::LockGuard guard(JobLock);
    WriteHeaderLine(std::cout, ++ReportCount, total, name);
    if (outcome.opened && outcome.remeasured) {
      WriteResultLine(std::cout, outcome.before, outcome.after);
    } else {
      WriteFailureLine(std::cout);
    }
    if (!outcome.failure.empty()) {
      ++FailedCount;
      // The reason may hold a path too.
      std::cerr << "shrinkdir: " << ShownName(path) << ": " << ShownName(outcome.failure)
                << std::endl;
    }
  }
}
