// Files on POSIX: the directory search, measuring a file, and characters in
// the user's multi-byte encoding.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <system_error>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

struct DirectorySearch::Impl {
  DIR* dir = nullptr;
  std::string name_pattern;
  std::string error;
  std::string unusable_reason;  // always empty: names are bytes, used as they come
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
  if (impl_->dir == nullptr) impl_->error = std::error_code(errno, std::generic_category()).message();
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
      if (errno != 0) impl_->error = std::error_code(errno, std::generic_category()).message();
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

const std::string& DirectorySearch::unusable_reason() const { return impl_->unusable_reason; }

bool MeasureFile(const std::string& path, std::uint64_t* size) {
  const posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  // A directory opens for reading here, yet has no size to report.
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::size_t CharacterLength(const char* text, std::size_t available) {
  std::mbstate_t state{};
  const std::size_t length = std::mbrlen(text, available, &state);
  // Not a valid character in this encoding: the byte stands on its own.
  return length == 0 || length > available ? 1 : length;
}

std::string OutputKey(const std::string& path) {
  // The optimiser writes the stem as given plus ".png", so on a file system
  // that tells case apart only equal stems collide (x.bmp and x.BMP). ASCII
  // folding serialises a few more, and covers the common case of one that
  // does not tell case apart (vfat, a case-folding ext4 directory).
  std::string key = WithoutExtension(path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}
}  // namespace platform
