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
#include <cstdlib>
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

std::string UserCacheDirectory(std::string* error) {
  // A relative $XDG_CACHE_HOME is invalid and must be ignored.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return JoinPath(home, ".cache");
  *error = "neither XDG_CACHE_HOME nor HOME is set";
  return "";
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + '/' + name;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = "it exists and is not a directory";
    return false;
  }
  // Each missing parent in turn, from the top; one made meanwhile by
  // another run is as good.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + posix::ErrnoText(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  if (stat(path.c_str(), &st) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "it exists and is not a directory";
    return false;
  }
  return true;
}

bool ReadFileContent(const std::string& path,
                     const std::function<void(const char* data, std::size_t size)>& sink,
                     std::string* error, bool* missing) {
  if (missing != nullptr) *missing = false;
  const posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (missing != nullptr) *missing = errno == ENOENT;
    *error = posix::ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = posix::NotRegularText(st.st_mode);
    return false;
  }
  char block[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = posix::ErrnoText(errno);
      return false;
    }
    if (got == 0) return true;
    sink(block, static_cast<std::size_t>(got));
  }
}

namespace {

// Writes all of data to fd, or fails with the reason.
bool WriteAll(int fd, const std::string& data, std::string* error) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      *error = posix::ErrnoText(errno);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool AppendToFile(const std::string& path, const std::string& data, std::string* error) {
  // O_NONBLOCK: a FIFO put in its place fails at once instead of waiting.
  const posix::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = posix::NotRegularText(st.st_mode);
    return false;
  }
  return WriteAll(fd.get(), data, error);
}

bool WriteNewFile(const std::string& path, const std::string& data, std::string* error) {
  const posix::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.valid()) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  if (!WriteAll(fd.get(), data, error)) return false;
  if (fsync(fd.get()) != 0) {
    *error = posix::ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace platform
