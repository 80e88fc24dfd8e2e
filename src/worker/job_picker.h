// Which job a worker takes next, so that two jobs whose outputs may be one
// file never run at the same time: optipng writes a.png for a.bmp, and
// rewrites a.png by renaming it to a.png.bak first, so a.bmp's run could slip
// into a.png's and leave either picture behind.
#ifndef SHRINKDIR_WORKER_JOB_PICKER_H_
#define SHRINKDIR_WORKER_JOB_PICKER_H_

#include <string>

#include "shared/shared.h"

// Moves into *path the first path of *queue whose output key
// (platform::OutputKey) no running job shares, and counts it as running
// until EndJob. Returns false and takes nothing when the queue is empty or
// every path left shares its key with a running job. With one worker the
// queue is therefore taken in order.
bool TakeJob(JobQueue* queue, std::string* path) REQUIRES(JobLock);

// Ends the running job that TakeJob gave as path, and wakes every worker
// waiting in AwaitJobEnd.
void EndJob(const std::string& path) REQUIRES(JobLock);

// Calls EndJob for path, taking JobLock, when it goes out of scope, however
// the job ended. Never let it go while holding JobLock.
class RunningJob {
 public:
  explicit RunningJob(const std::string& path) : path_(path) {}
  ~RunningJob() EXCLUDES(JobLock);
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

 private:
  const std::string& path_;
};

// Leaves JobLock until some running job has ended, then holds it again.
// May return earlier: check the queue again.
void AwaitJobEnd() REQUIRES(JobLock);

#endif  // SHRINKDIR_WORKER_JOB_PICKER_H_
