#include "worker/committer.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace {

std::atomic<Committer*> current_committer{nullptr};

}  // namespace

Committer::~Committer() {
  // The places go before the room they are in.
  platform::LockGuard guard(lock_);
  spare_.clear();
}

void Committer::UseThread() {
  platform::LockGuard guard(lock_);
  threaded_ = true;
}

void Committer::CommitAndFinish(const std::vector<CommitJob*>& jobs) {
  std::vector<ReadyResult*> batch;
  for (CommitJob* job : jobs) batch.push_back(&job->ready);
  const std::vector<CommitOutcome> outcomes = CommitTogether(batch);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i]->Finish(outcomes[i]);
}

void Committer::Run() {
  std::deque<Handed> finished;  // to be reported, in the order handed over
  for (;;) {
    std::deque<Handed> batch;
    {
      platform::LockGuard guard(lock_);
      while (handed_.empty() && finished.empty() && !closed_) work_.Wait(lock_);
      if (handed_.empty() && finished.empty()) return;
      // A trip to the disk costs about as much for a few results as for
      // one: results that come soon after the first wait for it a little,
      // unless a worker waits for them.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatherMs);
      while (!handed_.empty() && handed_.size() < kLargestBatch && waiting_ == 0 && !hurry_ &&
             !closed_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        work_.WaitFor(lock_,
                      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                until - now + std::chrono::microseconds(999))
                                                .count()));
      }
      // Whatever is ready now goes in one batch; what comes while it is
      // written goes in the next.
      batch.swap(handed_);
      hurry_ = false;
      // While the reports are written, workers commit their own results.
      reporting_ = batch.empty();
    }
    if (!batch.empty()) {
      std::vector<CommitJob*> jobs;
      for (const Handed& handed : batch) jobs.push_back(handed.job.get());
      CommitAndFinish(jobs);
      for (Handed& handed : batch) finished.push_back(std::move(handed));
      continue;
    }
    for (Handed& handed : finished) {
      handed.job->Report();
      handed.job.reset();
    }
    platform::LockGuard guard(lock_);
    reporting_ = false;
    for (const Handed& handed : finished) --handed.lane->handed_over_;
    finished.clear();
    done_.WakeAll();
  }
}

void Committer::Close() {
  platform::LockGuard guard(lock_);
  closed_ = true;
  work_.WakeAll();
}

void Committer::Submit(Lane* lane, std::unique_ptr<CommitJob> job) {
  {
    platform::LockGuard guard(lock_);
    if (threaded_ && !reporting_ && lane->handed_over_ < kMostHandedOver) {
      ++lane->handed_over_;
      handed_.push_back(Handed{lane, std::move(job)});
      work_.WakeAll();
      return;
    }
    // A full lane: the committer is behind (a slow disk, a network
    // share), so this worker commits beside it, and the committer stops
    // gathering.
    if (threaded_) {
      hurry_ = true;
      work_.WakeAll();
    }
  }
  CommitAndFinish({job.get()});
  Drain(lane);
  job->Report();
}

void Committer::Drain(Lane* lane) {
  platform::LockGuard guard(lock_);
  while (lane->handed_over_ != 0) {
    ++waiting_;
    work_.WakeAll();
    done_.Wait(lock_);
    --waiting_;
  }
}

std::unique_ptr<JobPlace> Committer::TakeSparePlace() {
  platform::LockGuard guard(lock_);
  if (spare_.empty()) return nullptr;
  std::unique_ptr<JobPlace> place = std::move(spare_.back());
  spare_.pop_back();
  return place;
}

void Committer::KeepSparePlace(std::unique_ptr<JobPlace> place) {
  platform::LockGuard guard(lock_);
  spare_.push_back(std::move(place));
}

void RunCommitter(Committer* committer, int) { committer->Run(); }

void SetCurrentCommitter(Committer* committer) { current_committer = committer; }
Committer* CurrentCommitter() { return current_committer; }
