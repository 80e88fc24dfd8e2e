// State shared by the run and its workers.
#ifndef SHRINKDIR_SHARED_SHARED_H_
#define SHRINKDIR_SHARED_SHARED_H_

#include <cstdint>
#include <list>
#include <string>

#include "platform/platform.h"

// Full paths of the files still to process, each the directory prefix
// followed directly by an entry name. Owned by the run; the workers take
// from the front while holding JobLock.
using JobQueue = std::list<std::string>;

// Guards the job queue, the counters below and standard output. Held only
// for short steps, never while a file is measured or the tool runs.
extern platform::Lock JobLock;

// Reports printed so far in this run; each report shows the new value.
// Guarded by JobLock.
extern unsigned int ReportCount GUARDED_BY(JobLock);

// The number of files listed for this run: the N of every report. Set by the
// run before any worker starts, so that workers that start late still number
// against the whole run. Guarded by JobLock.
extern unsigned int JobTotal GUARDED_BY(JobLock);

// Files that could not be measured or that the tool did not process
// successfully. Guarded by JobLock.
extern unsigned int FailedCount GUARDED_BY(JobLock);

// The sizes before and after of every file reported with both, summed for
// the summary at the end of a run. Guarded by JobLock.
extern std::uint64_t BytesBefore;
extern std::uint64_t BytesAfter;

// How the files reported so far fared, for --summary. Each reported file
// counts once among optimised (a smaller file put in place, or a BMP's PNG
// made), unchanged, skipped (a symbolic link, a BMP whose PNG exists) and
// failed (FailedCount). Guarded by JobLock.
struct RunTally {
  unsigned int optimised = 0;
  unsigned int unchanged = 0;
  unsigned int skipped = 0;
  std::uint64_t saved = 0;       // bytes, over the files optimised
  unsigned int made_pngs = 0;    // PNGs made from BMPs
  std::uint64_t made_bytes = 0;  // their bytes
};
extern RunTally Tally GUARDED_BY(JobLock);

// What the options ask of the run's workers, set by main before any worker
// starts and left alone until they have ended.
struct RunOptions {
  bool summary = false;  // --summary: the summary on standard error wherever it goes
  // --dry-run: the optimiser works on the copies, and the reports tell what
  // it reached, but nothing in the directory is replaced or made.
  bool dry_run = false;
  // --preserve: a file put in place keeps the original's access and
  // modification times.
  bool preserve = false;
  // --json: JSON Lines on standard output in place of the echo, the banner
  // and the reports, ending in a summary object.
  bool json = false;
  // -r: every directory below the prefix's own too (top), each with a room
  // of its own; report names are paths below top.
  bool recursive = false;
  std::string top;
};
extern RunOptions ActiveRunOptions;

#endif  // SHRINKDIR_SHARED_SHARED_H_
