#include "worker/worker.h"

#include <iostream>
#include <optional>

#include "worker/cache.h"
#include "worker/commit.h"
#include "worker/committer.h"
#include "worker/failure_reason.h"
#include "worker/file_source.h"
#include "worker/json_report.h"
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
  std::uint64_t after = 0;      // as the file is now
  std::string failure;          // why the file counts as failed; empty when it does not
  std::string note;             // said on standard error of a file that did not fail
  std::string cache_warning;    // why the cache could not take a record; once per run
  bool skipped = false;         // left alone on purpose: a link, or a BMP whose PNG exists
  std::string unchanged_why;    // for --json: why a file that did not fail is as it was
  bool made_png = false;        // a BMP's new PNG was put beside it
  std::uint64_t made_size = 0;  // that PNG's size
};

// For a BMP whose PNG of the same stem exists: true when the cache knows
// that PNG, as it is now, as made from this BMP, as it is now, at this level
// or a higher one. Reads both files in full.
bool KnownConversion(const platform::OpenFile& bmp, const std::string& png_path,
                     unsigned int level) {
  const platform::OpenFile png(png_path);
  Digest bmp_digest;
  Digest png_digest;
  std::string error;
  return png.ok() && DigestOfFile(bmp, &bmp_digest, &error) &&
         DigestOfFile(png, &png_digest, &error) &&
         ActiveCache->Known(ConversionDigest(bmp_digest, png_digest), level);
}

void AddFailure(JobOutcome* outcome, const std::string& why) {
  if (!outcome->failure.empty()) outcome->failure += "; ";
  outcome->failure += why;
}

// For --dry-run: checks the optimiser's result at result_path, made from
// original, as PrepareCommit would, and tells in *outcome what a run would have
// reached, without touching the directory. copy is the working copy as it
// was made.
void CheckWithoutCommitting(const platform::OpenFile& original, const std::string& result_path,
                            const platform::FileIdentity& copy, bool bmp, JobOutcome* outcome) {
  const platform::OpenFile result(result_path);
  std::uint64_t size = 0;
  bool untouched = false;
  const std::string fault =
      CheckOptimiserResult(original, result, result_path, copy, !bmp, nullptr, &size, &untouched);
  if (!fault.empty()) {
    AddFailure(outcome, fault);
    return;
  }
  if (untouched) return;  // left as it was
  if (bmp) {
    outcome->made_png = true;
    outcome->made_size = size;
  } else {
    outcome->after = size;
  }
}

// What the cache learns from a job that reached its end: what the tool
// wrote, or left as it was, is done at this level, unless a stop reached
// it: a tool may swallow Ctrl-C and exit 0 with its file untouched, which
// says nothing of the file. A BMP's new PNG is done, and known as made from
// that BMP, for the next run to find beside it. digest: the original's, as
// measured. Returns why the cache could not take a record, or "".
std::string Learn(const std::optional<Digest>& digest, bool bmp, const CommitOutcome& commit,
                  unsigned int level) {
  if (platform::StopRequested() || !digest) return "";  // nothing learnt
  if (!bmp) return ActiveCache->Record(commit.committed ? *commit.digest : *digest, level);
  if (!commit.committed || !commit.digest) return "";
  const Digest made = *commit.digest;
  std::string warning = ActiveCache->Record(made, level);
  const std::string conversion = ActiveCache->Record(ConversionDigest(*digest, made), level);
  return warning.empty() ? conversion : warning;
}

// A job whose result has been handed over to be put in place: the rest of
// its road, from the commit to its report.
class HandedOverJob : public CommitJob {
 public:
  void Finish(const CommitOutcome& commit) override;
  void Report() override;

  std::string path;
  std::string name;  // as reported
  unsigned int total = 0;
  unsigned int level = 0;
  bool bmp = false;
  std::optional<Digest> digest;  // the original's, for the cache
  JobOutcome outcome;            // so far
  Committer* committer = nullptr;
  std::unique_ptr<JobPlace> place;  // where its files are
  std::unique_ptr<JobFiles> files;  // gone before place
  std::unique_ptr<platform::JobInProgress> in_progress;
};

// Measures the file, has the optimiser work on a copy of it in the worker's
// place in the run's room, and readies a good result to be put in its
// place: then *handed holds the job, with place (which the worker no longer
// has), and the outcome so far. The original is never written: it is
// replaced whole, or left as it is.
JobOutcome ProcessFile(const std::string& path, unsigned int level,
                       std::unique_ptr<JobPlace>* job_place,
                       std::unique_ptr<HandedOverJob>* handed) {
  JobPlace* place = job_place->get();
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
    outcome.skipped = true;
    return outcome;
  }
  if (!original.ok()) {
    AddFailure(&outcome, "cannot open it: " + original.error());
    return outcome;
  }
  outcome.opened = true;
  outcome.before = outcome.after = original.identity().size;
  const bool bmp = IsBitmapPath(path);

  // A BMP's PNG is never written over an existing entry, so when one is
  // there (an earlier run's, most often), the tool would only make a PNG to
  // throw away: the BMP is skipped, unless the cache knows that PNG as made
  // from this very BMP, which makes it done. Should the name be taken
  // only while the tool runs, the commit refuses it all the same.
  if (bmp) {
    const std::string png_path = platform::WithoutExtension(path) + ".png";
    platform::FileIdentity png;
    bool png_exists = false;
    std::string error;
    if (platform::LookAt(png_path, &png, &png_exists, &error) && png_exists) {
      if (ActiveCache != nullptr && KnownConversion(original, png_path, level)) {
        outcome.unchanged_why = "the cache knows its PNG as made from it";
        return outcome;
      }
      outcome.skipped = true;
      outcome.note = platform::FileNamePart(png_path) + ".png already exists; skipped";
      return outcome;
    }
  }

  // --- Result cache (--cache): content that this optimiser has already
  // produced or left as it is, at this level or a higher one, would only be
  // left as it is again. A BMP goes to the tool, which writes a new PNG for
  // it, unless its PNG exists (above). The digest is of the bytes measured:
  // the file held open.
  std::optional<Digest> digest;
  if (ActiveCache != nullptr) {
    Digest measured;
    std::string error;
    if (DigestOfFile(original, &measured, &error)) {
      digest = measured;
      if (!bmp && ActiveCache->Known(measured, level)) {
        outcome.unchanged_why = "the cache knows it as optimised";
        return outcome;
      }
    }
  }

  // With -r, the room in the file's own directory.
  Workrooms* rooms = CurrentWorkrooms();
  const Workroom* room =
      rooms != nullptr ? rooms->Enter(platform::DirectoryPart(path)) : CurrentWorkroom();
  if (room != nullptr && room->replaced()) {
    AddFailure(&outcome, kDirectoryReplaced);
    return outcome;
  }
  if (room == nullptr || !room->ok()) {
    AddFailure(&outcome,
               "cannot work in its directory: " +
                   (room == nullptr ? std::string("no working directory") : room->error()));
    return outcome;
  }
  if (!room->SameDirectory()) {
    AddFailure(&outcome, kDirectoryReplaced);
    return outcome;
  }
  room->ShowLife();
  // From here on the file is reached in the very directory the room holds,
  // whatever happens to the directory's name: what was opened by its name
  // must be the file there.
  const std::string reached = room->Reach(path.substr(platform::DirectoryPart(path).size()));
  {
    platform::FileIdentity there;
    bool there_exists = false;
    std::string look_error;
    if (!platform::LookAt(reached, &there, &there_exists, &look_error) || !there_exists ||
        !there.SameEntryAs(original.identity())) {
      AddFailure(&outcome, kDirectoryReplaced);
      return outcome;
    }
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
  auto job_files = std::make_unique<JobFiles>(place, names);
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
    AddFailure(&outcome, ToolFailureReason(result, HeadOfFile(original, 8)) +
                             ToolSaysWhy(result, place->path(), work_name));
    return outcome;
  }

  if (ActiveRunOptions.dry_run) {
    CheckWithoutCommitting(original, bmp ? place->path() + result_name : copy_path, copy, bmp,
                           &outcome);
    if (outcome.failure.empty()) job_files->EndedWell();
    return outcome;
  }

  // --preserve: the result takes the original's times before it is put in
  // place (a BMP's new PNG the BMP's). A copy the tool left untouched is not
  // put in place, and keeps the original as it is.
  if (ActiveRunOptions.preserve) {
    const std::string result_path = bmp ? place->path() + result_name : copy_path;
    platform::FileIdentity now;
    bool result_exists = false;
    if (platform::LookAt(result_path, &now, &result_exists, &error) && result_exists &&
        (bmp || now != copy) && !platform::SetFileTimes(result_path, original.identity(), &error)) {
      AddFailure(&outcome, "cannot give the optimised file its times: " + error);
      return outcome;
    }
  }

  auto job = std::make_unique<HandedOverJob>();
  const std::string fault =
      bmp ? PrepareCommit(reached, *room, original, copy, copied, place->path() + result_name,
                          platform::WithoutExtension(reached) + ".png", false, digest.has_value(),
                          &job->ready)
          : PrepareCommit(reached, *room, original, copy, copied, copy_path, reached, true,
                          digest.has_value(), &job->ready);
  if (!fault.empty()) {
    AddFailure(&outcome, fault);
    return outcome;
  }
  if (job->ready.path.empty()) {
    // Left as it was: done.
    outcome.cache_warning = Learn(digest, bmp, CommitOutcome(), level);
    job_files->EndedWell();
    return outcome;
  }
  job->path = path;
  job->level = level;
  job->bmp = bmp;
  job->digest = digest;
  job->outcome = outcome;
  job->place = std::move(*job_place);
  job->files = std::move(job_files);
  *handed = std::move(job);
  return outcome;
}

// Writes the report of the job on path (named name) and counts it. Takes
// JobLock.
void WriteReport(const std::string& path, const std::string& name, unsigned int total,
                 const JobOutcome& outcome) {
  // Each file counts once: failed, skipped, optimised (smaller, or a
  // BMP's PNG made) or unchanged.
  enum class Status { kOptimised, kUnchanged, kSkipped, kFailed } status;
  if (!outcome.failure.empty()) {
    status = Status::kFailed;
  } else if (outcome.skipped) {
    status = Status::kSkipped;
  } else if (outcome.made_png || outcome.after < outcome.before) {
    status = Status::kOptimised;
  } else {
    status = Status::kUnchanged;
  }

  platform::LockGuard guard(JobLock);
  ++ReportCount;
  if (ActiveRunOptions.json) {
    FileRecord record;
    record.path = path;
    static const char* const kStatusNames[] = {"optimised", "unchanged", "skipped", "failed"};
    record.status = kStatusNames[static_cast<int>(status)];
    record.measured = outcome.opened;
    record.before = outcome.before;
    record.after = outcome.after;
    if (outcome.made_png) {
      record.output = platform::WithoutExtension(path) + ".png";
      record.output_size = outcome.made_size;
    }
    if (status == Status::kFailed) {
      record.reason = outcome.failure;
    } else if (status == Status::kSkipped) {
      record.reason = outcome.note;
    } else if (status == Status::kUnchanged) {
      record.reason =
          outcome.unchanged_why.empty() ? "optipng found nothing smaller" : outcome.unchanged_why;
    }
    std::cout << FileJsonLine(record) << std::endl;
  } else {
    WriteHeaderLine(std::cout, ReportCount, total, name);
    if (outcome.opened) {
      WriteResultLine(std::cout, outcome.before, outcome.after);
    } else {
      WriteFailureLine(std::cout);
    }
  }
  if (outcome.opened) {
    BytesBefore += outcome.before;
    BytesAfter += outcome.after;
  }
  if (outcome.made_png) {
    ++Tally.made_pngs;
    Tally.made_bytes += outcome.made_size;
  }
  if (status == Status::kSkipped) {
    ++Tally.skipped;
  } else if (status == Status::kOptimised) {
    ++Tally.optimised;
    Tally.saved += outcome.before - outcome.after;
  } else if (status == Status::kUnchanged) {
    ++Tally.unchanged;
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

void HandedOverJob::Finish(const CommitOutcome& commit) {
  if (commit.committed && !bmp) outcome.after = commit.size;
  if (commit.committed && bmp) {
    outcome.made_png = true;
    outcome.made_size = commit.size;
  }
  if (commit.failure.empty()) {
    outcome.cache_warning = Learn(digest, bmp, commit, level);
    files->EndedWell();
  } else {
    AddFailure(&outcome, commit.failure);
  }
  files.reset();
  committer->KeepSparePlace(std::move(place));
  if (Workrooms* rooms = CurrentWorkrooms()) rooms->Leave(platform::DirectoryPart(path));
  // The report is no step on the user's files: a stop need not wait for it.
  in_progress.reset();
}

void HandedOverJob::Report() { WriteReport(path, name, total, outcome); }

}  // namespace

void CompressWorker(JobQueue* queue, unsigned int level) {
  unsigned int total;
  {
    platform::LockGuard guard(JobLock);
    total = JobTotal;
  }
  platform::SleepMilliseconds(kStartPauseMs);

  // A worker run on its own, outside a run, commits its results itself.
  Committer own;
  Committer* const committer = CurrentCommitter() != nullptr ? CurrentCommitter() : &own;
  Committer::Lane lane;
  // Its files are reported before it goes, whichever way it goes.
  struct DrainOnReturn {
    Committer* committer;
    Committer::Lane* lane;
    ~DrainOnReturn() { committer->Drain(lane); }
  } drain_on_return{committer, &lane};
  std::unique_ptr<JobPlace> place;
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
    // With -r, the path below the top directory tells two x.png apart.
    const std::string name =
        ActiveRunOptions.recursive
            ? platform::DirectoryPart(path).substr(ActiveRunOptions.top.size()) +
                  platform::FileNamePart(path)
            : platform::FileNamePart(path);
    // The place of a job handed over is that job's until it is finished.
    if (place == nullptr) place = committer->TakeSparePlace();
    if (place == nullptr) place = std::make_unique<JobPlace>();
    JobOutcome outcome;
    std::unique_ptr<HandedOverJob> handed;
    {
      // A stop waits for every step on the file, however long it takes, but
      // not for the report: a stalled reader may hold that up for ever.
      auto in_progress = std::make_unique<platform::JobInProgress>();
      if (!in_progress->began()) return;
      outcome = ProcessFile(path, level, &place, &handed);
      if (handed != nullptr) {
        handed->name = name;
        handed->total = total;
        handed->committer = committer;
        handed->in_progress = std::move(in_progress);
      } else if (Workrooms* rooms = CurrentWorkrooms()) {
        rooms->Leave(platform::DirectoryPart(path));
      }
    }
    if (handed != nullptr) {
      // Its result goes in place, and it is reported, while this worker
      // goes on with the next file.
      committer->Submit(&lane, std::move(handed));
      continue;
    }
    // A stop, or an output that takes no more reports, came before its tool
    // could start: the file stays unreported, as the rest of the queue.
    if (outcome.refused) return;
    // This worker's files are reported in the order it took them.
    committer->Drain(&lane);
    WriteReport(path, name, total, outcome);
  }
}
