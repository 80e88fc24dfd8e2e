// The --cache option: which cache a run uses, and opening it for the run.
#ifndef SHRINKDIR_RUN_CACHE_OPTION_H_
#define SHRINKDIR_RUN_CACHE_OPTION_H_

#include <memory>
#include <string>

class ResultCache;

struct CacheOption {
  bool enabled = false;
  std::string directory;  // from --cache=DIR; empty for the default place
};

// The cache directory when --cache names none: "shrinkdir" in the user's
// cache place (platform::UserCacheDirectory). Empty, with the reason in
// *error, when there is none.
std::string DefaultCacheDirectory(std::string* error);

// Opens the cache for a run with `option` and learns which optimiser the
// run has (`optipng -v`, run once through the command interpreter). Returns
// nullptr when the option is off; also when the cache cannot be used, after
// one line on standard error that says why: the run then goes on without
// it, as it would without the option. Main thread, before the workers start.
std::unique_ptr<ResultCache> OpenCacheForRun(const CacheOption& option);

#endif  // SHRINKDIR_RUN_CACHE_OPTION_H_
