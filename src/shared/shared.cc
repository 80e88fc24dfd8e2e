/*
 * Defines the shared run state; counters start at zero, options at their defaults.
 */
#include "shared/shared.h"

platform::Lock JobLock;
unsigned int ReportCount = 0;
unsigned int JobTotal = 0;
unsigned int FailedCount = 0;
std::uint64_t BytesBefore = 0;
std::uint64_t BytesAfter = 0;
RunTally Tally;
RunOptions ActiveRunOptions;
