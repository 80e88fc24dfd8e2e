// shrinkdir [OPTION]... DIR_PREFIX THREADS LEVEL: runs optipng over the directory's BMP
// and PNG files with THREADS workers and reports every file's sizes.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/cache_option.h"
#include "run/command_line.h"
#include "run/run.h"
#include "worker/cache.h"
#include "worker/report.h"
#include "worker/tool_command.h"

int main(int argc, char** argv) {
  // Before anything else, so that every thread and tool runs below normal,
  // and every thread blocks the stop signals that one thread receives.
  platform::LowerPriority();
  // Without it the stop signals end the program at once, as by default.
  const std::string signal_error = platform::CatchStopSignals();

  const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  const CommandLine command_line =
      ParseCommandLine(static_cast<int>(pointers.size()), pointers.data());
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      std::cout << HelpText() << std::flush;
      return std::cout ? kExitOk : kExitFailed;
    case CommandLine::Action::kVersion:
      std::cout << VersionText(platform::ShownText(platform::FindProgram(kToolName))) << std::flush;
      return std::cout ? kExitOk : kExitFailed;
    case CommandLine::Action::kUsageError:
      std::cerr << command_line.error << '\n' << kTryHelpLine << std::endl;
      return kExitUsage;
    case CommandLine::Action::kRun:
      break;
  }
  // As a shell or xargs would, rather than failing every file the same way.
  if (platform::FindProgram(kToolName).empty()) {
    std::cerr << "shrinkdir: " << kToolName
              << " not found on PATH; install it, for example: apt install " << kToolName
              << std::endl;
    return kExitNotFound;
  }
  // Below this, files fail one after another only after a long wait for
  // descriptors that never come, and a dead run's room cannot be removed.
  constexpr unsigned long kFewestOpenFiles = 10;
  const unsigned long open_files = platform::OpenFileLimit();
  if (open_files != 0 && open_files < kFewestOpenFiles) {
    std::cerr << "shrinkdir: only " << open_files
              << " files may be open at once (ulimit -n); a run needs " << kFewestOpenFiles
              << std::endl;
    return kExitFailed;
  }
  const std::string& prefix = command_line.prefix;
  if (!prefix.empty() && platform::DirectoryPart(prefix) != prefix &&
      platform::IsDirectory(prefix)) {
    // The prefix is put before the names as it is, so this lists the
    // directory beside it, not the one the user named.
    std::cerr << "shrinkdir: " << ShownName(prefix) << " is a directory; did you mean "
              << ShownName(prefix) << platform::PathSeparator() << "?" << std::endl;
  }
  platform::UseUserLocale();
  if (!signal_error.empty()) std::cerr << "shrinkdir: " << signal_error << std::endl;
  SendStandardOutputThroughPlatform();
  // Opened before the workers start, released after they have ended.
  // A dry run neither skips by the cache nor records in it.
  const std::unique_ptr<ResultCache> cache =
      OpenCacheForRun(command_line.dry_run ? CacheOption() : command_line.cache);
  ActiveCache = cache.get();
  AllowReductions(command_line.reduce);
  HandOutLargestFirst(command_line.largest_first);
  ActiveRunOptions.summary = command_line.summary;
  ActiveRunOptions.dry_run = command_line.dry_run;
  ActiveRunOptions.preserve = command_line.preserve;
  ActiveRunOptions.json = command_line.json;
  ActiveRunOptions.recursive = command_line.recursive;
  ActiveRunOptions.top = platform::DirectoryPart(command_line.prefix);

  // JSON Lines hold nothing but JSON objects.
  if (!command_line.json) std::cout << platform::ShownText(prefix) << std::endl << std::endl;
  const int status = CompressDirectory(prefix, command_line.threads, command_line.level);
  // The cache's last records, once no stop can have reached their tools.
  if (ActiveCache != nullptr) {
    const std::string warning = ActiveCache->Settle();
    if (!warning.empty()) std::cerr << "shrinkdir: " << ShownName(warning) << std::endl;
  }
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
