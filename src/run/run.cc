#include "run/run.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "run/queue_order.h"
#include "thread/thread.h"
#include "worker/committer.h"
#include "worker/json_report.h"
#include "worker/report.h"
#include "worker/worker.h"
#include "worker/workroom.h"

namespace {

using WorkerLauncher = Thread<void (*)(JobQueue*, unsigned int), void>;
using CommitterLauncher = Thread<void (*)(Committer*, int), void>;

// Set before the run by the command line; read by the main thread only.
bool largest_first = false;

// Returns the search's error: empty when the directory was read to its end.
std::string AppendMatches(const std::string& prefix, const char* wildcard, JobQueue* queue) {
  platform::DirectorySearch search(prefix + wildcard);
  std::string name;
  while (search.Next(&name)) queue->push_back(prefix + name);
  return search.error();
}

// What the directory path names now (a link followed; "" is the current
// directory), in *identity; false when it cannot be told.
bool LookAtDirectory(const std::string& path, platform::FileIdentity* identity,
                     std::string* error) {
  bool exists = false;
  return platform::LookAt(
             (path.empty() ? std::string(".") + platform::PathSeparator() : path) + ".", identity,
             &exists, error) &&
         exists;
}

// Lists the files of prefix's directory, and puts in (*listed)[its
// directory] what that directory was: met, as a walk found it, or else what
// its name led to before the listing; or, when its name led elsewhere after
// the listing (another directory, or a link, put in its place meanwhile),
// what no directory is, so that no room is made for those files.
std::string ListNoting(const std::string& prefix, JobQueue* queue, ListedDirectories* listed,
                       const platform::FileIdentity* met = nullptr) {
  const std::string directory = platform::DirectoryPart(prefix);
  platform::FileIdentity before;
  platform::FileIdentity after;
  std::string ignored;
  const bool seen = met != nullptr || LookAtDirectory(directory, &before, &ignored);
  if (met != nullptr) before = *met;
  const std::string error = ListImageFiles(prefix, queue);
  if (listed != nullptr && seen && LookAtDirectory(directory, &after, &ignored)) {
    if (!after.SameEntryAs(before)) before.device = before.inode = ~std::uint64_t{0};
    (*listed)[directory] = before;
  }
  return error;
}

}  // namespace

std::string SummaryLine(unsigned int files, unsigned int reported, unsigned int failed,
                        std::uint64_t before, std::uint64_t after, double seconds) {
  std::ostringstream line;
  line << "shrinkdir: " << reported << " of " << files << (files == 1 ? " file" : " files")
       << " reported, " << failed << " failed; " << before << " bytes before, " << after
       << " after (" << Ratio(before, after) << " %); " << std::fixed << std::setprecision(1)
       << seconds << " s";
  return line.str();
}

void HandOutLargestFirst(bool on) { largest_first = on; }
std::string TallyLine(const RunTally& tally, unsigned int failed) {
  std::ostringstream line;
  line << "shrinkdir: " << tally.optimised << " optimised, " << tally.unchanged << " unchanged, "
       << tally.skipped << " skipped, " << failed << " failed; " << tally.saved
       << (tally.saved == 1 ? " byte" : " bytes") << " saved; " << tally.made_pngs
       << (tally.made_pngs == 1 ? " PNG made from a BMP (" : " PNGs made from BMPs (")
       << tally.made_bytes << (tally.made_bytes == 1 ? " byte)" : " bytes)");
  return line.str();
}

std::string ListImageFiles(const std::string& prefix, JobQueue* queue) {
  queue->clear();
  const std::string error = AppendMatches(prefix, "*.bmp", queue);
  // The second search would only fail the same way.
  if (!error.empty()) return error;
  return AppendMatches(prefix, "*.png", queue);
}

std::string ListImageTree(const std::string& prefix, JobQueue* queue,
                          std::vector<std::string>* unread, ListedDirectories* listed) {
  const std::string top_error = ListNoting(prefix, queue, listed);
  if (!top_error.empty()) return top_error;
  const std::string top = platform::DirectoryPart(prefix);
  // The top directory itself, also when the prefix reaches it through a
  // link: its file system is the one the walk stays on.
  platform::FileIdentity top_identity;
  bool exists = false;
  std::string error;
  if (!LookAtDirectory(top, &top_identity, &error)) return error.empty() ? "it is gone" : error;
  std::deque<std::string> pending = {prefix};
  while (!pending.empty()) {
    const std::string here = pending.front();
    pending.pop_front();
    platform::DirectorySearch search(here + "*");
    std::string name;
    std::vector<std::pair<std::string, platform::FileIdentity>> below;
    while (search.Next(&name)) {
      if (name == "." || name == ".." || IsRoomName(name)) continue;
      platform::FileIdentity identity;
      exists = false;
      if (platform::LookAt(here + name, &identity, &exists, &error) && exists &&
          identity.directory && identity.device == top_identity.device) {
        below.emplace_back(here + name + platform::PathSeparator(), identity);
      }
    }
    if (!search.error().empty()) {
      unread->push_back(platform::DirectoryPart(here) + ": " + search.error());
      continue;
    }
    for (const auto& [directory, identity] : below) {
      JobQueue found;
      const std::string listing_error = ListNoting(directory, &found, listed, &identity);
      queue->splice(queue->end(), found);
      if (!listing_error.empty()) {
        unread->push_back(directory + ": " + listing_error);
      } else {
        pending.push_back(directory);
      }
    }
  }
  return "";
}

int CompressDirectory(const std::string& prefix, unsigned int threads, unsigned int level) {
  const auto start = std::chrono::steady_clock::now();
  JobQueue queue;
  std::vector<std::string> unread;  // with -r, directories below the top
  // The directories as they were listed: a room is made only in the very
  // directory whose files were listed, however late its first job comes.
  ListedDirectories listed;
  std::string listing_error;
  if (ActiveRunOptions.recursive) {
    listing_error = ListImageTree(prefix, &queue, &unread, &listed);
  } else {
    listing_error = ListNoting(prefix, &queue, &listed);
  }
  if (largest_first) OrderLargestFirst(&queue);
  const unsigned int files = static_cast<unsigned int>(queue.size());

  auto launcher = std::make_unique<WorkerLauncher>(CompressWorker);
  launcher->SetArgs(&queue, level);
  {
    platform::LockGuard guard(JobLock);
    ReportCount = 0;
    JobTotal = files;
    FailedCount = 0;
    BytesBefore = 0;
    BytesAfter = 0;
    Tally = RunTally();
  }

  if (!ActiveRunOptions.json)
    std::cout << "Begin Compression with " << threads << " thread.\n" << std::endl;
  // The optimiser works in a room of the run's own beside the images.
  std::vector<std::string> notes;
  std::unique_ptr<Workroom> room;
  // With -r, one in each directory, while its files are under way.
  std::unique_ptr<Workrooms> rooms;
  if (ActiveRunOptions.recursive) {
    std::map<std::string, unsigned> jobs;
    for (const std::string& path : queue) ++jobs[platform::DirectoryPart(path)];
    rooms = std::make_unique<Workrooms>(jobs, listed);
  } else if (files != 0) {
    const auto found = listed.find(platform::DirectoryPart(prefix));
    room = std::make_unique<Workroom>(platform::DirectoryPart(prefix), &notes,
                                      found == listed.end() ? nullptr : &found->second);
  }
  for (const std::string& note : notes) std::cerr << "shrinkdir: " << ShownName(note) << std::endl;
  SetCurrentWorkroom(room.get());
  SetCurrentWorkrooms(rooms.get());
  for (const std::string& directory : unread) {
    std::cerr << "shrinkdir: cannot read directory " << ShownName(directory) << std::endl;
  }
  if (!listing_error.empty()) {
    // The prefix's last component is the start of names, not a directory.
    const std::string directory = platform::DirectoryPart(prefix);
    std::cerr << "shrinkdir: cannot read directory "
              << ShownName(directory.empty() ? "." : directory) << ": " << listing_error
              << std::endl;
  } else if (files == 0) {
    // Silence here reads as "all done"; a mistyped prefix must not.
    std::cerr << "shrinkdir: no file matches " << ShownName(prefix + "*.bmp") << " or "
              << ShownName(prefix + "*.png")
              << (ActiveRunOptions.recursive ? ", here or in any directory below" : "")
              << std::endl;
  }

  // A worker beyond the number of files would only wait and end.
  const unsigned int wanted = std::min(threads, files);
  // Results are made durable and put in place on a thread of their own, so
  // that no worker waits for the disk; without it (no thread to be had),
  // each worker puts its own in place.
  auto committer = std::make_unique<Committer>();
  SetCurrentCommitter(committer.get());
  CommitterLauncher committer_launcher(RunCommitter);
  committer_launcher.SetArgs(committer.get(), 0);
  void* committer_thread = nullptr;
  std::vector<void*> handles;
  handles.reserve(wanted);
  for (unsigned int i = 0; i < wanted; ++i) {
    std::string reason;
    void* handle = launcher->Start(&reason);
    if (handle == nullptr) {
      platform::LockGuard guard(JobLock);
      std::cerr << "shrinkdir: cannot start worker thread " << i + 1 << " of " << wanted << ": "
                << reason << "; going on with " << i << std::endl;
      break;
    }
    handles.push_back(handle);
  }
  // After the workers, which it only serves: under a process limit, the
  // threads to be had go to them.
  if (handles.size() == wanted && wanted != 0 && !ActiveRunOptions.dry_run) {
    committer_thread = committer_launcher.Start();
    if (committer_thread != nullptr) committer->UseThread();
  }

  // A stop ends the run once no tool runs, also while a worker cannot write
  // its report to a stalled reader: that report is dropped, and the worker
  // ends with the process, the queue still in place.
  // No job is under way then, and none starts: the room, and the workers'
  // empty places in it, go first.
  if (platform::AwaitThreadsOrStop(handles.data(), handles.size())) {
    SetCurrentWorkroom(nullptr);
    SetCurrentWorkrooms(nullptr);
    room.reset();
    rooms.reset();
    platform::ExitByStopSignal();
  }
  // The queue must outlive every worker, so wait for all of them, however
  // they ended, before anything is released.
  const std::string wait_error = platform::WaitForAllThreads(handles.data(), handles.size());
  launcher.reset();
  if (!wait_error.empty()) std::cerr << "shrinkdir: " << wait_error << std::endl;
  // Every worker saw its own results finished before it returned: the
  // committer is idle, and ends at once.
  committer->Close();
  std::string committer_error;
  if (committer_thread != nullptr && wait_error.empty()) {
    committer_error = platform::WaitForAllThreads(&committer_thread, 1);
    if (!committer_error.empty()) std::cerr << "shrinkdir: " << committer_error << std::endl;
  }
  SetCurrentCommitter(nullptr);
  if (wait_error.empty() && committer_error.empty()) {
    committer.reset();
  } else {
    // A thread that could not be waited for may still use it.
    committer.release();
  }
  SetCurrentWorkroom(nullptr);
  SetCurrentWorkrooms(nullptr);
  room.reset();
  rooms.reset();

  platform::LockGuard guard(JobLock);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Unless reports could not be delivered: the summary is one more.
  if (ActiveRunOptions.json && !ReportsUndeliverable()) {
    std::cout << SummaryJsonLine(JobTotal, ReportCount, FailedCount, BytesBefore, BytesAfter, Tally,
                                 elapsed.count())
              << std::endl;
  }
  // For a person at a terminal, or wherever --summary asks; scripts read
  // standard output, which stays as it was.
  if (ActiveRunOptions.summary || platform::StandardErrorIsTerminal()) {
    if (ActiveRunOptions.summary) std::cerr << TallyLine(Tally, FailedCount) << '\n';
    std::cerr << SummaryLine(JobTotal, ReportCount, FailedCount, BytesBefore, BytesAfter,
                             elapsed.count())
              << std::endl;
  }
  const bool all_reported = ReportCount == JobTotal;
  return all_reported && FailedCount == 0 && listing_error.empty() && unread.empty() ? kExitOk
                                                                                     : kExitFailed;
}
