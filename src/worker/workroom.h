// The run's private room inside the images' directory, where the optimiser
// works on copies, so that nothing the user owns is written before a result
// is known to be good.
#ifndef SHRINKDIR_WORKER_WORKROOM_H_
#define SHRINKDIR_WORKER_WORKROOM_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

// One directory, ".shrinkdir-<process>-<n>.room" in the images' directory:
// hidden, never matching "*.bmp" or "*.png", readable and writable by the
// owner only, and locked for as long as the object lives, so that a later
// run can tell it from the room of a run that died (kill -9, a power cut)
// and remove that one. Made on the same file system as the images, so that
// a result is moved into place by a rename.
class Workroom {
 public:
  // Removes the rooms of runs that no longer live from directory (the
  // images' directory; "" is the current one), each named in *removed,
  // then makes this run's room. When it cannot, ok() is false and error()
  // says why; the rooms of live runs are never touched.
  Workroom(const std::string& directory, std::vector<std::string>* removed);
  // Removes the room with whatever is left in it.
  ~Workroom();
  Workroom(const Workroom&) = delete;
  Workroom& operator=(const Workroom&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The images' directory, as given.
  const std::string& directory() const { return directory_; }
  // The room's path, ending in a separator.
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string name_;  // the room's name in directory_
  std::string path_;
  std::string error_;
  bool ok_ = false;
  std::unique_ptr<platform::DirectoryLock> alive_;
};

// A directory of one job's own inside the room, removed with everything in
// it when the job ends, however it ends. Any thread.
class JobPlace {
 public:
  explicit JobPlace(const Workroom& room);
  ~JobPlace();
  JobPlace(const JobPlace&) = delete;
  JobPlace& operator=(const JobPlace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Ends in a separator.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string error_;
  bool ok_ = false;
};

// The name a job's working copy gets: the image's name with every byte
// outside ASCII letters, digits and "._+~-" made '_' (and a leading '-'
// too), cut to 255 bytes. No interpreter gives such a name any meaning, and the optimiser
// makes its PNG of the same stem.
std::string WorkName(const std::string& path);

// The room of the run under way, or nullptr. Set by the run before the
// first worker starts and cleared after the last has ended.
void SetCurrentWorkroom(const Workroom* room);
const Workroom* CurrentWorkroom();

#endif  // SHRINKDIR_WORKER_WORKROOM_H_
