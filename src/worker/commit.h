// Putting the optimiser's result in the original's place: only a result
// that is whole, only over the file that was measured, and in one rename.
#ifndef SHRINKDIR_WORKER_COMMIT_H_
#define SHRINKDIR_WORKER_COMMIT_H_

#include <cstdint>
#include <optional>
#include <string>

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

// Commits the result at result_path (in the job's place), which the
// optimiser made from a copy of original (open at path), replacing path when
// replace is true, else (a BMP's new PNG) making target, which must not
// exist. The result is checked first: a PNG's must decode to exactly the
// original's pixels, a BMP's new PNG must decode whole to the BMP's width
// and height. It is then given the attributes of original, written through
// to the disk, and renamed into place under the directory's lock, provided
// path's directory is still room's, and path still holds the file that was
// measured: the same file, unchanged
// (the cheap test), holding the bytes whose SHA-256 is copied (the sure
// one, where times can be put back). A result that is the
// untouched copy (copy, as it was made) is not committed and is no failure.
// With want_digest, a committed result's SHA-256 is taken from the bytes
// that the check read. original is closed on the way. Any thread.

CommitOutcome Commit(const std::string& path, const Workroom& room, platform::OpenFile& original,
                     const platform::FileIdentity& copy, const Digest& copied,
                     const std::string& result_path, const std::string& target, bool replace,
                     bool want_digest);

#endif  // SHRINKDIR_WORKER_COMMIT_H_
