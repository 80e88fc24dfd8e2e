// Files on POSIX: the directory search, measuring a file, and characters in
// the user's multi-byte encoding.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cwchar>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/retry.h"

namespace platform {

struct DirectorySearch::Impl {
  DIR* dir = nullptr;
  std::string name_pattern;
  std::string error;
};

DirectorySearch::DirectorySearch(const std::string& pattern) : impl_(new Impl) {
  const std::size_t slash = pattern.rfind('/');
  std::string directory;
  if (slash == std::string::npos) {
    directory = ".";
    impl_->name_pattern = pattern;
  } else {
    directory = pattern.substr(0, slash + 1);
    impl_->name_pattern = pattern.substr(slash + 1);
  }
  impl_->dir = opendir(directory.c_str());
  if (impl_->dir == nullptr) impl_->error = posix::ErrnoText(errno);
}

DirectorySearch::~DirectorySearch() {
  if (impl_->dir != nullptr) closedir(impl_->dir);
}

bool DirectorySearch::Next(std::string* name) {
  if (impl_->dir == nullptr) return false;
  for (;;) {
    // readdir leaves errno alone at the end of the directory.
    errno = 0;
    const dirent* entry = readdir(impl_->dir);
    if (entry == nullptr) {
      if (errno != 0) impl_->error = posix::ErrnoText(errno);
      closedir(impl_->dir);
      impl_->dir = nullptr;
      return false;
    }
    if (MatchesPattern(entry->d_name, impl_->name_pattern)) {
      *name = entry->d_name;
      return true;
    }
  }
}

const std::string& DirectorySearch::error() const { return impl_->error; }

namespace {

// Reads exactly size bytes at offset, or fails.
bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string* data,
            std::string* error) {
  data->assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, &(*data)[done], size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = posix::ErrnoText(errno);
      return false;
    }
    // Shorter than fstat said: the file shrank meanwhile.
    if (got == 0) {
      data->resize(done);
      return true;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

FileMeasure MeasureFile(const std::string& path) {
  FileMeasure measure;
  struct stat st {};
  // Refuse what is not a regular file before opening it: opening a device
  // can act on it, and a FIFO would wait for a writer.
  if (stat(path.c_str(), &st) != 0) {
    measure.error = posix::ErrnoText(errno);
    return measure;
  }
  if (!S_ISREG(st.st_mode)) {
    measure.error = posix::NotRegularText(st.st_mode);
    return measure;
  }

  // O_NONBLOCK: should the name have become a FIFO since, opening still
  // returns at once. While the process or the system is out of file
  // descriptors, other threads' files and tools soon give theirs back.
  int code = 0;
  const int opened = RetryWhileTransient(
      [&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        code = fd < 0 ? errno : 0;
        return fd;
      },
      [&](int fd) { return fd < 0 && (code == EINTR || code == EMFILE || code == ENFILE); }, false);
  if (opened < 0) {
    measure.error = posix::ErrnoText(code);
    return measure;
  }
  const posix::UniqueFd fd(opened);
  if (fstat(fd.get(), &st) != 0) {
    measure.error = posix::ErrnoText(errno);
    return measure;
  }
  if (!S_ISREG(st.st_mode)) {
    measure.error = posix::NotRegularText(st.st_mode);
    return measure;
  }
  measure.size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(measure.size, 8));
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(measure.size, 12));
  if (!ReadAt(fd.get(), 0, head, &measure.head, &measure.error) ||
      !ReadAt(fd.get(), measure.size - tail, tail, &measure.tail, &measure.error)) {
    return measure;
  }
  measure.ok = true;
  return measure;
}

bool RenameReplacing(const std::string& from, const std::string& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

bool RemoveFile(const std::string& path, std::string* error) {
  if (unlink(path.c_str()) == 0) return true;
  *error = posix::ErrnoText(errno);
  return false;
}

unsigned long ProcessNumber() { return static_cast<unsigned long>(getpid()); }

bool IsDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

char PathSeparator() { return '/'; }

std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::size_t CharacterLength(const char* text, std::size_t available) {
  std::mbstate_t state{};
  const std::size_t length = std::mbrlen(text, available, &state);
  // Not a valid character in this encoding: the byte stands on its own.
  return length == 0 || length > available ? 1 : length;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string ShownText(const std::string& text) { return text; }

}  // namespace platform
