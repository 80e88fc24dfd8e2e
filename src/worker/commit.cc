#include "worker/commit.h"

#include "image/image_size.h"
#include "image/pixel_check.h"
#include "worker/file_source.h"

namespace {

// The run's own jobs take the directory's lock one at a time, so that only
// another process can keep one waiting, and a stop ends that wait.
platform::Lock commit_lock;

// Whether path is still the file measured as identity and holds the bytes
// whose SHA-256 is copied: read again, whole.
bool StillHolds(const std::string& path, const platform::FileIdentity& identity,
                const Digest& copied) {
  const platform::OpenFile again(path);
  Digest now;
  std::string error;
  return again.ok() && again.identity() == identity && DigestOfFile(again, &now, &error) &&
         now == copied;
}

const char kChangedWhileOptimised[] = "it changed while it was being optimised; left as it is";

}  // namespace

std::string CheckOptimiserResult(const platform::OpenFile& original,
                                 const platform::OpenFile& result, const std::string& result_path,
                                 const platform::FileIdentity& copy, bool replace, Sha256* hash,
                                 std::uint64_t* size, bool* untouched) {
  *untouched = false;
  if (!result.ok()) {
    bool exists = true;
    platform::FileIdentity ignored;
    std::string error;
    platform::LookAt(result_path, &ignored, &exists, &error);
    return !exists && !replace ? "the optimiser made no PNG of it"
                               : "the optimiser left no readable file (" + result.error() + ")";
  }
  if (replace && result.identity() == copy) {
    *untouched = true;
    return "";
  }
  // Another name of the result may lie outside the room (a tool that linked
  // its result to some other file): its attributes, and then the image, would
  // be that file's.
  if (result.identity().links != 1) {
    return "the optimiser's result has " + std::to_string(result.identity().links) +
           " names, not only its own; left as it is";
  }
  FileSource result_bytes(result, hash);
  PixelCheck check;
  if (replace) {
    FileSource original_bytes(original);
    check = ComparePngPixels(original_bytes, result_bytes);
  } else {
    // The BMP stays as it is, so its PNG need only be whole and of its size.
    ImageSize bmp;
    if (!BmpImageSize(HeadOfFile(original, kBmpHeadSize), &bmp)) {
      return "its size cannot be read from its BMP header, so its PNG cannot be checked";
    }
    check = CheckPngDecodes(result_bytes, bmp.width, bmp.height);
  }
  if (!check.same()) return PixelCheckReason(check);
  *size = result_bytes.consumed();
  if (*size != result.identity().size) return "the optimiser's result changed while it was checked";
  return "";
}

CommitOutcome Commit(const std::string& path, const Workroom& room, platform::OpenFile& original,
                     const platform::FileIdentity& copy, const Digest& copied,
                     const std::string& result_path, const std::string& target, bool replace,
                     bool want_digest) {
  CommitOutcome outcome;
  platform::OpenFile result(result_path);
  std::optional<Sha256> hash;
  if (want_digest) hash.emplace();
  std::uint64_t size = 0;
  bool untouched = false;
  outcome.failure = CheckOptimiserResult(original, result, result_path, copy, replace,
                                         hash ? &*hash : nullptr, &size, &untouched);
  // The result is checked against the original as it is now: one that
  // another program changed meanwhile fails for that, whatever the check
  // made of it.
  if (!outcome.failure.empty() && !StillHolds(path, original.identity(), copied)) {
    outcome.failure = kChangedWhileOptimised;
  }
  // optipng leaves a file it cannot improve alone: nothing to write.
  if (untouched || !outcome.failure.empty()) return outcome;
  std::string error;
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
    if (!room.SameDirectory()) {
      outcome.failure = kDirectoryReplaced;
      return outcome;
    }
    platform::FileIdentity now;
    bool exists = false;
    if (!platform::LookAt(path, &now, &exists, &error)) {
      outcome.failure = "cannot look at it again: " + error;
      return outcome;
    }
    if (!exists || now != original.identity() || !StillHolds(path, original.identity(), copied)) {
      outcome.failure = kChangedWhileOptimised;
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
  outcome.size = size;
  if (hash) outcome.digest = hash->Finish();
  // Outside the lock: another job's rename need not wait for this one's
  // trip to the disk.
  if (!platform::SyncDirectory(directory, &error)) {
    outcome.failure = "cannot write its directory to disk: " + error;
  }
  return outcome;
}
