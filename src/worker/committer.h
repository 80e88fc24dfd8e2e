// Putting results in place beside the workers: a worker hands over a
// checked result and goes on to its next file while the result is made
// durable, together with whatever other results are ready by then, and
// renamed into place. A worker's files are still reported in the order it
// took them. A result never waits behind a report, which a stalled reader
// can hold up for ever: while the committer writes reports, each worker
// puts its own results in place.
#ifndef SHRINKDIR_WORKER_COMMITTER_H_
#define SHRINKDIR_WORKER_COMMITTER_H_

#include <deque>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "worker/commit.h"
#include "worker/workroom.h"

// A result handed over, with what is to happen once it is in place or has
// failed.
class CommitJob {
 public:
  virtual ~CommitJob() = default;
  ReadyResult ready;
  // Called once, on the thread that committed ready, with what came of it:
  // every step of the job but its report.
  virtual void Finish(const CommitOutcome& outcome) = 0;
  // Then, on that thread or another, once every job handed over before it
  // from the same worker has been reported: the job's report.
  virtual void Report() = 0;
};

class Committer {
 public:
  // One worker's jobs under way. Lives on the worker's own thread; the
  // worker calls Drain before it goes.
  class Lane {
   public:
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

   private:
    friend class Committer;
    unsigned handed_over_ = 0;  // not yet finished; guarded by the committer's lock
  };

  Committer() = default;
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // From now on Submit hands jobs to the thread that calls Run; until then
  // it commits each on the caller's thread. Any time, once that thread
  // runs.
  void UseThread() EXCLUDES(lock_);
  // The committing thread: commits what has been handed over, in batches,
  // and reports them once nothing waits to be committed, until Close has
  // been called and nothing is left.
  void Run() EXCLUDES(lock_);
  // No job comes any more: Run returns once it has finished the last.
  void Close() EXCLUDES(lock_);

  // Hands job over from lane's worker; it is finished on the committing
  // thread. When lane already has kMostHandedOver jobs under way (the
  // committer is behind: a slow disk, another run's lock), without a
  // committing thread, or while it writes reports, commits and finishes job
  // on the caller's thread instead, and reports it after lane's earlier
  // jobs. So a worker holds few results back, and a slow disk is written by
  // every worker at once.
  void Submit(Lane* lane, std::unique_ptr<CommitJob> job) EXCLUDES(lock_);
  // Waits until every job of lane has been finished.
  void Drain(Lane* lane) EXCLUDES(lock_);

  // A job's place once its job is over, for a worker's next job; nullptr
  // when none is spare.
  std::unique_ptr<JobPlace> TakeSparePlace() EXCLUDES(lock_);
  void KeepSparePlace(std::unique_ptr<JobPlace> place) EXCLUDES(lock_);

 private:
  struct Handed {
    Lane* lane;
    std::unique_ptr<CommitJob> job;
  };
  static constexpr unsigned kMostHandedOver = 2;
  // How long the first result of a batch may wait for others, and how
  // many make a batch that waits no longer.
  static constexpr unsigned kGatherMs = 5;
  static constexpr std::size_t kLargestBatch = 16;

  static void CommitAndFinish(const std::vector<CommitJob*>& jobs);

  platform::Lock lock_;
  platform::Condition work_;  // for the committing thread: a job, a waiting worker, Close
  platform::Condition done_;  // for the workers: jobs finished, or reports under way
  bool threaded_ GUARDED_BY(lock_) = false;
  bool reporting_ GUARDED_BY(lock_) = false;  // Run writes reports
  bool closed_ GUARDED_BY(lock_) = false;
  unsigned waiting_ GUARDED_BY(lock_) = 0;  // workers waiting for their jobs
  bool hurry_ GUARDED_BY(lock_) = false;    // a worker found its lane full
  std::deque<Handed> handed_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<JobPlace>> spare_ GUARDED_BY(lock_);
};

// Runs committer->Run(); for a thread launcher, whose functions take two
// arguments.
void RunCommitter(Committer* committer, int unused);

// The committer of the run under way, or nullptr; set and cleared as
// CurrentWorkroom.
void SetCurrentCommitter(Committer* committer);
Committer* CurrentCommitter();

#endif  // SHRINKDIR_WORKER_COMMITTER_H_
