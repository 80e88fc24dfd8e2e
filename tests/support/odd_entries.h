// Directory entries that are not regular files, and a small disk, for
// tests of what the program does with them.
#ifndef SHRINKDIR_TESTS_SUPPORT_ODD_ENTRIES_H_
#define SHRINKDIR_TESTS_SUPPORT_ODD_ENTRIES_H_

#include <cstdint>
#include <functional>
#include <string>

// Makes an entry of the given kind at path: "fifo", "socket", "device" (a
// symbolic link to the null device), "directory", "dangling link" (a
// symbolic link to nothing), or "link to file" (a symbolic link to the
// regular file target). Returns "" when made, else why it cannot be made
// here.
std::string MakeEntry(const std::string& kind, const std::string& path,
                      const std::string& target = "");

// Makes a symbolic link at path to target (an absolute path, of an entry
// that exists) with the system's own ln: on POSIX an ordinary one; under
// Wine a Unix one, which Wine shows as what it names. Returns "" when made,
// else why it cannot be made here.
std::string MakeSystemLink(const std::string& path, const std::string& target);

// A file system of `bytes` bytes mounted on an empty directory for the life
// of the object, and unmounted (lazily, should something still use it) on
// destruction.
class SmallDisk {
 public:
  SmallDisk(const std::string& directory, unsigned long bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted; else why not (not root, no tmpfs, no permission).
  const std::string& why_not() const { return why_not_; }

  // Fills what is left of the disk with a new file at path, to its last
  // byte. Only once mounted.
  void Fill(const std::string& path) const;

 private:
  std::string directory_;
  std::string why_not_;
};

// Runs measure on a thread of its own while this process has no file
// descriptor left to open, and gives them back only once that thread has
// gone to sleep (as it does to wait for one). Returns "" and stores what
// measure returned, or why this cannot be done here.
std::string RunShortOfDescriptors(const std::function<bool()>& measure, bool* result);

// The access and modification times of the entry at path (a link itself),
// in nanoseconds since 1970, read with the system's own call; false when it
// cannot be read.
struct EntryTimes {
  std::int64_t access = 0;
  std::int64_t modification = 0;
  bool operator==(const EntryTimes& o) const {
    return access == o.access && modification == o.modification;
  }
};
bool ReadEntryTimes(const std::string& path, EntryTimes* times);

// Sets them, to the nanosecond where the file system keeps them so.
bool WriteEntryTimes(const std::string& path, const EntryTimes& times);

#endif  // SHRINKDIR_TESTS_SUPPORT_ODD_ENTRIES_H_
