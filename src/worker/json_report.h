// --json: JSON Lines on standard output in place of the reports, one object
// per file and one summary object at the end, written with nlohmann-json.
#ifndef SHRINKDIR_WORKER_JSON_REPORT_H_
#define SHRINKDIR_WORKER_JSON_REPORT_H_

#include <cstdint>
#include <string>

#include "shared/shared.h"

// What became of one file, as --json tells it.
struct FileRecord {
  std::string path;         // as listed: the prefix and the entry's name
  const char* status = "";  // "optimised", "unchanged", "skipped" or "failed"
  bool measured = false;    // before and after are known
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::string output;  // a BMP's new PNG, or ""
  std::uint64_t output_size = 0;
  std::string reason;  // why not optimised, or ""
};

// The object for one file, on one line, without its line end:
// {"path": ..., "status": ..., "before": N, "after": N, "output": {"path":
// ..., "size": N}, "reason": ...}. before and after are null for a file that
// could not be measured; output and reason are there only when they apply.
// A path that is not valid UTF-8 is given twice: "path" with each byte that
// breaks it as U+FFFD, for reading, and "path_hex", every byte of it in
// hexadecimal, losslessly (likewise "path_hex" in "output").
std::string FileJsonLine(const FileRecord& record);

// The summary object, on one line, without its line end:
// {"summary": {"files": N, "reported": N, "optimised": N, "unchanged": N,
// "skipped": N, "failed": N, "bytes_before": N, "bytes_after": N,
// "bytes_saved": N, "pngs_made": N, "png_bytes": N, "seconds": X}}.
std::string SummaryJsonLine(unsigned int files, unsigned int reported, unsigned int failed,
                            std::uint64_t before, std::uint64_t after, const RunTally& tally,
                            double seconds);

#endif  // SHRINKDIR_WORKER_JSON_REPORT_H_
