// shrinkdir [--cache[=DIR]] DIR_PREFIX THREADS LEVEL: runs optipng over the directory's BMP
// and PNG files with THREADS workers and reports every file's sizes.
#include <iostream>
#include <memory>

#include "platform/platform.h"
#include "run/cache_option.h"
#include "run/run.h"
#include "worker/report.h"

int main(int argc, char** argv) {
  // Before anything else, so that every thread and tool runs below normal.
  platform::LowerPriority();

  CacheOption cache_option;
  std::string option_error;
  const int first = ParseCacheOptions(argc, argv, &cache_option, &option_error);
  if (!option_error.empty()) std::cerr << "shrinkdir: " << option_error << std::endl;
  if (!option_error.empty() || argc - first != 3) {
    std::cerr << "usage: shrinkdir [--cache[=DIR]] DIR_PREFIX THREADS LEVEL" << std::endl;
    return kExitUsage;
  }
  platform::UseUserLocale();
  // Without its handlers the program still runs, as it would without them.
  if (const std::string error = platform::CatchStopSignals(); !error.empty()) {
    std::cerr << "shrinkdir: " << error << std::endl;
  }
  SendStandardOutputThroughPlatform();

  const std::string prefix = argv[first];
  const unsigned int threads = ParseCount(argv[first + 1]);
  const unsigned int level = ParseCount(argv[first + 2]);
  // Opened before the workers start, released after they have ended.
  const std::unique_ptr<ResultCache> cache = OpenCacheForRun(cache_option);
  ActiveCache = cache.get();

  std::cout << prefix << std::endl << std::endl;
  const int status = CompressDirectory(prefix, threads, level);
  std::cout.flush();
  if (platform::StopRequested()) platform::ExitByStopSignal();
  switch (platform::CheckStandardOutput()) {
    case platform::OutputState::kReaderGone:
      platform::ExitReaderGone();
    case platform::OutputState::kFailed:
      return kExitFailed;  // named on standard error when it happened
    case platform::OutputState::kOpen:
      break;
  }
  return status;
}
