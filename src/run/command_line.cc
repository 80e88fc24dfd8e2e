#include "run/command_line.h"

#include <limits>

#include "platform/platform.h"
#include "worker/report.h"

const char kUsageLine[] = "usage: shrinkdir DIR_PREFIX THREADS LEVEL";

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
  line.error = error == kUsageLine ? error : "shrinkdir: " + error;
  return line;
}

}  // namespace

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
    if (argument == "--reduce") {
      line.reduce = true;
      continue;
    }
    if (argument == "--largest-first") {
      line.largest_first = true;
      continue;
    }
    // A new option goes here: match it, keep what it gives in line, continue.
    if (argument.size() > 1 && argument[0] == '-' && argc - next != 3) {
      return UsageError("unrecognized option '" + ShownName(argument) +
                        "'; try 'shrinkdir --help'");
    }
    break;
  }
  if (argc - next != 3) return UsageError(kUsageLine);

  line.prefix = argv[next];
  // optipng refuses levels beyond the largest int; THREADS is an unsigned int.
  std::string error = CheckNumber("THREADS", argv[next + 1], 1,
                                  std::numeric_limits<unsigned int>::max(), &line.threads);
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
         example + "\n"
         "  THREADS        worker threads, a whole number from 1 up\n"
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
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and the optipng a run would use, and exit\n"
         "  --             end of options: a DIR_PREFIX that begins with '-' follows\n"
         "\n"
         "Exit status: 0 every file went well; 1 some file failed or was left\n"
         "unprocessed, or the directory or standard output failed; 2 a mistake in the\n"
         "arguments; 127 optipng not found; 128+N stopped by signal N.\n"
         "\n"
         "See shrinkdir(1) for the details.\n";
}

std::string VersionText(const std::string& found_tool) {
  return "shrinkdir " SHRINKDIR_VERSION "\n" +
         (found_tool.empty() ? std::string("optipng: not found on PATH\n")
                             : "optipng: " + found_tool + "\n");
}
