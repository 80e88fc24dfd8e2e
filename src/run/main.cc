// shrinkdir DIR_PREFIX THREADS LEVEL: runs optipng over the directory's BMP
// and PNG files with THREADS workers and reports every file's sizes.
#include <iostream>

#include "platform/platform.h"
#include "run/run.h"
#include "worker/report.h"

int main(int argc, char** argv) {
  // Before anything else, so that every thread and tool runs below normal.
  platform::LowerPriority();

  if (argc != 4) {
    std::cerr << "usage: shrinkdir DIR_PREFIX THREADS LEVEL" << std::endl;
    return kExitUsage;
  }
  platform::UseUserLocale();
  // Without its handlers the program still runs, as it would without them.
  if (const std::string error = platform::CatchStopSignals(); !error.empty()) {
    std::cerr << "shrinkdir: " << error << std::endl;
  }
  SendStandardOutputThroughPlatform();

  const std::string prefix = argv[1];
  const unsigned int threads = ParseCount(argv[2]);
  const unsigned int level = ParseCount(argv[3]);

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
