#include "worker/commit.h"

#include <algorithm>
#include <utility>

#include "image/image_size.h"
#include "image/pixel_check.h"
#include "worker/file_source.h"

namespace {

// The run's own commits take the directory's lock one at a time, so that
// only another process can keep one waiting, and a stop ends that wait.
platform::Lock commit_lock;

const char kChangedWhileOptimised[] = "it changed while it was being optimised; left as it is";

// Why path is not, or cannot be told to be, still the file measured as
// identity holding the bytes whose SHA-256 is copied (read again, whole):
// kChangedWhileOptimised, or why it cannot be read; "" when it is.
std::string WhyNotUnchanged(const std::string& path, const platform::FileIdentity& identity,
                            const Digest& copied) {
  const platform::OpenFile again(path);
  if (!again.ok()) {
    platform::FileIdentity ignored;
    bool exists = true;
    std::string error;
    if (again.link() || (platform::LookAt(path, &ignored, &exists, &error) && !exists)) {
      return kChangedWhileOptimised;
    }
    return "cannot read it again: " + again.error();
  }
  if (again.identity() != identity) return kChangedWhileOptimised;
  Digest now;
  std::string error;
  if (!DigestOfFile(again, &now, &error)) return "cannot read it again: " + error;
  return now == copied ? "" : kChangedWhileOptimised;
}

const char kResultChangedAfterCheck[] =
    "the optimiser's result changed after it was checked; left as it is";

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

std::string PrepareCommit(const std::string& path, const Workroom& room,
                          platform::OpenFile& original, const platform::FileIdentity& copy,
                          const Digest& copied, const std::string& result_path,
                          const std::string& target, bool replace, bool want_digest,
                          ReadyResult* ready) {
  platform::OpenFile result(result_path);
  std::optional<Sha256> hash;
  if (want_digest) hash.emplace();
  std::uint64_t size = 0;
  bool untouched = false;
  std::string failure = CheckOptimiserResult(original, result, result_path, copy, replace,
                                             hash ? &*hash : nullptr, &size, &untouched);
  // The result is checked against the original as it is now: one that
  // another program changed meanwhile fails for that, whatever the check
  // made of it.
  if (!failure.empty() &&
      WhyNotUnchanged(path, original.identity(), copied) == kChangedWhileOptimised) {
    failure = kChangedWhileOptimised;
  }
  // optipng leaves a file it cannot improve alone: nothing to write.
  if (untouched || !failure.empty()) return failure;
  std::string error;
  if (!result.TakeAttributesOf(original, &error)) return "the optimiser's result: " + error;
  // As it is now, with the attributes: the commit opens it again, and must
  // find this very file.
  result.Close();
  const platform::OpenFile taken(result_path);
  if (!taken.ok()) return "the optimiser's result cannot be opened again: " + taken.error();
  if (!taken.identity().SameEntryAs(result.identity()) || taken.identity().size != size) {
    return kResultChangedAfterCheck;
  }
  original.Close();
  ready->path = path;
  ready->result_path = result_path;
  ready->target = target;
  ready->replace = replace;
  ready->room = &room;
  ready->original = original.identity();
  ready->copied = copied;
  ready->result = taken.identity();
  ready->size = size;
  if (hash) ready->digest = hash->Finish();
  return "";
}

namespace {

// Why result, opened again at ready's result path, is not the result that
// was checked; "" when it is.
std::string WhyNotTheResultChecked(const platform::OpenFile& result, const ReadyResult& ready) {
  if (!result.ok()) return "the optimiser's result cannot be opened again: " + result.error();
  // Something left running by the tool wrote to it after its check.
  if (result.identity() != ready.result) return kResultChangedAfterCheck;
  return "";
}

// Under the directory's lock: puts ready in place, provided its directory
// and its original are still what they were.
void PutInPlace(const ReadyResult& ready, CommitOutcome* outcome) {
  if (!ready.room->SameDirectory()) {
    outcome->failure = kDirectoryReplaced;
    return;
  }
  platform::FileIdentity now;
  bool exists = false;
  std::string error;
  if (!platform::LookAt(ready.path, &now, &exists, &error)) {
    outcome->failure = "cannot look at it again: " + error;
    return;
  }
  if (!exists || now != ready.original) {
    outcome->failure = kChangedWhileOptimised;
    return;
  }
  outcome->failure = WhyNotUnchanged(ready.path, ready.original, ready.copied);
  if (!outcome->failure.empty()) return;
  if (ready.replace) {
    if (!platform::RenameReplacing(ready.result_path, ready.target, &error)) {
      outcome->failure = "cannot put the optimised file in its place: " + error;
      return;
    }
  } else {
    bool taken = false;
    if (!platform::RenameNotReplacing(ready.result_path, ready.target, &error, &taken)) {
      outcome->failure = taken ? "a file named " + platform::FileNamePart(ready.target) +
                                     ".png already exists; its PNG is not written"
                               : "cannot put its PNG in place: " + error;
      return;
    }
  }
  outcome->committed = true;
  outcome->size = ready.size;
  outcome->digest = ready.digest;
}

}  // namespace

std::vector<CommitOutcome> CommitTogether(const std::vector<ReadyResult*>& batch) {
  std::vector<CommitOutcome> outcomes(batch.size());
  // Every result's data on its way first, so that the file system can
  // commit the batch in one go rather than one trip to the disk each. One
  // file open at a time: results wait for their batch holding none.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const platform::OpenFile result(batch[i]->result_path);
    outcomes[i].failure = WhyNotTheResultChecked(result, *batch[i]);
    if (outcomes[i].failure.empty()) result.StartSync();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].failure.empty()) continue;
    const platform::OpenFile result(batch[i]->result_path);
    outcomes[i].failure = WhyNotTheResultChecked(result, *batch[i]);
    std::string error;
    if (outcomes[i].failure.empty() && !result.Sync(&error)) {
      outcomes[i].failure = "cannot write the optimiser's result to disk: " + error;
    }
  }
  // The results on the disk, by directory, in the order each first comes.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> directories;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].failure.empty()) continue;
    const std::string directory = platform::DirectoryPart(batch[i]->path);
    const auto found = std::find_if(directories.begin(), directories.end(),
                                    [&](const auto& entry) { return entry.first == directory; });
    if (found == directories.end()) {
      directories.push_back({directory, {i}});
    } else {
      found->second.push_back(i);
    }
  }
  for (const auto& [directory, here] : directories) {
    {
      // Other runs over this directory check and rename under the same lock.
      const platform::LockGuard one_at_a_time(commit_lock);
      const platform::DirectoryLock lock(directory, true);
      for (const std::size_t i : here) {
        if (lock.held()) {
          PutInPlace(*batch[i], &outcomes[i]);
        } else {
          outcomes[i].failure = "cannot lock its directory: " + lock.error();
        }
      }
    }
    // Outside the lock: another run's renames need not wait for this trip
    // to the disk.
    std::string error;
    if (std::any_of(here.begin(), here.end(),
                    [&](std::size_t i) { return outcomes[i].committed; }) &&
        !platform::SyncDirectory(directory, &error)) {
      for (const std::size_t i : here) {
        if (outcomes[i].committed) {
          outcomes[i].failure = "cannot write its directory to disk: " + error;
        }
      }
    }
  }
  return outcomes;
}
