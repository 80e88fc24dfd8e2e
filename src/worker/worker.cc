#include "worker/worker.h"

#include <iostream>
#include <optional>

#include "worker/cache.h"
#include "worker/commit.h"
#include "worker/failure_reason.h"
#include "worker/file_source.h"
#include "worker/report.h"
#include "worker/tool_command.h"
#include "worker/workroom.h"

namespace {

// Each worker waits this long before its first job.
constexpr unsigned kStartPauseMs = 500;

// What happened to one job, for the report and the exit status.
struct JobOutcome {
  bool opened = false;   // measured before the tool ran
  bool refused = false;  // the tool was not started: no tool may start any more
  std::uint64_t before = 0;
  std::uint64_t after = 0;    // as the file is now
  std::string failure;        // why the file counts as failed; empty when it does not
  std::string note;           // said on standard error of a file that did not fail
  std::string cache_warning;  // why the cache could not take a record; once per run
};

void AddFailure(JobOutcome* outcome, const std::string& why) {
  if (!outcome->failure.empty()) outcome->failure += "; ";
  outcome->failure += why;
}

// Measures the file, has the optimiser work on a copy of it in the worker's
// place in the run's room, and commits a good result in its place. The
// original is never written: it is replaced whole, or left as it is.
JobOutcome ProcessFile(const std::string& path, unsigned int level, JobPlace* place) {
  JobOutcome outcome;
  platform::OpenFile original(path);
  if (original.link()) {
    // What a link names may lie outside the directory: nothing is written
    // through it, and it is no failure.
    const platform::FileMeasure target = platform::MeasureFile(path);
    if (!target.ok) {
      AddFailure(&outcome, "cannot open it: " + target.error);
      return outcome;
    }
    outcome.opened = true;
    outcome.before = outcome.after = target.size;
    outcome.note = "a symbolic link; left as it is";
    return outcome;
  }
  if (!original.ok()) {
    AddFailure(&outcome, "cannot open it: " + original.error());
    return outcome;
  }
  outcome.opened = true;
  outcome.before = outcome.after = original.identity().size;

  // --- Result cache (--cache): content that this optimiser has already
  // produced or left as it is, at this level or a higher one, would only be
  // left as it is again. A BMP always goes to the tool, which writes a new
  // PNG for it. The digest is of the bytes measured: the file held open.
  const bool bmp = IsBitmapPath(path);
  std::optional<Digest> digest;
  if (ActiveCache != nullptr && !bmp) {
    Digest measured;
    std::string error;
    if (DigestOfFile(original, &measured, &error)) {
      if (ActiveCache->Known(measured, level)) return outcome;
      digest = measured;
    }
  }

  const Workroom* room = CurrentWorkroom();
  if (room == nullptr || !room->ok()) {
    AddFailure(&outcome,
               "cannot work in its directory: " +
                   (room == nullptr ? std::string("no working directory") : room->error()));
    return outcome;
  }
  // optipng writes a BMP's PNG beside it, and rewrites a PNG in place.
  const std::string work_name = WorkName(path);
  const std::string result_name = bmp ? platform::WithoutExtension(work_name) + ".png" : work_name;
  const std::vector<std::string> names =
      bmp ? std::vector<std::string>{work_name, result_name} : std::vector<std::string>{work_name};
  std::string error;
  if (!place->Ready(*room, names, &error)) {
    AddFailure(&outcome, "cannot make a working directory for it: " + error);
    return outcome;
  }
  JobFiles job_files(place, names);
  const std::string copy_path = place->path() + work_name;
  platform::FileIdentity copy;
  bool exists = false;
  if (!original.CopyTo(copy_path, &error) || !platform::LookAt(copy_path, &copy, &exists, &error)) {
    AddFailure(&outcome, "cannot make a working copy of it: " + error);
    return outcome;
  }
  // What was copied, to know the original still holds it when its result
  // is put in its place: on exFAT, FAT and NTFS another program can edit it
  // and put its times back, so that only its bytes tell.
  Digest copied;
  {
    const platform::OpenFile copy_file(copy_path);
    if (!copy_file.ok() || !DigestOfFile(copy_file, &copied, &error)) {
      AddFailure(&outcome,
                 "cannot read its working copy: " + (copy_file.ok() ? error : copy_file.error()));
      return outcome;
    }
  }

  // The tool sees only the copy's plain name, in the job's own directory.
  const platform::CommandResult result =
      platform::RunCommand(ToolCommandLine(ToolArguments(level, work_name)), place->path());
  outcome.refused = result.refused;
  if (!result.Succeeded()) {
    // The reason may depend on what the file holds, which only a failure asks.
    AddFailure(&outcome, ToolFailureReason(result, HeadOfFile(original, 8)));
    return outcome;
  }

  const CommitOutcome commit =
      bmp ? Commit(path, original, copy, copied, place->path() + result_name,
                   platform::WithoutExtension(path) + ".png", false, false)
          : Commit(path, original, copy, copied, copy_path, path, true, digest.has_value());
  if (commit.committed && !bmp) outcome.after = commit.size;
  if (!commit.failure.empty()) {
    AddFailure(&outcome, commit.failure);
    return outcome;
  }

  // --- Result cache (--cache): what the tool wrote, or left as it was, is
  // done at this level, unless a stop reached it: a tool may swallow Ctrl-C
  // and exit 0 with its file untouched, which says nothing of the file.
  if (digest && !platform::StopRequested()) {
    if (commit.committed) digest = commit.digest;
    outcome.cache_warning = ActiveCache->Record(*digest, level);
  }
  job_files.EndedWell();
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

  JobPlace place;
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
    JobOutcome outcome;
    {
      // A stop waits for every step on the file, however long it takes, but
      // not for the report: a stalled reader may hold that up for ever.
      const platform::JobInProgress in_progress;
      if (!in_progress.began()) return;
      outcome = ProcessFile(path, level, &place);
    }
    // A stop, or an output that takes no more reports, came before its tool
    // could start: the file stays unreported, as the rest of the queue.
    if (outcome.refused) return;

    platform::LockGuard guard(JobLock);
    WriteHeaderLine(std::cout, ++ReportCount, total, name);
    if (outcome.opened) {
      WriteResultLine(std::cout, outcome.before, outcome.after);
      BytesBefore += outcome.before;
      BytesAfter += outcome.after;
    } else {
      WriteFailureLine(std::cout);
    }
    if (!outcome.cache_warning.empty()) {
      WriteNoticeLine(ShownName(outcome.cache_warning));
    }
    if (!outcome.failure.empty()) {
      ++FailedCount;
      // The reason may hold a path too.
      WriteNoticeLine(ShownName(path) + ": " + ShownName(outcome.failure));
    } else if (!outcome.note.empty()) {
      WriteNoticeLine(ShownName(path) + ": " + outcome.note);
    }
  }
}
