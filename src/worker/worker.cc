#include "worker/worker.h"

#include <iostream>
#include <optional>

#include "worker/cache.h"
#include "worker/commit.h"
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
// original, as Commit would, and tells in *outcome what a run would have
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
    AddFailure(&outcome, ToolFailureReason(result, HeadOfFile(original, 8)) +
                             ToolSaysWhy(result, place->path(), work_name));
    return outcome;
  }

  if (ActiveRunOptions.dry_run) {
    CheckWithoutCommitting(original, bmp ? place->path() + result_name : copy_path, copy, bmp,
                           &outcome);
    if (outcome.failure.empty()) job_files.EndedWell();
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

  const CommitOutcome commit =
      bmp ? Commit(reached, *room, original, copy, copied, place->path() + result_name,
                   platform::WithoutExtension(reached) + ".png", false, digest.has_value())
          : Commit(reached, *room, original, copy, copied, copy_path, reached, true,
                   digest.has_value());
  if (commit.committed && !bmp) outcome.after = commit.size;
  if (commit.committed && bmp) {
    outcome.made_png = true;
    outcome.made_size = commit.size;
  }
  if (!commit.failure.empty()) {
    AddFailure(&outcome, commit.failure);
    return outcome;
  }

  // --- Result cache (--cache): what the tool wrote, or left as it was, is
  // done at this level, unless a stop reached it: a tool may swallow Ctrl-C
  // and exit 0 with its file untouched, which says nothing of the file. A
  // BMP's new PNG is done, and known as made from that BMP, for the next run
  // to find beside it.
  if (platform::StopRequested()) {
    // Nothing learnt.
  } else if (digest && !bmp) {
    if (commit.committed) digest = commit.digest;
    outcome.cache_warning = ActiveCache->Record(*digest, level);
  } else if (digest && commit.committed && commit.digest) {
    const Digest made = *commit.digest;
    outcome.cache_warning = ActiveCache->Record(made, level);
    const std::string warning = ActiveCache->Record(ConversionDigest(*digest, made), level);
    if (outcome.cache_warning.empty()) outcome.cache_warning = warning;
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
    // With -r, the path below the top directory tells two x.png apart.
    const std::string name =
        ActiveRunOptions.recursive
            ? platform::DirectoryPart(path).substr(ActiveRunOptions.top.size()) +
                  platform::FileNamePart(path)
            : platform::FileNamePart(path);
    JobOutcome outcome;
    {
      // A stop waits for every step on the file, however long it takes, but
      // not for the report: a stalled reader may hold that up for ever.
      const platform::JobInProgress in_progress;
      if (!in_progress.began()) return;
      outcome = ProcessFile(path, level, &place);
      if (Workrooms* rooms = CurrentWorkrooms()) rooms->Leave(platform::DirectoryPart(path));
    }
    // A stop, or an output that takes no more reports, came before its tool
    // could start: the file stays unreported, as the rest of the queue.
    if (outcome.refused) return;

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
}
