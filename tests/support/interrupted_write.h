// Writing to standard output while signals interrupt the writer.
#ifndef SHRINKDIR_TESTS_SUPPORT_INTERRUPTED_WRITE_H_
#define SHRINKDIR_TESTS_SUPPORT_INTERRUPTED_WRITE_H_

#include <string>

#include "platform/platform.h"

struct InterruptedWrite {
  std::string untestable;    // why it cannot be done here, or ""
  platform::OutputState state = platform::OutputState::kOpen;  // what the write returned
  std::string error;         // the platform's reason when it failed
  std::string arrived;       // what the reader got
  unsigned interruptions = 0;  // signals that reached the writer while it waited
};

// Makes standard output, for the time of the call, a small non-blocking
// pipe, and writes data to it with platform::WriteStandardOutput on a thread
// of its own. Each time that thread waits for room in the pipe, a signal
// whose handler does not restart calls (no SA_RESTART) is sent to it, and
// only then is some of the pipe read. Standard output is the test's own
// again on return.
InterruptedWrite WriteWhileInterrupted(const std::string& data);

#endif  // SHRINKDIR_TESTS_SUPPORT_INTERRUPTED_WRITE_H_
