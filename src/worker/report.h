// The report printed for every file, and whether reports can still reach
// their reader.
#ifndef SHRINKDIR_WORKER_REPORT_H_
#define SHRINKDIR_WORKER_REPORT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "shared/shared.h"

// after / before * 100, computed in extended precision and rounded once;
// 100 when both are 0, infinity when only before is.
double Ratio(std::uint64_t before, std::uint64_t after);

// text as it may be shown on a terminal: each control byte (0x00 to 0x1F,
// and 0x7F) becomes '?', as ls shows it; every other byte stays.
std::string ShownName(const std::string& text);

// Writes "shrinkdir: " and text as one line to standard error, in one piece:
// the tools write there too while other jobs run, and must not split it.
void WriteNoticeLine(const std::string& text);

// The report's lines for one file, as printed: the header, then either the
// result or the failure line. Each ends with std::endl. The header shows the
// name through ShownName, so that no name can forge a line or drive the
// terminal.
void WriteHeaderLine(std::ostream& out, unsigned int number, unsigned int total,
                     const std::string& name);
void WriteResultLine(std::ostream& out, std::uint64_t before, std::uint64_t after);
void WriteFailureLine(std::ostream& out);

// From now on, everything written to std::cout goes to standard output
// through platform::WriteStandardOutput, once per flush; the first write
// that fails otherwise than by the reader going away is named on standard
// error. Main thread, before anything is written and any worker starts.
void SendStandardOutputThroughPlatform();

// True once reports can no longer be delivered: a write to standard output
// failed, or its reader has gone (platform::CheckStandardOutput tells
// which).
bool ReportsUndeliverable() REQUIRES(JobLock);

#endif  // SHRINKDIR_WORKER_REPORT_H_
