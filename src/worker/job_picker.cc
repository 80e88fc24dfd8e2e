#include "worker/job_picker.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"

namespace {

// The output keys of the jobs running now, one per running job (two running
// jobs never share one). Guarded by JobLock.
std::vector<std::string> g_running_keys GUARDED_BY(JobLock);

// Signalled, under JobLock, whenever a job ends.
platform::Condition g_job_ended;

bool Running(const std::string& key) REQUIRES(JobLock) {
  return std::find(g_running_keys.begin(), g_running_keys.end(), key) != g_running_keys.end();
}

}  // namespace

bool TakeJob(JobQueue* queue, std::string* path) {
  // Almost always the front is free; the scan goes further only while its
  // key is in use, and stops at the first free one.
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    std::string key = platform::OutputKey(*it);
    if (Running(key)) continue;
    g_running_keys.push_back(std::move(key));
    *path = std::move(*it);
    queue->erase(it);
    return true;
  }
  return false;
}

void EndJob(const std::string& path) {
  const auto it =
      std::find(g_running_keys.begin(), g_running_keys.end(), platform::OutputKey(path));
  if (it != g_running_keys.end()) g_running_keys.erase(it);
  g_job_ended.WakeAll();
}

RunningJob::~RunningJob() {
  platform::LockGuard guard(JobLock);
  EndJob(path_);
}

void AwaitJobEnd() { g_job_ended.Wait(JobLock); }
