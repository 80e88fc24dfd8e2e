// Putting the optimiser's result in the original's place: only a result
// that is whole, only over the file that was measured, and in one rename.
#ifndef SHRINKDIR_WORKER_COMMIT_H_
#define SHRINKDIR_WORKER_COMMIT_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Why data is not a complete PNG, or "" when it is: the signature, then
// chunks whose lengths fit and whose CRCs match, IHDR first, IEND last and
// nothing after it.
std::string PngFault(const std::string& data);

// What committing one result came to.
struct CommitOutcome {
  bool committed = false;     // the result is in place
  std::uint64_t size = 0;     // its size, when committed
  std::string content;        // its bytes, when committed
  std::string failure;        // why not, when it should have been; else ""
};

// Commits the result at result_path (in the job's place), which the
// optimiser made from a copy of original (open at path), replacing path when
// replace is true, else (a BMP's new PNG) making target, which must not
// exist. The result is checked first, then given the attributes of
// original, written through to the disk, and renamed into place under the
// directory's lock, provided path still holds the file that was measured.
// A result that is the untouched copy (copy, as it was made) is not
// committed and is no failure. original is closed on the way. Any thread.
CommitOutcome Commit(const std::string& path, platform::OpenFile& original,
                     const platform::FileIdentity& copy, const std::string& result_path,
                     const std::string& target, bool replace);

#endif  // SHRINKDIR_WORKER_COMMIT_H_
