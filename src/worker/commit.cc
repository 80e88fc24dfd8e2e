#include "worker/commit.h"

#include <array>
#include <utility>

namespace {

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The run's own jobs take the directory's lock one at a time, so that only
// another process can keep one waiting, and a stop ends that wait.
platform::Lock commit_lock;

std::uint32_t BigEndian32(const std::string& data, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// The CRC-32 of PNG chunks (ISO 3309), over a chunk's type and data.
std::uint32_t Crc32(const std::string& data, std::size_t at, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = at; i < at + size; ++i) {
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::string PngFault(const std::string& data) {
  if (data.compare(0, 8, kPngSignature, 8) != 0) return "it has no PNG signature";
  std::size_t at = 8;
  for (unsigned index = 1;; ++index) {
    const std::string which = "chunk " + std::to_string(index);
    if (data.size() - at < 12) return which + " is cut short";
    const std::uint32_t length = BigEndian32(data, at);
    const std::string type = data.substr(at + 4, 4);
    if (length > data.size() - at - 12) return which + " (" + type + ") is cut short";
    if (Crc32(data, at + 4, 4 + length) != BigEndian32(data, at + 8 + length)) {
      return which + " (" + type + ") fails its CRC";
    }
    if (index == 1 && type != "IHDR") return "its first chunk is not IHDR";
    at += 12 + length;
    if (type == "IEND") {
      if (at != data.size()) return "it goes on after IEND";
      return "";
    }
  }
}

CommitOutcome Commit(const std::string& path, platform::OpenFile& original,
                     const platform::FileIdentity& copy, const std::string& result_path,
                     const std::string& target, bool replace) {
  CommitOutcome outcome;
  platform::OpenFile result(result_path);
  if (!result.ok()) {
    bool exists = true;
    platform::FileIdentity ignored;
    std::string error;
    platform::LookAt(result_path, &ignored, &exists, &error);
    outcome.failure = !exists && !replace ? "the optimiser made no PNG of it"
                                          : "the optimiser left no readable file (" + result.error() + ")";
    return outcome;
  }
  // optipng leaves a file it cannot improve alone: nothing to write.
  if (replace && result.identity() == copy) return outcome;

  std::string data;
  std::string error;
  if (!result.ReadAll(&data, &error)) {
    outcome.failure = "the optimiser's result: " + error;
    return outcome;
  }
  const std::string fault = PngFault(data);
  if (!fault.empty()) {
    outcome.failure = "the optimiser's result is not a complete PNG: " + fault;
    return outcome;
  }
  if (!result.TakeAttributesOf(original, &error)) {
    outcome.failure = "the optimiser's result: " + error;
    return outcome;
  }
  if (!result.Sync(&error)) {
    outcome.failure = "cannot write the optimiser's result to disk: " + error;
    return outcome;
  }
  result.Close();
  original.Close();

  const std::string directory = platform::DirectoryPart(path);
  {
    // Other runs over this directory check and rename under the same lock.
    const platform::LockGuard one_at_a_time(commit_lock);
    const platform::DirectoryLock lock(directory, true);
    if (!lock.held()) {
      outcome.failure = "cannot lock its directory: " + lock.error();
      return outcome;
    }
    platform::FileIdentity now;
    bool exists = false;
    if (!platform::LookAt(path, &now, &exists, &error)) {
      outcome.failure = "cannot look at it again: " + error;
      return outcome;
    }
    if (!exists || now != original.identity()) {
      outcome.failure = "it changed while it was being optimised; left as it is";
      return outcome;
    }
    if (replace) {
      if (!platform::RenameReplacing(result_path, target, &error)) {
        outcome.failure = "cannot put the optimised file in its place: " + error;
        return outcome;
      }
    } else {
      bool taken = false;
      if (!platform::RenameNotReplacing(result_path, target, &error, &taken)) {
        outcome.failure = taken ? "a file named " + platform::FileNamePart(target) +
                                      ".png already exists; its PNG is not written"
                                : "cannot put its PNG in place: " + error;
        return outcome;
      }
    }
  }
  outcome.committed = true;
  outcome.size = data.size();
  outcome.content = std::move(data);
  // Outside the lock: another job's rename need not wait for this one's
  // trip to the disk.
  if (!platform::SyncDirectory(directory, &error)) {
    outcome.failure = "cannot write its directory to disk: " + error;
  }
  return outcome;
}
