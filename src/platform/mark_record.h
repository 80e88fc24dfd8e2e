// The text a mark of life holds (see liveness.h), written and read the same
// way on every platform.
#ifndef SHRINKDIR_PLATFORM_MARK_RECORD_H_
#define SHRINKDIR_PLATFORM_MARK_RECORD_H_

#include <cstdint>
#include <string>

#include "platform/liveness.h"

namespace platform {

struct MarkRecord {
  // Which machine, and on POSIX which boot and process namespace: a process
  // number means something only there.
  std::string machine;
  unsigned long process = 0;
  // When the process started, in the platform's own units; "0" when not
  // known. Tells the process from a later one given the same number.
  std::string started;
};

// "shrinkdir <process> <started> <machine>\n"; the machine's text holds no
// line end.
std::string MarkRecordText(const MarkRecord& record);
// False for anything but such a line, torn or foreign.
bool ParseMarkRecord(const std::string& text, MarkRecord* record);

// What a mark that nobody holds says: text is what it holds, modified when
// it was last touched, ended_here whether the process a record names, on
// this machine, has ended.
MarkSeen FreeMarkSeen(const std::string& text, std::int64_t modified,
                      bool (*ended_here)(const MarkRecord&));

}  // namespace platform

#endif  // SHRINKDIR_PLATFORM_MARK_RECORD_H_
