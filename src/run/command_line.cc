#include "run/command_line.h"

#include <limits>
#include <thread>

#include "platform/platform.h"
#include "worker/report.h"

const char kTryHelpLine[] = "Try 'shrinkdir --help' for more information.";

namespace {

enum class NumberCheck { kOk, kNotWhole, kTooLarge };

// Reads text as atol would, but only when all of it is one whole number:
// white space, an optional '+', then digits to the end. No sign other than
// '+': a negative count was never meant.
NumberCheck ReadWholeNumber(const std::string& text, unsigned long long largest,
                            unsigned int* value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return NumberCheck::kNotWhole;
  unsigned long long number = 0;
  bool too_large = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return NumberCheck::kNotWhole;
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
    // Past the largest, more digits cannot bring it back; stop before it wraps.
    if (number > largest) {
      too_large = true;
      number = largest + 1;
    }
  }
  if (too_large) return NumberCheck::kTooLarge;
  *value = static_cast<unsigned int>(number);
  return NumberCheck::kOk;
}

// Checks one numeric argument; returns the usage error, or "" when it is good.
std::string CheckNumber(const char* name, const std::string& text, unsigned int smallest,
                        unsigned long long largest, unsigned int* value) {
  const std::string shown = "'" + ShownName(text) + "'";
  switch (ReadWholeNumber(text, largest, value)) {
    case NumberCheck::kOk:
      if (*value >= smallest) return "";
      break;
    case NumberCheck::kTooLarge:
      return std::string(name) + " must be at most " + std::to_string(largest) + ", not " + shown;
    case NumberCheck::kNotWhole:
      break;
  }
  return std::string(name) + " must be a whole number from " + std::to_string(smallest) +
         " up, not " + shown;
}

CommandLine UsageError(const std::string& error) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = "shrinkdir: " + error;
  return line;
}

// What is missing or too much when `count` arguments follow the options.
std::string CountMistake(int count, const char* const* rest) {
  switch (count) {
    case 0:
      return "missing DIR_PREFIX, THREADS and LEVEL";
    case 1:
      return "missing THREADS and LEVEL after '" + ShownName(rest[0]) + "'";
    case 2:
      return "missing LEVEL after '" + ShownName(rest[1]) + "'";
    default:
      return "too many arguments: '" + ShownName(rest[3]) + "' follows LEVEL";
  }
}

// The options that turn something on: a long name, and a letter where one
// stands for it. A new one goes here, with its field in CommandLine.
struct Switch {
  const char* name;
  char letter;  // '\0': none
  bool CommandLine::*field;
};
constexpr Switch kSwitches[] = {
    {"--summary", '\0', &CommandLine::summary},
    {"--dry-run", 'n', &CommandLine::dry_run},
    {"--preserve", 'p', &CommandLine::preserve},
    {"--json", '\0', &CommandLine::json},
    {"--recursive", 'r', &CommandLine::recursive},
    {"--reduce", '\0', &CommandLine::reduce},
    {"--largest-first", '\0', &CommandLine::largest_first},
};

// Applies the short option letter c; false when it is none of ours.
bool TakeShortOption(char c, CommandLine* line) {
  for (const Switch& option : kSwitches) {
    if (option.letter != '\0' && option.letter == c) {
      line->*option.field = true;
      return true;
    }
  }
  return false;
}

// Applies the long option `argument` (without "=VALUE" options); false when
// it is none of ours.
bool TakeLongOption(const std::string& argument, CommandLine* line) {
  for (const Switch& option : kSwitches) {
    if (argument == option.name) {
      line->*option.field = true;
      return true;
    }
  }
  return false;
}

}  // namespace

unsigned int AutoThreads() {
  // The processors online now, as sysconf(_SC_NPROCESSORS_ONLN) counts them
  // (GetSystemInfo on Windows).
  const unsigned int online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  int next = 1;
  for (; next < argc; ++next) {
    const std::string argument = argv[next];
    if (argument == "--") {
      ++next;
      break;
    }
    if (argument == "--help" || argument == "-h") {
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    if (argument == "--version" || argument == "-V") {
      line.action = CommandLine::Action::kVersion;
      return line;
    }
    if (argument == "--cache" || argument.rfind("--cache=", 0) == 0) {
      if (argument == "--cache=") return UsageError("option '--cache=' needs a directory");
      line.cache.enabled = true;
      line.cache.directory = argument.size() > 8 ? argument.substr(8) : "";
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    // Exactly three arguments from here on are DIR_PREFIX THREADS LEVEL, as
    // they always were, even when the first looks like one of the options
    // added since: a plain three-argument call means what it always meant.
    const bool could_be_prefix = argc - next == 3;
    if (argument[1] == '-') {
      if (could_be_prefix) break;
      if (TakeLongOption(argument, &line)) continue;
      return UsageError("unrecognized option '" + ShownName(argument) + "'");
    }
    // Short options, one or several together: -rp is -r -p.
    CommandLine taken = line;
    char unknown = '\0';
    for (std::size_t i = 1; i < argument.size() && unknown == '\0'; ++i) {
      if (!TakeShortOption(argument[i], &taken)) unknown = argument[i];
    }
    if (could_be_prefix) break;
    if (unknown != '\0') {
      return UsageError("invalid option -- '" + ShownName(std::string(1, unknown)) + "'");
    }
    line = taken;
  }
  if (argc - next != 3) return UsageError(CountMistake(argc - next, argv + next));

  line.prefix = argv[next];
  // optipng refuses levels beyond the largest int; THREADS is an unsigned int.
  std::string error;
  if (std::string(argv[next + 1]) == "auto") {
    line.threads = AutoThreads();
  } else {
    error = CheckNumber("THREADS", argv[next + 1], 1, std::numeric_limits<unsigned int>::max(),
                        &line.threads);
  }
  if (error.empty()) {
    error = CheckNumber("LEVEL", argv[next + 2], 0, std::numeric_limits<int>::max(), &line.level);
  }
  if (!error.empty()) return UsageError(error);
  return line;
}

std::string HelpText() {
  const std::string example = std::string("photos") + platform::PathSeparator();
  return "Usage: shrinkdir [OPTION]... DIR_PREFIX THREADS LEVEL\n"
         "Run optipng over every BMP and then every PNG file of one directory, THREADS\n"
         "files at a time, and report each file's size before and after.\n"
         "\n"
         "  DIR_PREFIX     the directory, written so that a file name can follow it\n"
         "                 directly: " +
         example +
         "\n"
         "  THREADS        worker threads, a whole number from 1 up, or 'auto' for one\n"
         "                 per online processor\n"
         "  LEVEL          optipng's optimisation level (-oLEVEL), from 0 up; above 7\n"
         "                 counts as 7\n"
         "  --cache[=DIR]  hand no file to optipng that it has already made or left as\n"
         "                 it is at this level or a higher one, known by content from\n"
         "                 the cache in DIR (by default shrinkdir in the user's cache\n"
         "                 directory)\n"
         "  --reduce       let optipng reduce bit depth, colour type and palette where\n"
         "                 that loses nothing (without it: -nb -nc -np); every result\n"
         "                 is checked to show the original's pixels, as always\n"
         "  --largest-first  hand out the files with the most pixel data first (as\n"
         "                 their headers tell), so that the longest job does not start\n"
         "                 last; without it, in listing order\n"
         "  --json         JSON Lines on standard output in place of the reports: one\n"
         "                 object per file, then a summary object\n"
         "  -n, --dry-run  run optipng on the working copies and report what it reaches,\n"
         "                 but replace and make nothing (and use no cache)\n"
         "  -p, --preserve\n"
         "                 a file replaced keeps its access and modification times; a\n"
         "                 BMP's new PNG takes the BMP's\n"
         "  -r, --recursive\n"
         "                 the directories below too (not through links, nor onto\n"
         "                 other file systems); reports name the path below DIR_PREFIX\n"
         "  --summary      end with a summary on standard error (counts, bytes saved,\n"
         "                 PNGs made from BMPs, time), also when it is no terminal\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and the optipng a run would use, and exit\n"
         "  --             end of options: a DIR_PREFIX that begins with '-' follows\n"
         "\n"
         "Exit status: 0 every file went well; 1 some file failed or was left\n"
         "unprocessed, or the directory or standard output failed; 2 a mistake in the\n"
         "arguments; 127 optipng not found; " +
         platform::StopStatusText() +
         ".\n"
         "\n"
         "See shrinkdir(1) for the details.\n";
}

std::string VersionText(const std::string& found_tool) {
  return "shrinkdir " SHRINKDIR_VERSION "\n" + (found_tool.empty()
                                                    ? std::string("optipng: not found on PATH\n")
                                                    : "optipng: " + found_tool + "\n");
}
