// Working copies on POSIX: opening an image without following a link,
// cloning or copying it, giving a new file the original's attributes,
// renames that replace or never replace, private directories and locks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/retry.h"

namespace platform {

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.change_time =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  identity.access_time =
      static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  identity.modification_time =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity.directory = S_ISDIR(st.st_mode);
  identity.links = static_cast<std::uint64_t>(st.st_nlink);
  return identity;
}

// open() retried while the process or the system is out of descriptors:
// other threads' files and tools soon give theirs back.
int OpenRetrying(const char* path, int flags, mode_t mode, int* code) {
  return RetryWhileTransient(
      [&] {
        const int fd = open(path, flags | O_CLOEXEC, mode);
        *code = fd < 0 ? errno : 0;
        return fd;
      },
      [&](int fd) { return fd < 0 && (*code == EINTR || *code == EMFILE || *code == ENFILE); },
      false);
}

std::string Failed(const char* what, int code) {
  return std::string(what) + ": " + posix::ErrnoText(code);
}

// Copies size bytes at offset from from to the same place in to.
bool CopyRange(int from, int to, off_t offset, off_t size, std::string* error) {
  bool by_hand = false;
  std::vector<char> buffer;
  while (size > 0) {
    ssize_t done;
    if (!by_hand) {
      off_t in = offset;
      off_t out = offset;
      done = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size), 0);
      // Not between these file systems, or not on this kernel: copy by hand.
      if (done < 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        by_hand = true;
        buffer.resize(1 << 16);
        continue;
      }
    } else {
      done = pread(from, buffer.data(),
                   std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(size)), offset);
      if (done > 0) {
        for (ssize_t wrote = 0; wrote < done;) {
          const ssize_t now = pwrite(to, buffer.data() + wrote,
                                     static_cast<std::size_t>(done - wrote), offset + wrote);
          if (now < 0 && errno == EINTR) continue;
          if (now < 0) {
            *error = posix::ErrnoText(errno);
            return false;
          }
          wrote += now;
        }
      }
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      *error = posix::ErrnoText(errno);
      return false;
    }
    if (done == 0) {
      *error = "it grew shorter while it was copied";
      return false;
    }
    offset += done;
    size -= done;
  }
  return true;
}

// Copies the first size bytes of from to the empty to: a clone where the
// file system can share blocks (btrfs, xfs), else its data ranges, so that
// the holes of a sparse file stay holes.
bool CopyBytes(int from, int to, off_t size, std::string* error) {
  if (ioctl(to, FICLONE, from) == 0) return true;
  for (off_t at = 0; at < size;) {
    off_t data = lseek(from, at, SEEK_DATA);
    off_t hole = data < 0 ? -1 : lseek(from, data, SEEK_HOLE);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0 || hole < 0) {
      // No holes known here: all of it is data.
      data = at;
      hole = size;
    }
    hole = std::min(hole, size);
    if (data >= size) break;
    if (!CopyRange(from, to, data, hole - data, error)) return false;
    at = hole;
  }
  if (ftruncate(to, size) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  return true;
}

// The names of a file's extended attributes, or false with the reason.
bool AttributeNames(int fd, std::vector<std::string>* names, std::string* error) {
  names->clear();
  for (;;) {
    const ssize_t needed = flistxattr(fd, nullptr, 0);
    if (needed < 0 && (errno == ENOTSUP)) return true;  // a file system without them
    if (needed < 0) {
      *error = Failed("cannot list its extended attributes", errno);
      return false;
    }
    std::vector<char> list(static_cast<std::size_t>(needed) + 1);
    const ssize_t got = flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) {
      *error = Failed("cannot list its extended attributes", errno);
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const std::string name(&list[static_cast<std::size_t>(at)]);
      names->push_back(name);
      at += static_cast<ssize_t>(name.size()) + 1;
    }
    return true;
  }
}

bool AttributeValue(int fd, const std::string& name, std::string* value, std::string* error) {
  for (;;) {
    const ssize_t needed = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (needed < 0) {
      *error = Failed(("cannot read its extended attribute " + name).c_str(), errno);
      return false;
    }
    value->assign(static_cast<std::size_t>(needed) + 1, '\0');
    const ssize_t got = fgetxattr(fd, name.c_str(), &(*value)[0], value->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) {
      *error = Failed(("cannot read its extended attribute " + name).c_str(), errno);
      return false;
    }
    value->resize(static_cast<std::size_t>(got));
    return true;
  }
}

bool OpenDirectory(const std::string& directory, posix::UniqueFd* fd, std::string* error) {
  int code = 0;
  const int opened = OpenRetrying(directory.empty() ? "." : directory.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOCTTY, 0, &code);
  if (opened < 0) {
    *error = posix::ErrnoText(code);
    return false;
  }
  fd->reset(opened);
  return true;
}

// The names in the directory open as fd, "." and ".." left out.
bool ListNames(int fd, std::vector<std::string>* names, std::string* error) {
  // Not inheritable, like every descriptor here: a tool that another worker
  // starts meanwhile must not hold the room open.
  const int listing_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  DIR* dir = fdopendir(listing_fd);
  if (dir == nullptr) {
    *error = posix::ErrnoText(errno);
    close(listing_fd);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    *error = posix::ErrnoText(read_error);
    return false;
  }
  return true;
}

// Empties the directory open as fd, at any depth, never leaving it through
// a link: a tool may leave a tree as deep as it likes. The walk keeps its
// own stack, one open directory per level, and no call stack.
bool EmptyDirectory(int fd, std::string* error) {
  struct Level {
    int fd;                          // owned, but for the first level's
    std::string name;                // in the level above
    std::vector<std::string> names;  // entries still to remove
  };
  std::vector<Level> levels;
  const auto close_all = [&levels] {
    for (std::size_t i = 1; i < levels.size(); ++i) close(levels[i].fd);
  };
  levels.push_back({fd, "", {}});
  if (!ListNames(fd, &levels.back().names, error)) return false;
  while (!levels.empty()) {
    if (levels.back().names.empty()) {
      // Empty now: it goes from the level above (the first stays).
      const Level done = levels.back();
      levels.pop_back();
      if (levels.empty()) break;
      close(done.fd);
      if (unlinkat(levels.back().fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *error = done.name + ": " + posix::ErrnoText(errno);
        close_all();
        return false;
      }
      continue;
    }
    const std::string name = levels.back().names.back();
    levels.back().names.pop_back();
    const int at = levels.back().fd;
    if (unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      *error = name + ": " + posix::ErrnoText(errno);
      close_all();
      return false;
    }
    const int inner = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
      *error = name + ": " + posix::ErrnoText(errno);
      close_all();
      return false;
    }
    levels.push_back({inner, name, {}});
    if (!ListNames(inner, &levels.back().names, error)) {
      close_all();
      return false;
    }
  }
  return true;
}

}  // namespace

struct OpenFile::Impl {
  posix::UniqueFd fd;
  bool link = false;
  std::string error;
  FileIdentity identity;
};

OpenFile::OpenFile(const std::string& path) : impl_(new Impl) {
  struct stat st {};
  // Refuse what is not a regular file before opening it: opening a device
  // can act on it, and a FIFO would wait for a writer.
  if (lstat(path.c_str(), &st) != 0) {
    impl_->error = posix::ErrnoText(errno);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    impl_->link = true;
    impl_->error = "a symbolic link";
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    impl_->error = posix::NotRegularText(st.st_mode);
    return;
  }
  // O_NONBLOCK and O_NOFOLLOW: should the name have become a FIFO or a link
  // since, opening still returns at once, and never leaves the directory.
  int code = 0;
  // O_NOATIME: reading the image for its copy is no use of it, so its
  // access time stays (a dry run leaves it as it was). Only the file's
  // owner (or root) may ask it.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int opened = OpenRetrying(path.c_str(), flags | O_NOATIME, 0, &code);
  if (opened < 0 && code == EPERM) opened = OpenRetrying(path.c_str(), flags, 0, &code);
  if (opened < 0) {
    impl_->link = code == ELOOP;
    impl_->error = impl_->link ? "a symbolic link" : posix::ErrnoText(code);
    return;
  }
  posix::UniqueFd fd(opened);
  if (fstat(fd.get(), &st) != 0) {
    impl_->error = posix::ErrnoText(errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    impl_->error = posix::NotRegularText(st.st_mode);
    return;
  }
  impl_->identity = IdentityOf(st);
  impl_->fd.reset(fd.release());
}

OpenFile::~OpenFile() = default;

bool OpenFile::ok() const { return impl_->fd.valid(); }
bool OpenFile::link() const { return impl_->link; }
const std::string& OpenFile::error() const { return impl_->error; }
const FileIdentity& OpenFile::identity() const { return impl_->identity; }

bool OpenFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
                      std::string* error) const {
  for (;;) {
    const ssize_t read = pread(impl_->fd.get(), buffer, size, static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      *error = Failed("cannot read it", errno);
      return false;
    }
    *got = static_cast<std::size_t>(read);
    return true;
  }
}

bool OpenFile::CopyTo(const std::string& to, std::string* error) const {
  int code = 0;
  const int opened =
      OpenRetrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600, &code);
  if (opened < 0) {
    *error = posix::ErrnoText(code);
    return false;
  }
  const posix::UniqueFd out(opened);
  bool ok = CopyBytes(impl_->fd.get(), out.get(), static_cast<off_t>(impl_->identity.size), error);
  struct stat now {};
  if (ok && (fstat(impl_->fd.get(), &now) != 0 ||
             static_cast<std::uint64_t>(now.st_size) != impl_->identity.size)) {
    *error = "its size changed while it was copied";
    ok = false;
  }
  if (!ok) unlink(to.c_str());
  return ok;
}

bool OpenFile::TakeAttributesOf(const OpenFile& original, std::string* error) const {
  const int fd = impl_->fd.get();
  struct stat st {};
  if (fstat(original.impl_->fd.get(), &st) != 0) {
    *error = Failed("cannot read the original's attributes", errno);
    return false;
  }
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  struct stat mine {};
  if (fstat(fd, &mine) != 0) {
    *error = Failed("cannot read the new file's attributes", errno);
    return false;
  }
  if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
      fchown(fd, st.st_uid, st.st_gid) != 0) {
    *error = Failed("cannot give it the original's owner and group", errno);
    return false;
  }
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!AttributeNames(original.impl_->fd.get(), &wanted, error) ||
      !AttributeNames(fd, &present, error)) {
    return false;
  }
  // What the new file inherited (a default ACL of the room) and the original lacks.
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
        fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      *error = Failed(("cannot remove the extended attribute " + name).c_str(), errno);
      return false;
    }
  }
  for (const std::string& name : wanted) {
    std::string value;
    if (!AttributeValue(original.impl_->fd.get(), name, &value, error)) return false;
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      *error = Failed(("cannot give it the extended attribute " + name).c_str(), errno);
      return false;
    }
  }
  // Last: an ACL just set has moved the group bits.
  if (fchmod(fd, st.st_mode & 07777) != 0) {
    *error = Failed("cannot give it the original's permissions", errno);
    return false;
  }
  return true;
}

void OpenFile::StartSync() const {
  // Only a hint: a failure shows again in the fsync that follows.
  sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool OpenFile::Sync(std::string* error) const {
  if (fsync(impl_->fd.get()) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

void OpenFile::Close() { impl_->fd.reset(-1); }

bool LookAt(const std::string& path, FileIdentity* identity, bool* exists, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    *exists = true;
    *identity = IdentityOf(st);
    return true;
  }
  *exists = false;
  if (errno == ENOENT) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool SetFileTimes(const std::string& path, const FileIdentity& times, std::string* error) {
  const struct timespec both[2] = {{static_cast<time_t>(times.access_time / 1000000000),
                                    static_cast<long>(times.access_time % 1000000000)},
                                   {static_cast<time_t>(times.modification_time / 1000000000),
                                    static_cast<long>(times.modification_time % 1000000000)}};
  if (utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool RenameNotReplacing(const std::string& from, const std::string& to, std::string* error,
                        bool* taken) {
  *taken = false;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    *taken = true;
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  // A file system without that rename (older NFS, some FUSE ones).
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) {
    *taken = true;
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  // Without hard links either (vfat, exfat): the caller's directory lock
  // keeps other runs from making the name between this look and the rename.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) {
    *taken = true;
    *error = posix::ErrnoText(EEXIST);
    return false;
  }
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool MakePrivateDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool IsOwnPlainDirectory(const std::string& path) {
  // The mount's own number where the kernel tells it: a bind mount of a
  // directory of the same file system has its device.
  struct statx entry {};
  struct statx holder {};
  const std::string directory = DirectoryPart(path);
  constexpr unsigned kWanted = STATX_TYPE | STATX_UID | STATX_MNT_ID;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &entry) != 0 ||
      statx(AT_FDCWD, directory.empty() ? "." : directory.c_str(), 0, kWanted, &holder) != 0 ||
      !S_ISDIR(entry.stx_mode) || entry.stx_uid != geteuid() ||
      entry.stx_dev_major != holder.stx_dev_major || entry.stx_dev_minor != holder.stx_dev_minor) {
    return false;
  }
  return (entry.stx_mask & holder.stx_mask & STATX_MNT_ID) == 0 ||
         entry.stx_mnt_id == holder.stx_mnt_id;
}

bool RemoveTree(const std::string& path, std::string* error) {
  const int opened = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ENOENT) return true;
    *error = posix::ErrnoText(errno);
    return false;
  }
  {
    const posix::UniqueFd fd(opened);
    if (!EmptyDirectory(fd.get(), error)) return false;
  }
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool SyncDirectory(const std::string& directory, std::string* error) {
  posix::UniqueFd fd;
  if (!OpenDirectory(directory, &fd, error)) return false;
  if (fsync(fd.get()) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

struct HeldDirectory::Impl {
  posix::UniqueFd fd;
  FileIdentity identity;
  std::string prefix;
  std::string error;
};

HeldDirectory::HeldDirectory(const std::string& directory) : impl_(new Impl) {
  struct stat held {};
  if (!OpenDirectory(directory, &impl_->fd, &impl_->error)) return;
  if (fstat(impl_->fd.get(), &held) != 0) {
    impl_->error = posix::ErrnoText(errno);
    impl_->fd.reset(-1);
    return;
  }
  impl_->identity = IdentityOf(held);
  // The descriptor's name in /proc reaches the directory whatever happens to
  // its own name. Without /proc, only the name is left.
  const std::string pinned = "/proc/self/fd/" + std::to_string(impl_->fd.get());
  struct stat seen {};
  const bool reached =
      stat(pinned.c_str(), &seen) == 0 && seen.st_dev == held.st_dev && seen.st_ino == held.st_ino;
  impl_->prefix = reached ? pinned + "/" : directory;
}

HeldDirectory::~HeldDirectory() = default;

bool HeldDirectory::ok() const { return impl_->fd.valid(); }
const std::string& HeldDirectory::error() const { return impl_->error; }
const FileIdentity& HeldDirectory::identity() const { return impl_->identity; }
std::string HeldDirectory::Reach(const std::string& name) const { return impl_->prefix + name; }

// Where a directory cannot be locked itself (NFS grants flock only on a
// descriptor open for writing, which a directory never is), a file of this
// name in it stands for it, present only while it is held.
const char kLockFileName[] = ".shrinkdir.lock";

struct DirectoryLock::Impl {
  std::string directory;
  posix::UniqueFd fd;
  posix::UniqueFd file;  // the lock file, where the directory itself is not locked
  bool held = false;
  bool busy = false;
  std::string error;

  // One try at the lock through kLockFileName: 0 once held, else the errno
  // value. A file removed or replaced by its last holder between its
  // opening and its locking does not count, and the try is repeated.
  int TryLockFile() {
    for (;;) {
      int code = 0;
      const int opened = RetryWhileTransient(
          [&] {
            const int got =
                openat(fd.get(), kLockFileName,
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
            code = got < 0 ? errno : 0;
            return got;
          },
          [&](int got) { return got < 0 && (code == EINTR || code == EMFILE || code == ENFILE); },
          false);
      if (opened < 0) return code;
      posix::UniqueFd candidate(opened);
      struct stat held_file {};
      if (fstat(candidate.get(), &held_file) != 0) return errno;
      if (!S_ISREG(held_file.st_mode)) return EBADF;
      // Any run in the directory, whoever its user, must be able to take it.
      if (held_file.st_uid == geteuid()) fchmod(candidate.get(), 0666);
      if (flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) {
        const int failed = errno;
        // Where no lock is offered at all, nobody can hold the file either:
        // it would only be left behind.
        if (posix::LocksNotOffered(failed)) unlinkat(fd.get(), kLockFileName, 0);
        return failed;
      }
      struct stat named {};
      if (fstatat(fd.get(), kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == held_file.st_dev && named.st_ino == held_file.st_ino) {
        file.reset(candidate.release());
        return 0;
      }
    }
  }
};

DirectoryLock::DirectoryLock(const std::string& directory, bool wait) : impl_(new Impl) {
  impl_->directory = directory;
  if (!OpenDirectory(directory, &impl_->fd, &impl_->error)) return;
  // flock, not fcntl locks: those of one process never block each other.
  // Waited for by asking again, so that a stop signal (the call is restarted
  // after its handler) ends the wait, whoever holds the lock and for how long.
  bool through_file = false;
  int code;
  for (;;) {
    code = 0;
    if (!through_file && flock(impl_->fd.get(), LOCK_EX | LOCK_NB) != 0) code = errno;
    if (!through_file && posix::LocksNotOffered(code)) through_file = true;
    if (through_file) code = impl_->TryLockFile();
    if (code == 0 || (code != EWOULDBLOCK && code != EINTR) || !wait) break;
    if (StopRequested()) {
      impl_->error = "stopped while another process held it";
      return;
    }
    SleepMilliseconds(10);
  }
  if (code == 0) {
    impl_->held = true;
  } else if (code == EWOULDBLOCK) {
    impl_->busy = true;
  } else {
    impl_->error = posix::LockFailureText(code);
  }
}

// Closing the descriptor lets the lock go. A lock file goes first, while it
// is still held: a run that opened it meanwhile finds it gone once it gets
// the lock, and makes a new one.
DirectoryLock::~DirectoryLock() {
  if (impl_->file.valid()) unlinkat(impl_->fd.get(), kLockFileName, 0);
}

bool DirectoryLock::held() const { return impl_->held; }
bool DirectoryLock::busy() const { return impl_->busy; }
const std::string& DirectoryLock::error() const { return impl_->error; }

bool DirectoryLock::PinnedPath(std::string* path, std::string* error) const {
  struct stat held {};
  struct stat named {};
  if (fstat(impl_->fd.get(), &held) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  // The name, not followed, must still be the directory opened (not a link
  // that was put there before it was opened), and ours alone.
  const char* const replaced = "it was replaced by something that is not this run's own directory";
  if (lstat(impl_->directory.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    *error = replaced;
    return false;
  }
  if (held.st_uid != geteuid() || (held.st_mode & 077) != 0) {
    // A file system that keeps no modes (exFAT, FAT, NTFS through ntfs-3g)
    // shows every entry with one owner and mode, whatever is asked: a chmod
    // that does not stick tells it. No directory can be private there, and
    // the room is known by what only this run has: the directory it holds
    // open, checked above, and its lock. Elsewhere a directory of another
    // owner refuses the chmod, or keeps its owner.
    struct stat again {};
    if (fchmod(impl_->fd.get(), 0700) != 0 || fstat(impl_->fd.get(), &again) != 0) {
      *error = replaced;
      return false;
    }
    if ((again.st_mode & 0777) == 0700 && again.st_uid != geteuid()) {
      // Another user's (the superuser may change any mode): it keeps its own.
      fchmod(impl_->fd.get(), held.st_mode & 07777);
      *error = replaced;
      return false;
    }
  }
  // The descriptor's name in /proc reaches it whatever happens to its own
  // name. Without /proc, only the name is left.
  const std::string pinned = "/proc/self/fd/" + std::to_string(impl_->fd.get());
  struct stat seen {};
  const bool reached =
      stat(pinned.c_str(), &seen) == 0 && seen.st_dev == held.st_dev && seen.st_ino == held.st_ino;
  *path = reached ? pinned : impl_->directory;
  return true;
}

}  // namespace platform
