// Telling a live run's working directory from a dead run's, across
// processes, login sessions and machines that share a folder.
#ifndef SHRINKDIR_PLATFORM_LIVENESS_H_
#define SHRINKDIR_PLATFORM_LIVENESS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A mark of life: a file that a run makes in its working directory and
// holds for as long as the object lives, locked (on Windows also open
// without sharing), so that every process that sees the file system's
// locks (another session, another machine on a share that carries locks)
// finds it taken. The system lets it go when the process ends, however it
// ends. The file also says which machine, boot and process made it, for
// where locks are not carried across (two mounts of one network folder).
class LiveMark {
 public:
  // Makes the file path, which must not exist, and holds it.
  explicit LiveMark(const std::string& path);
  ~LiveMark();
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

  bool ok() const;
  // Why it could not be made or held, when not ok.
  const std::string& error() const;
  // Sets the file's modification time to now: the run still lives.
  void Touch() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the mark at a path says of its run.
struct MarkSeen {
  enum class State {
    kMissing,     // no such file
    kHeld,        // a live process holds it
    kFree,        // nobody holds it here; see the rest
    kUnreadable,  // cannot be opened, locked or read: nothing can be told
  };
  State state = State::kUnreadable;
  // For kFree: it holds a whole record (a run killed as it made the mark
  // leaves it empty).
  bool recorded = false;
  // For kFree: the mark names this very machine and boot, and its process
  // has ended (a process of its number still running may be another one,
  // or the very run, seen through a mount that does not carry locks).
  bool process_ended_here = false;
  // For kFree: nanoseconds since 1970-01-01 UTC when the mark was made or
  // last touched.
  std::int64_t modification_time = 0;
  std::string error;  // for kUnreadable
};
MarkSeen LookAtMark(const std::string& path);

}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_LIVENESS_H_
