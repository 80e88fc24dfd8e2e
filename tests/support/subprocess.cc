#include "support/subprocess.h"

#include <optional>

#include "support/files.h"

ProcessResult RunProcess(const ProcessOptions& given) {
  // A child given no directory of its own starts in a fresh one, removed
  // with what it left there once the child has ended.
  std::optional<TempDir> scratch;
  ProcessOptions options = given;
  if (options.working_directory.empty()) {
    scratch.emplace();
    options.working_directory = scratch->path().string();
  }
  return RunProcessIn(options);
}
