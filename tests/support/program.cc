#include "support/program.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/subprocess.h"

namespace {

const std::string kArrow = " \x81\xA8 ";

}  // namespace

std::vector<std::string> ShrinkdirCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {NativePath(SHRINKDIR_EXE)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// Any non-empty SHRINKDIR_SANITIZE counts as a sanitized build.
bool IsSanitized() { return std::string(SHRINKDIR_SANITIZE) != ""; }

std::string PreloadUntestableReason(const std::string& library) {
  // An empty library path means there is no preload library to use.
  if (library.empty()) return "needs a library preloaded into the program (POSIX only)";
  if (IsSanitized()) {
    return "needs a library preloaded into the program, which sanitizer builds do not allow";
  }
  return "";
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the deadline, so one that is already true returns at once;
  // after that it is polled every 2 ms for up to 30 s.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Output as written in text mode on this platform.
std::string Native(const std::string& text) {
  std::string native;
  for (const char c : text) {
    if (c == '\n') {
      native += TextLineEnd();
    } else {
      native += c;
    }
  }
  return native;
}

std::string Echo(const std::string& prefix) { return prefix + "\n\n"; }
std::string Banner(const std::string& threads) {
  return "Begin Compression with " + threads + " thread.\n\n";
}

namespace {

std::string Header(unsigned k, unsigned n, const std::string& name) {
  return " (" + std::to_string(k) + "/" + std::to_string(n) + " file) " + name + "\n";
}

}  // namespace

std::string Report(unsigned k, unsigned n, const std::string& name, std::uint64_t before,
                   std::uint64_t after) {
  // Six significant digits, as C's %g gives them.
  char ratio[64];
  // A zero-byte file gives 100 when it stays empty and inf when it grew.
  if (before == 0) {
    std::snprintf(ratio, sizeof ratio, "%s", after == 0 ? "100" : "inf");
  } else {
    // %g keeps six significant digits: 100 bytes from 300 prints 33.3333.
    std::snprintf(ratio, sizeof ratio, "%g",
                  static_cast<double>(after) * 100.0 / static_cast<double>(before));
  }
  // Each report ends with a blank line, which ParseReports checks.
  return Header(k, n, name) + std::to_string(before) + kArrow + std::to_string(after) + " byte (" +
         ratio + " %)\n\n";
}

std::string FailedReport(unsigned k, unsigned n, const std::string& name) {
  return Header(k, n, name) + "Can't open file.\n\n";
}

std::string ExpectedName(const std::string& path) {
  // A drive prefix such as C: is skipped, then anything up to the last slash or backslash:
  // C:\a\b.c.png gives b.c, and C:x.png gives x.
  std::size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const std::size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos && separator + 1 > start) start = separator + 1;
  std::string name = path.substr(start);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  // Cut to 255 bytes, with control bytes and DEL shown as '?'.
  if (name.size() > 255) name.resize(255);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
  }
  return name;
}

std::vector<std::string> ExpectedToolArguments(unsigned level, const std::string& path) {
  std::vector<std::string> arguments = {
      "-q", "-np", "-nb", "-nc", "-i0", "-o" + std::to_string(static_cast<int>(level))};
  // A leading '-' would read as an option, so -- ends the options first.
  if (!path.empty() && path[0] == '-') arguments.push_back("--");
  arguments.push_back(path);
  return arguments;
}

std::string ExpectedWorkName(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  std::string stem = ExpectedName(path);
  // The extension, dot included, is taken from the full path.
  const std::string extension = path.substr(dot);
  // At most 200 bytes: the stem's first 100, then its last that fit.
  if (stem.size() + extension.size() > 200) {
    // Keeps the stem's first 100 bytes and its last 100 minus the extension's length: a 250-byte
    // stem with .png becomes 100 + 96 + 4 = 200 bytes.
    stem = stem.substr(0, 100) + stem.substr(stem.size() - (100 - extension.size()));
  }
  std::string plain = stem + extension;
  for (char& c : plain) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("._+~-").find(c) != std::string::npos;
    // Any byte outside letters, digits and ._+~- becomes '_'.
    if (!kept) c = '_';
  }
  // A leading '-' also becomes '_', so the name never starts with '-'.
  if (plain[0] == '-') plain[0] = '_';
  return plain;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Dropping a trailing CR lets CRLF output compare as plain lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Parses the reports that follow the echo and the banner. Names must not
// hold line ends.
std::vector<ParsedReport> ParseReports(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  std::vector<ParsedReport> reports;
  for (std::size_t i = 4; i + 2 < lines.size() + 1; i += 3) {
    ParsedReport report;
    const std::string& header = lines[i];
    const std::size_t slash = header.find('/');
    const std::size_t file = header.find(" file) ");
    // The number starts after the two bytes " (", the total ends at " file) ", and the name
    // follows that marker's seven bytes.
    report.number = static_cast<unsigned>(std::stoul(header.substr(2, slash - 2)));
    report.total = static_cast<unsigned>(std::stoul(header.substr(slash + 1, file - slash - 1)));
    report.name = header.substr(file + 7);
    const std::string& result = lines.at(i + 1);
    report.opened = result != "Can't open file.";
    if (report.opened) {
      const std::size_t arrow = result.find(kArrow);
      report.before = std::stoull(result.substr(0, arrow));
      // stoull stops at the first non-digit, so the text after the byte count is ignored.
      report.after = std::stoull(result.substr(arrow + kArrow.size()));
    }
    EXPECT_EQ(lines.at(i + 2), "") << "after report " << report.number;
    reports.push_back(report);
  }
  return reports;
}

// The argument vectors the stand-in logged, one per call, in no order.
// A user id that no process on the machine runs as, drawn at random from
// the top of the 32-bit range, where no system or directory service hands
// out ids.
std::string UnusedUserId() {
  std::random_device random;
  for (;;) {
    // Ids fall in [1000000000, 2000000000), and the loop draws again until one is free.
    const unsigned long id = 1000000000ul + random() % 1000000000ul;
    bool used = false;
    std::error_code error;
    // The error_code form turns a missing /proc into an empty listing, and an entry without a
    // status file reads nothing. Every number on a Uid: line is compared, from the real id to the
    // file-system id.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
          std::istringstream ids(line.substr(4));
          for (unsigned long uid; ids >> uid;) used = used || uid == id;
        }
      }
    }
    if (!used) return std::to_string(id);
  }
}

std::vector<std::string> AsUser(const std::string& user) {
  // setpriv sets the real and effective user and group ids to the same number and drops
  // supplementary groups.
  return {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
}

bool UserReachesTheBuild(const std::string& user) {
  ProcessOptions reach;
  reach.argv = AsUser(user);
  for (const char* word : {"/bin/sh", "-c", "test -x \"$0\" && test -x \"$1\"", SHRINKDIR_EXE,
                           STANDIN_DIR "/optipng"}) {
    reach.argv.push_back(word);
  }
  return RunProcess(reach).exit_code == 0;
}

std::vector<std::vector<std::string>> ReadToolCalls(const TempDir& log) {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& name : ListNames(log.Prefix())) {
    const std::string record = ReadFile(log.File(name));
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < record.size();) {
      // Each argument is length:bytes followed by one separator byte: a record starting 3:-o2
      // yields -o2 and moves at to 6.
      const std::size_t colon = record.find(':', at);
      const std::size_t length = std::stoul(record.substr(at, colon - at));
      arguments.push_back(record.substr(colon + 1, length));
      at = colon + 1 + length + 1;
    }
    calls.push_back(arguments);
  }
  return calls;
}

// The directory's entries that match, in listing order: BMPs, then PNGs.
std::vector<std::string> ListingOrder(const TempDir& dir) {
  std::vector<std::string> order;
  // All BMPs come before all PNGs, and endings are compared case-insensitively.
  for (const std::string extension : {".bmp", ".png"}) {
    for (const std::string& name : ListNames(dir.Prefix())) {
      if (name.size() < extension.size()) continue;
      std::string ending = name.substr(name.size() - extension.size());
      for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ending == extension) order.push_back(name);
    }
  }
  return order;
}

// The environment that puts the stand-in tool first on PATH, logging to log
// and doing action (when not empty) unless a file's name says otherwise.
std::vector<std::pair<std::string, std::string>> StandinEnvironment(const TempDir& log,
                                                                    const std::string& action) {
  const char* path = std::getenv("PATH");
  const std::string rest = path != nullptr ? PathListSeparator() + std::string(path) : "";
  return {{"PATH", NativePath(STANDIN_DIR) + rest},
          {"SHRINKDIR_STANDIN_LOG_DIR", log.path().string()},
          {"SHRINKDIR_STANDIN_ACTION", action}};
}

std::string RealOptimiser() { return NativePath(REAL_OPTIPNG); }

std::vector<std::pair<std::string, std::string>> RealOptimiserEnvironment() {
  const std::string tool = REAL_OPTIPNG;
  // The real tool's directory, up to its last '/', goes first on PATH; an empty or unset PATH
  // leaves only that directory.
  const std::string directory = NativePath(tool.substr(0, tool.rfind('/')));
  const char* path = std::getenv("PATH");
  return {{"PATH",
           path != nullptr && *path != '\0' ? directory + PathListSeparator() + path : directory}};
}
