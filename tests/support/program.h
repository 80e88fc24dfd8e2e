// Running the built shrinkdir and reading what it printed and did.
#ifndef SHRINKDIR_TESTS_SUPPORT_PROGRAM_H_
#define SHRINKDIR_TESTS_SUPPORT_PROGRAM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

// Whether this is a sanitizer build.
bool IsSanitized();

// Why a library of the tests' (library, its path: "" where there is none)
// cannot be preloaded into the program here, or "" when it can: only on
// POSIX, and not into a sanitizer build.
std::string PreloadUntestableReason(const std::string& library);

// Returns once condition() holds, or false after 30 seconds.
bool WaitFor(const std::function<bool()>& condition);

// The command that runs the built program with these arguments.
std::vector<std::string> ShrinkdirCommand(const std::vector<std::string>& arguments);

// The environment that puts the stand-in tool first on PATH, logging to log
// and doing action (its default when empty) unless a file's name says
// otherwise. It overrides whatever the caller's environment says of these.
std::vector<std::pair<std::string, std::string>> StandinEnvironment(const TempDir& log,
                                                                    const std::string& action);

// The real optipng that this build's tests use, as the programs under test
// spell its path, or empty when there is none (the tests that need it skip).
std::string RealOptimiser();

// The environment that puts the real optipng's directory first on PATH.
std::vector<std::pair<std::string, std::string>> RealOptimiserEnvironment();

// A user id that no process on the machine runs as, drawn at random from
// the top of the 32-bit range, so that a second copy of the suite running
// beside this one picks another.
std::string UnusedUserId();

// The words that run a command as the user with this numeric id (and group),
// without supplementary groups: setpriv, for a test that runs as root.
std::vector<std::string> AsUser(const std::string& user);

// Whether that user can reach the built program and the stand-in; not when
// the build tree lies under a directory only root may enter (a checkout in
// /root).
bool UserReachesTheBuild(const std::string& user);

// The argument vectors the stand-in logged, one per call, in no order.
std::vector<std::vector<std::string>> ReadToolCalls(const TempDir& log);

// Text as the program writes it in text mode on this platform.
std::string Native(const std::string& text);

// The expected output, with "\n" line ends (pass it through Native). Built
// here, independently of the program's own code.
std::string Echo(const std::string& prefix);
std::string Banner(const std::string& threads);
std::string Report(unsigned k, unsigned n, const std::string& name, std::uint64_t before,
                   std::uint64_t after);
std::string FailedReport(unsigned k, unsigned n, const std::string& name);

// The report name of a path by the name rule, byte by byte (no double-byte
// characters): the last component (after the last '/' or '\\', or a drive
// colon in second place) up to its last '.', at most 255 bytes, with each
// control byte (0x00 to 0x1F, 0x7F) shown as '?' as reports show it.
std::string ExpectedName(const std::string& path);

// The plain name the tool gets for the working copy of path: its report
// name and its extension, with every byte but ASCII
// letters, digits and "._+~-" (and a leading '-') made '_'.
std::string ExpectedWorkName(const std::string& path);

// The arguments the tool must receive after its own name, at this level.
std::vector<std::string> ExpectedToolArguments(unsigned level, const std::string& path);

// One report as parsed back from the output.
struct ParsedReport {
  unsigned number = 0;
  unsigned total = 0;
  std::string name;
  bool opened = false;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// The lines of text, each without its line end ("\n" or "\r\n").
std::vector<std::string> Lines(const std::string& text);

// Parses the reports that follow the echo and the banner. Names must not
// hold line ends.
std::vector<ParsedReport> ParseReports(const std::string& out);

// The directory's entries that the program lists, in its order: BMPs, then PNGs.
std::vector<std::string> ListingOrder(const TempDir& dir);

#endif  // SHRINKDIR_TESTS_SUPPORT_PROGRAM_H_
