// Keeping a file recoverable while the optimiser rewrites it.
#ifndef SHRINKDIR_WORKER_SAFETY_NET_H_
#define SHRINKDIR_WORKER_SAFETY_NET_H_

#include <string>

#include "platform/platform.h"

// Holds a second name (a hard link) of a file, beside it in its directory,
// from construction until Release, Restore or destruction. The name is
// ".shrinkdir-<process>-<n>.keep": hidden on POSIX, never matching "*.bmp"
// or "*.png", and not taken by anything else (an existing name is skipped).
// Where no hard link can be made (a file system without them, a directory
// that cannot be written), there is no net and reason() says why.
class SafetyNet {
 public:
  explicit SafetyNet(const std::string& path);
  // Removes the second name if it is still there.
  ~SafetyNet();
  SafetyNet(const SafetyNet&) = delete;
  SafetyNet& operator=(const SafetyNet&) = delete;

  bool held() const { return held_; }
  // Why there is no net, when there is none.
  const std::string& reason() const { return reason_; }
  const std::string& kept_as() const { return link_; }

  // Puts the original back at the path in one step, replacing whatever the
  // tool left there; the net is then gone. On failure the second name stays,
  // so that the original is not lost, and *error says why.
  bool Restore(std::string* error);

  // Removes the second name; on failure *error says why.
  bool Release(std::string* error);

  // Leaves the second name in place for good, as the only copy left of an
  // original that could not be put back.
  void Abandon() { held_ = false; }

 private:
  std::string path_;
  std::string link_;
  std::string reason_;
  bool held_ = false;
};

// Why the file the optimiser left at a path is not to be kept, or "" when it
// is fine: gone or no longer a readable regular file, empty where the
// original was not, or, where the original was a complete PNG (by content),
// no longer ending in a complete IEND chunk.
std::string Damage(const platform::FileMeasure& before, const platform::FileMeasure& after);

#endif  // SHRINKDIR_WORKER_SAFETY_NET_H_
