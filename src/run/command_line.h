// The program's command line: options, then DIR_PREFIX THREADS LEVEL.
#ifndef SHRINKDIR_RUN_COMMAND_LINE_H_
#define SHRINKDIR_RUN_COMMAND_LINE_H_

#include <string>

#include "run/cache_option.h"

// What a command line asks for.
struct CommandLine {
  enum class Action {
    kRun,         // a run over prefix with threads workers at level
    kHelp,        // --help or -h
    kVersion,     // --version or -V
    kUsageError,  // a mistake: error holds the line that names it
  };
  Action action = Action::kRun;
  std::string prefix;
  unsigned int threads = 0;
  unsigned int level = 0;
  std::string error;  // the line to print, without its line end
  CacheOption cache;  // --cache, --cache=DIR
  bool reduce = false;  // --reduce: optipng may reduce bit depth, colour type and palette
  bool largest_first = false;  // --largest-first: the costliest files first
  bool summary = false;    // --summary
  bool dry_run = false;    // -n, --dry-run
  bool preserve = false;   // -p, --preserve
  bool json = false;       // --json
  bool recursive = false;  // -r, --recursive
};

// The number of workers THREADS "auto" stands for: one per online processor
// (1 when the system does not say).
unsigned int AutoThreads();

// Reads argv[1..argc). Options come first and end at "--" or at the first
// argument that is none; exactly three arguments must follow. --help, -h,
// --version, -V and --cache are options wherever they stand among the
// leading ones. Any other argument that begins with '-' is taken for an
// option only when the arguments from it on are not three, so that a
// three-argument call (even one whose prefix begins with '-') still works as
// it always did; several short options may stand together (-rp). A mistake
// is named in error: the number of arguments ("missing LEVEL after '2'",
// "too many arguments: ..."), an unknown option, or a bad number. THREADS must be a
// whole number from 1 up, or "auto" (AutoThreads), LEVEL one from 0 up (optipng reads levels above
// 7 as 7), each written as atol reads one: leading white space and a '+' are allowed, nothing may
// follow the digits.
//
// A new option that turns something on is one more row of kSwitches in
// command_line.cc, with a field here for what it gives.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The line that follows every usage error, as GNU tools print it, without
// its line end.
extern const char kTryHelpLine[];

// The text of --help and of --version, each line ending in "\n". found_tool
// is the optimiser that a run would use, or "" when there is none.
std::string HelpText();
std::string VersionText(const std::string& found_tool);

#endif  // SHRINKDIR_RUN_COMMAND_LINE_H_
