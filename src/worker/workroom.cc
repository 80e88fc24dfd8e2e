#include "worker/workroom.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "worker/report.h"

namespace {

const char kRoomStart[] = ".shrinkdir-";
const char kRoomEnd[] = ".room";

// Rooms made by this process, and job places in them.
std::atomic<unsigned long> next_room{0};
std::atomic<unsigned long> next_place{0};

// Names of earlier rooms of a process with this number are skipped; this
// many in a row mean something else is wrong.
constexpr int kNameAttempts = 100;

const Workroom* current_room = nullptr;
Workrooms* current_rooms = nullptr;

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '~' || c == '-';
}

// Whether name has the form of a room's name: kRoomStart, the number of the
// process, '-', the number of the room, kRoomEnd.
bool HasRoomNameForm(const std::string& name) {
  const std::size_t start = sizeof kRoomStart - 1;
  const std::size_t end = sizeof kRoomEnd - 1;
  if (name.size() < start + 3 + end || name.compare(0, start, kRoomStart) != 0 ||
      name.compare(name.size() - end, end, kRoomEnd) != 0) {
    return false;
  }
  const std::string numbers = name.substr(start, name.size() - start - end);
  const std::size_t dash = numbers.find('-');
  return dash != std::string::npos && dash != 0 && dash + 1 != numbers.size() &&
         numbers.find_first_not_of("0123456789", 0) == dash &&
         numbers.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

// The room's mark of life, a file in it that its run holds.
const char kMarkName[] = "alive";

// A room whose run can be told neither alive nor dead (a room of another
// machine on a shared folder, or one seen through a mount that does not
// carry locks) is left alone until nothing has shown life in it for this
// long. A live run touches its mark at every job it starts (see ShowLife),
// so only one job running this long, or two machines' clocks this far
// apart, could make a live room look old: optipng's slowest settings on
// the largest images take hours, not a day.
constexpr std::int64_t kClearlyOldNs = std::int64_t{24} * 60 * 60 * 1000000000;

// A live run shows life at most this often, to keep the cost off each job.
constexpr std::int64_t kShowLifeEveryNs = std::int64_t{60} * 1000000000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ClearlyOld(std::int64_t modification_time) {
  return NowNs() - modification_time > kClearlyOldNs;
}

// Whether the run of room has ended: its mark is free and names a process
// of this machine that has ended, or nothing has shown life in the room for
// long. Only a room without a whole mark (its run died while making it, or
// a version before marks made it) is judged by the room's own directory
// lock, where the file system has one: a live room of another machine is
// not touched, not even by a lock of ours (on Windows a lock file in it).
bool RunHasEnded(const std::string& room) {
  const platform::MarkSeen mark =
      platform::LookAtMark(room + platform::PathSeparator() + kMarkName);
  switch (mark.state) {
    case platform::MarkSeen::State::kHeld:
    case platform::MarkSeen::State::kUnreadable:
      return false;
    case platform::MarkSeen::State::kFree:
      if (mark.recorded) return mark.process_ended_here || ClearlyOld(mark.modification_time);
      break;
    case platform::MarkSeen::State::kMissing:
      break;
  }
  {
    // Let go before the room is removed: Windows removes no file held open.
    const platform::DirectoryLock locked(room, false);
    if (locked.busy()) return false;
    if (locked.held()) return true;
  }
  platform::FileIdentity identity;
  bool exists = false;
  std::string ignored;
  return platform::LookAt(room, &identity, &exists, &ignored) && exists &&
         ClearlyOld(identity.modification_time);
}

// Removes the rooms of runs that died: only what has a room's very name,
// is a directory of this user's and no mount point, and whose run has
// ended. Anything else of a similar name is none of this program's.
// held is the directory, as given in directory, which names the rooms in
// messages.
void RemoveDeadRooms(const platform::HeldDirectory& held, const std::string& directory,
                     std::vector<std::string>* removed) {
  platform::DirectorySearch search(held.Reach(kRoomStart) + "*" + kRoomEnd);
  std::string name;
  while (search.Next(&name)) {
    const std::string room = held.Reach(name);
    const std::string shown = directory + name;
    if (!HasRoomNameForm(name) || !platform::IsOwnPlainDirectory(room)) continue;
    // Other runs judge rooms only under the directory's lock, which the
    // caller holds.
    if (!RunHasEnded(room)) continue;
    std::string error;
    if (platform::RemoveTree(room, &error)) {
      removed->push_back("removed " + shown + ", left by a run that did not end normally");
    } else {
      removed->push_back("cannot remove " + shown +
                         ", left by a run that did not end normally: " + error);
    }
  }
}

}  // namespace

const char kDirectoryReplaced[] =
    "its directory was renamed or replaced while the run went on; left as it is";

Workroom::Workroom(const std::string& directory, std::vector<std::string>* removed,
                   const platform::FileIdentity* listed)
    : directory_(directory) {
  // Held from now on: a rename of the directory, and a link put in its
  // place, cannot send a job to another directory's files.
  held_ = std::make_unique<platform::HeldDirectory>(directory);
  if (!held_->ok()) {
    error_ = "cannot open the directory: " + held_->error();
    return;
  }
  directory_identity_ = held_->identity();
  if (listed != nullptr && !directory_identity_.SameEntryAs(*listed)) {
    replaced_ = true;
    error_ = kDirectoryReplaced;
    return;
  }
  // Under the directory's lock, no other run can take this room for a dead
  // one between its making and its locking.
  const platform::DirectoryLock guard(held_->Reach(""), true);
  if (!guard.held()) {
    error_ = "cannot lock the directory: " + guard.error();
    return;
  }
  RemoveDeadRooms(*held_, directory, removed);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    serial_ = next_room++;
    const std::string room_name = kRoomStart + std::to_string(platform::ProcessNumber()) + "-" +
                                  std::to_string(serial_) + kRoomEnd;
    // Made and reached in the directory held; named to the user as given.
    const std::string room = held_->Reach(room_name);
    const std::string shown = directory + room_name;
    if (!platform::MakePrivateDirectory(room, &error_)) {
      bool exists = false;
      platform::FileIdentity ignored;
      std::string look_error;
      if (platform::LookAt(room, &ignored, &exists, &look_error) && exists) continue;
      error_ = "cannot make a working directory in it: " + error_;
      return;
    }
    // The directory's own lock keeps runs of earlier versions away; where
    // the file system locks no directories (NFS), the mark below does.
    alive_ = std::make_unique<platform::DirectoryLock>(room, false);
    if (alive_->busy()) {
      error_ = "cannot lock its working directory: another process holds it";
      alive_.reset();
      std::string ignored;
      platform::RemoveTree(room, &ignored);
      return;
    }
    // Reached through the lock from now on: whoever else may write in the
    // images' directory can rename the room's name, but cannot make a job
    // follow a link of theirs out of it.
    std::string pinned;
    if (!alive_->PinnedPath(&pinned, &error_)) {
      error_ = "cannot use its working directory " + shown + ": " + error_;
      alive_.reset();
      // Gone with the failure, unless what has its name now is not ours.
      std::string ignored;
      if (platform::IsOwnPlainDirectory(room)) platform::RemoveTree(room, &ignored);
      return;
    }
    mark_ = std::make_unique<platform::LiveMark>(pinned + platform::PathSeparator() + kMarkName);
    if (!mark_->ok()) {
      error_ = "cannot mark its working directory " + shown + " as in use: " + mark_->error();
      mark_.reset();
      alive_.reset();
      std::string ignored;
      if (platform::IsOwnPlainDirectory(room)) platform::RemoveTree(room, &ignored);
      return;
    }
    shown_life_ = NowNs();
    name_ = room;
    path_ = pinned + platform::PathSeparator();
    error_.clear();
    ok_ = true;
    return;
  }
  error_ = "cannot make a working directory in it: every name tried is taken";
}

bool Workroom::SameDirectory() const {
  platform::FileIdentity now;
  bool exists = false;
  std::string ignored;
  return platform::LookAt(directory_.empty() ? "." : directory_, &now, &exists, &ignored) &&
         exists && now.SameEntryAs(directory_identity_);
}

void Workroom::ShowLife() const {
  const std::int64_t now = NowNs();
  std::int64_t last = shown_life_.load();
  if (now - last < kShowLifeEveryNs || !shown_life_.compare_exchange_strong(last, now)) return;
  mark_->Touch();
}

Workroom::~Workroom() {
  if (!ok_) return;
  // Let go first: Windows removes no file that is held open.
  mark_.reset();
  std::string ignored;
  if (path_.substr(0, path_.size() - 1) == name_) {
    // Its lock goes first too; the mark, which names this live process,
    // keeps other runs away meanwhile.
    alive_.reset();
    platform::RemoveTree(name_, &ignored);
    return;
  }
  // Emptied through the lock; its name removed only while it is still the room.
  platform::FileIdentity room;
  platform::FileIdentity named;
  bool exists = false;
  platform::RemoveTree(path_ + ".", &ignored);
  if (!platform::LookAt(path_ + ".", &room, &exists, &ignored) || !exists) return;
  alive_.reset();
  if (platform::LookAt(name_, &named, &exists, &ignored) && exists && named.SameEntryAs(room)) {
    platform::RemoveTree(name_, &ignored);
  }
}

// A worker's place is made anew once it remembers this many names (one or
// two a job), so that they stay few.
constexpr std::size_t kNamesPerPlace = 1000;

bool JobPlace::Ready(const Workroom& room, const std::vector<std::string>& names,
                     std::string* error) {
  // A place in another room is left to that room, which removes whatever
  // it holds as it goes, and may be gone already: its path, reached through
  // a descriptor that the room held, could now lead into any directory that
  // took the descriptor's number.
  if (room.serial() != room_serial_) Forget();
  room_serial_ = room.serial();
  bool met = used_.size() >= kNamesPerPlace;
  for (const std::string& name : names)
    met = met || used_.count(platform::AsciiLowerCase(name)) != 0;
  if (met) Remove();
  if (path_.empty()) {
    const std::string place = room.path() + std::to_string(next_place++);
    if (!platform::MakePrivateDirectory(place, error)) return false;
    path_ = place + platform::PathSeparator();
  }
  for (const std::string& name : names) used_.insert(platform::AsciiLowerCase(name));
  return true;
}

void JobPlace::Clear(const std::vector<std::string>& names, bool ended_well) {
  if (path_.empty()) return;
  if (ended_well) {
    std::string ignored;
    for (const std::string& name : names) platform::RemoveFile(path_ + name, &ignored);
    platform::DirectorySearch search(path_ + "*");
    std::string name;
    bool empty = true;
    while (search.Next(&name)) {
      if (name != "." && name != "..") empty = false;
    }
    if (empty && search.error().empty()) return;
  }
  Remove();
}

void JobPlace::Remove() {
  if (path_.empty()) return;
  std::string ignored;
  platform::RemoveTree(path_.substr(0, path_.size() - 1), &ignored);
  Forget();
}

void JobPlace::Forget() {
  path_.clear();
  used_.clear();
}

bool IsRoomName(const std::string& name) {
  const std::size_t start = sizeof kRoomStart - 1, end = sizeof kRoomEnd - 1;
  return name.size() >= start + end && name.compare(0, start, kRoomStart) == 0 &&
         name.compare(name.size() - end, end, kRoomEnd) == 0;
}

std::string WorkName(const std::string& path) {
  const std::string stem_path = platform::WithoutExtension(path);
  std::string stem = platform::FileNamePart(path);
  std::string extension = path.substr(stem_path.size());
  // optipng adds a suffix of its own to the name it works on, which a name
  // near the file system's 255 bytes has no room for: a long stem keeps its
  // first and its last bytes, and the name stays within kLongestWorkName.
  constexpr std::size_t kLongestWorkName = 200;
  constexpr std::size_t kKeptHead = 100;
  if (extension.size() > kLongestWorkName - kKeptHead)
    extension.resize(kLongestWorkName - kKeptHead);
  if (stem.size() + extension.size() > kLongestWorkName) {
    const std::size_t tail = kLongestWorkName - kKeptHead - extension.size();
    stem = stem.substr(0, kKeptHead) + stem.substr(stem.size() - tail);
  }
  std::string name = stem + extension;
  for (char& c : name) {
    if (!IsNameCharacter(c)) c = '_';
  }
  if (!name.empty() && name[0] == '-') name[0] = '_';
  return name;
}

Workrooms::Workrooms(const std::map<std::string, unsigned>& jobs, ListedDirectories listed)
    : listed_(std::move(listed)) {
  const platform::LockGuard guard(lock_);
  for (const auto& [directory, count] : jobs) entries_[directory].left = count;
}

const Workroom* Workrooms::Enter(const std::string& directory) {
  const platform::LockGuard guard(lock_);
  Entry& entry = entries_[directory];
  if (entry.room == nullptr) {
    std::vector<std::string> removed;
    const auto found = listed_.find(directory);
    entry.room = std::make_unique<Workroom>(directory, &removed,
                                            found == listed_.end() ? nullptr : &found->second);
    for (const std::string& note : removed) WriteNoticeLine(ShownName(note));
  }
  return entry.room.get();
}

void Workrooms::Leave(const std::string& directory) {
  const platform::LockGuard guard(lock_);
  const auto found = entries_.find(directory);
  if (found == entries_.end() || found->second.left == 0) return;
  if (--found->second.left == 0) entries_.erase(found);
}

void SetCurrentWorkroom(const Workroom* room) { current_room = room; }
const Workroom* CurrentWorkroom() { return current_room; }

void SetCurrentWorkrooms(Workrooms* rooms) { current_rooms = rooms; }
Workrooms* CurrentWorkrooms() { return current_rooms; }
