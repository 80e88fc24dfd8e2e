// shrinkdir DIR_PREFIX THREADS LEVEL: runs optipng over the directory's BMP
// and PNG files with THREADS workers and reports every file's sizes.
#include <iostream>

#include "platform/platform.h"
#include "run/run.h"
#include "worker/report.h"

int main(int argc, char** argv) {
  // Before anything else, so that every thread and tool runs below normal,
  // and every thread blocks the stop signals that one thread receives.
  platform::LowerPriority();
  // Without it the stop signals end the program at once, as by default.
  const std::string signal_error = platform::CatchStopSignals();

  if (argc != 4) {
    std::cerr << "usage: shrinkdir DIR_PREFIX THREADS LEVEL" << std::endl;
    return kExitUsage;
  }
  platform::UseUserLocale();
  if (!signal_error.empty()) std::cerr << "shrinkdir: " << signal_error << std::endl;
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
