// The run's private room inside the images' directory, where the optimiser
// works on copies, so that nothing the user owns is written before a result
// is known to be good.
#ifndef SHRINKDIR_WORKER_WORKROOM_H_
#define SHRINKDIR_WORKER_WORKROOM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/liveness.h"
#include "platform/platform.h"

// Why a job fails whose directory is no longer the one it was listed in, or
// its room was made in.
extern const char kDirectoryReplaced[];

// The images' directories, by their names as listed, with what each was
// when its files were listed.
using ListedDirectories = std::map<std::string, platform::FileIdentity>;

// One directory, ".shrinkdir-<process>-<n>.room" in the images' directory:
// hidden, never matching "*.bmp" or "*.png", readable and writable by the
// owner only where the file system keeps owners and modes, and holding a
// mark of life (platform::LiveMark) for as long as the object lives, so
// that a later run, from any session or machine, can tell it from the room
// of a run that died (kill -9, a power cut) and remove that one. Made on
// the same file system as the images, so that a result is moved into place
// by a rename.
class Workroom {
 public:
  // Removes the rooms of runs that no longer live from directory (the
  // images' directory; "" is the current one), each named in *removed,
  // then makes this run's room. When it cannot, ok() is false and error()
  // says why; the rooms of live runs are never touched. With listed (what
  // directory was when its files were listed), a directory that is no
  // longer that one gets no room, and replaced() is true.
  Workroom(const std::string& directory, std::vector<std::string>* removed,
           const platform::FileIdentity* listed = nullptr);
  // Removes the room with whatever is left in it.
  ~Workroom();
  Workroom(const Workroom&) = delete;
  Workroom& operator=(const Workroom&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The directory's name no longer named the directory listed when the
  // room was to be made.
  bool replaced() const { return replaced_; }
  // The images' directory, as given.
  const std::string& directory() const { return directory_; }
  // Whether the images' directory, by its name, is still the one the room
  // was made in: a directory renamed, and a link to another put in its
  // place, must not redirect a job to files that were never listed.
  bool SameDirectory() const;
  // The room's path, ending in a separator.
  const std::string& path() const { return path_; }
  // A path that reaches name (a plain name) in the images' directory that
  // the room was made in, even once that directory has been renamed;
  // Reach("") is the directory itself.
  std::string Reach(const std::string& name) const { return held_->Reach(name); }
  // A number no other room of this process has.
  unsigned long serial() const { return serial_; }
  // Tells other runs that this one still lives; called as each job starts.
  // Any thread.
  void ShowLife() const;

 private:
  unsigned long serial_ = 0;
  std::string directory_;
  platform::FileIdentity directory_identity_;  // device and inode are what count
  std::string name_;                           // the room's name in directory_
  std::string path_;
  std::string error_;
  bool ok_ = false;
  bool replaced_ = false;
  std::unique_ptr<platform::HeldDirectory> held_;  // the images' directory
  std::unique_ptr<platform::DirectoryLock> alive_;
  std::unique_ptr<platform::LiveMark> mark_;
  mutable std::atomic<std::int64_t> shown_life_{0};  // when ShowLife last touched mark_
};

// A directory of one worker's own inside the room, where its jobs work one
// after another, so that a directory is not made and removed for every
// file (on ext4 that is most of the run's own cost per file). Each job
// finds it empty (see JobFiles), and never meets anything of another job's
// there:
//  - a job that did not end well leaves no place behind: its tool may have
//    spoilt the place itself (made it read-only, say);
//  - a job whose copy or result has a name that an earlier job in the place
//    used gets a new place: a process that the earlier job's tool left
//    running (a wrapper that puts optipng in the background) could still
//    write a file of that name there. Names that differ only in case
//    count as one: on vfat or NTFS they are one file ("Photo.png", which a
//    BMP's job makes, and the copy of "photo.png"); a work name holds
//    ASCII only.
// Removed only by a job in its room (Ready, Clear): once the object goes,
// or its worker works in another room, what is left of it goes with its
// room. One thread at a time.
class JobPlace {
 public:
  JobPlace() = default;
  JobPlace(const JobPlace&) = delete;
  JobPlace& operator=(const JobPlace&) = delete;

  // Readies the place for a job whose files have these names: makes its
  // directory in room unless it has one that no earlier job's names meet.
  // When it cannot, returns false with the reason in *error.
  bool Ready(const Workroom& room, const std::vector<std::string>& names, std::string* error);
  // Ends a job: removes names from the place, then makes sure nothing else
  // is left in it. A place where something is (the tool made a file of its
  // own, or a name would not go), or whose job did not end well, is removed
  // whole, and the next job makes a new one.
  void Clear(const std::vector<std::string>& names, bool ended_well);
  // Ends in a separator; empty before Ready.
  const std::string& path() const { return path_; }

 private:
  // Removes the place, with whatever is in it, while its room is in use.
  void Remove();
  // Lets go of the place without touching it.
  void Forget();

  std::string path_;
  // The room the place is in: a job in another room (another directory,
  // with -r) needs a place there.
  unsigned long room_serial_ = 0;
  // The names of the files of the jobs so far in this place, in lower case.
  std::set<std::string> used_;
};

// For -r: one room in each directory that has files, made when its first
// job needs it and removed once its last job has ended, so that a tree of
// many directories holds few rooms (and their locks) at a time. A job
// calls Enter at most once and Leave exactly once, inside its
// platform::JobInProgress. Any thread.
class Workrooms {
 public:
  // jobs: how many listed files each directory (as DirectoryPart gives it)
  // holds; listed: what each was when they were listed.
  Workrooms(const std::map<std::string, unsigned>& jobs, ListedDirectories listed);
  Workrooms(const Workrooms&) = delete;
  Workrooms& operator=(const Workrooms&) = delete;

  // The room in directory, made on the first call (the rooms of dead runs
  // there are removed first, and named on standard error). Look at ok().
  const Workroom* Enter(const std::string& directory) EXCLUDES(lock_);
  // One job of directory has ended; the last removes the room.
  void Leave(const std::string& directory) EXCLUDES(lock_);

 private:
  struct Entry {
    unsigned left = 0;  // jobs not yet ended
    std::unique_ptr<Workroom> room;
  };
  platform::Lock lock_;
  std::map<std::string, Entry> entries_ GUARDED_BY(lock_);
  const ListedDirectories listed_;
};

// The files of one job in a place, removed from it when the object goes,
// however the job ends; the place goes too unless EndedWell was called.
class JobFiles {
 public:
  JobFiles(JobPlace* place, std::vector<std::string> names)
      : place_(place), names_(std::move(names)) {}
  ~JobFiles() { place_->Clear(names_, ended_well_); }
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  void EndedWell() { ended_well_ = true; }

 private:
  JobPlace* place_;
  std::vector<std::string> names_;
  bool ended_well_ = false;
};

// Whether name is that of a run's room (".shrinkdir-<process>-<n>.room"),
// which -r never enters.
bool IsRoomName(const std::string& name);

// The name a job's working copy gets: the image's name with every byte
// outside ASCII letters, digits and "._+~-" made '_' (and a leading '-'
// too); a stem that would make it longer than 200 bytes keeps its first 100
// bytes and as many of its last as fit beside the extension. No interpreter gives such a name any
// meaning, and the optimiser makes its PNG of the same stem.
std::string WorkName(const std::string& path);

// The room of the run under way, or nullptr. Set by the run before the
// first worker starts and cleared after the last has ended.
void SetCurrentWorkroom(const Workroom* room);
const Workroom* CurrentWorkroom();

// With -r, the rooms of the run under way, or nullptr; set and cleared as
// the room above.
void SetCurrentWorkrooms(Workrooms* rooms);
Workrooms* CurrentWorkrooms();

#endif  // SHRINKDIR_WORKER_WORKROOM_H_
