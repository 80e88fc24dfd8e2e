// Putting the optimiser's result in the original's place: only a result
// that is whole, only over the file that was measured, and in one rename.
#ifndef SHRINKDIR_WORKER_COMMIT_H_
#define SHRINKDIR_WORKER_COMMIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "worker/workroom.h"

// Checks what the optimiser left at result_path, open as result, made from a
// copy of original (copy: the working copy as it was made), before it may be
// put in place. Sets *untouched when it is that copy as it was made, which
// needs nothing more. Else returns why it may not be put in place (missing,
// not a plain file, a name outside the room, not the same image: with
// replace, a PNG's result must show exactly its image; else, a BMP's new PNG
// must decode whole to the BMP's size), or "" when it may. The whole result
// is read, and each byte given to hash (when not null); *size is what was
// read. Any thread.
std::string CheckOptimiserResult(const platform::OpenFile& original,
                                 const platform::OpenFile& result, const std::string& result_path,
                                 const platform::FileIdentity& copy, bool replace, Sha256* hash,
                                 std::uint64_t* size, bool* untouched);

// What committing one result came to.
struct CommitOutcome {
  bool committed = false;        // the result is in place
  std::uint64_t size = 0;        // its size, when committed
  std::optional<Digest> digest;  // its SHA-256, when committed and asked for
  std::string failure;           // why not, when it should have been; else ""
};

// A checked result, with the original's attributes, waiting to be made
// durable and put in place (see PrepareCommit).
struct ReadyResult {
  std::string path;                 // the original, reached in its room's directory
  std::string result_path;          // the result, in the job's place
  std::string target;               // where the result goes
  bool replace = true;              // target is path; else a new name
  const Workroom* room = nullptr;   // the room of path's directory
  platform::FileIdentity original;  // the original as measured
  Digest copied;                    // the SHA-256 of what was copied
  platform::FileIdentity result;    // the result as checked, with its attributes
  std::uint64_t size = 0;           // the result's size
  std::optional<Digest> digest;     // its SHA-256, when asked for
};

// The first half of a commit, on the job's own thread: checks the result at
// result_path (in the job's place), which the optimiser made from a copy of
// original (open at path), replacing path when replace is true, else (a
// BMP's new PNG) making target, which must not exist. A PNG's result must
// decode to exactly the original's pixels, a BMP's new PNG must decode
// whole to the BMP's width and height. A good one is given the attributes
// of original and described in *ready, for CommitTogether. Returns why the
// result may not be put in place (a result that fails its check while the
// original has changed fails for that change), or "": then ready->path is
// empty when the result is the untouched copy (copy, as it was made),
// which needs nothing more. Nothing is left open: results that wait for
// their batch hold no descriptors. With want_digest, the result's SHA-256 is taken
// from the bytes that the check read. original is closed on the way. Any
// thread.
std::string PrepareCommit(const std::string& path, const Workroom& room,
                          platform::OpenFile& original, const platform::FileIdentity& copy,
                          const Digest& copied, const std::string& result_path,
                          const std::string& target, bool replace, bool want_digest,
                          ReadyResult* ready);

// The second half: makes every result of batch durable together (their
// writes started at once, then each synced; a result that is no longer
// the file checked fails), then, one directory at a time under that
// directory's lock, renames each into place, provided its
// directory is still its room's, and its path still holds the file that
// was measured: the same file, unchanged (the cheap test), holding the
// bytes whose SHA-256 is copied (the sure one, where times can be put
// back). Each directory that took a result is then written through to the
// disk. A crash at any instant leaves each image its original or its whole
// result. Returns the outcome of each, in batch's order. Any thread.
std::vector<CommitOutcome> CommitTogether(const std::vector<ReadyResult*>& batch);

#endif  // SHRINKDIR_WORKER_COMMIT_H_
