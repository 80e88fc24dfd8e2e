// Parsing the arguments and listing the directory into the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/command_line.h"
#include "run/run.h"
#include "support/files.h"

namespace {

// Numbers are read as atol reads them (leading white space, a '+'), but a
// count that atol would make 0, negative or something else is a mistake.
TEST(ParseCommandLine, ReadsNumbersAsAtolDoesAndRefusesTheRest) {
  struct Case {
    const char* threads;
    const char* level;
    unsigned int want_threads;  // 0: a usage error naming that argument
    unsigned int want_level;
    const char* error;
  } const cases[] = {
      {"4", "2", 4, 2, ""},
      {"  12", "\t7", 12, 7, ""},
      {"+3", "+0", 3, 0, ""},
      {"1", "99", 1, 99, ""},  // optipng reads levels above 7 as 7
      {"4294967295", "2147483647", 4294967295u, 2147483647u, ""},
      {"007", "00", 7, 0, ""},
      {"abc", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not 'abc'"},
      {"", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not ''"},
      {" ", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not ' '"},
      {"0", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '0'"},
      {"-1", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '-1'"},
      {"7x", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '7x'"},
      {"2 ", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '2 '"},
      {"++2", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '++2'"},
      {"1\n", "2", 0, 0, "shrinkdir: THREADS must be a whole number from 1 up, not '1?'"},
      {"4294967296", "2", 0, 0, "shrinkdir: THREADS must be at most 4294967295, not '4294967296'"},
      {"99999999999999999999999", "2", 0, 0,
       "shrinkdir: THREADS must be at most 4294967295, not '99999999999999999999999'"},
      {"2", "x", 0, 0, "shrinkdir: LEVEL must be a whole number from 0 up, not 'x'"},
      {"2", "-1", 0, 0, "shrinkdir: LEVEL must be a whole number from 0 up, not '-1'"},
      {"2", "2.5", 0, 0, "shrinkdir: LEVEL must be a whole number from 0 up, not '2.5'"},
      {"2", "2147483648", 0, 0, "shrinkdir: LEVEL must be at most 2147483647, not '2147483648'"},
  };
  // Every row goes through the same four-argument call with the prefix "pics/", so only the two
  // numbers vary. The expected message quotes the argument as given, except that a control
  // character shows as '?': the "1\n" row expects '1?'.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " " + c.level);
    const char* argv[] = {"shrinkdir", "pics/", c.threads, c.level};
    const CommandLine line = ParseCommandLine(4, argv);
    if (*c.error == '\0') {
      // Streaming line.error makes a failed row show the message the parser gave instead of the
      // run action.
      EXPECT_EQ(line.action, CommandLine::Action::kRun) << line.error;
      EXPECT_EQ(line.prefix, "pics/");
      // The values come back as atol would read them: "+3" gives 3, "007" gives 7 and "\t7" gives
      // 7. Only a leftover character, a sign below one or an overflow turns into the usage error
      // checked in the else branch.
      EXPECT_EQ(line.threads, c.want_threads);
      EXPECT_EQ(line.level, c.want_level);
    } else {
      EXPECT_EQ(line.action, CommandLine::Action::kUsageError);
      EXPECT_EQ(line.error, c.error);
    }
  }
}

// Options come first; a prefix that merely looks like one still works.
TEST(ParseCommandLine, OptionsAndPrefixesThatLookLikeOptions) {
  using Action = CommandLine::Action;
  // The arguments follow the program name. The last field holds the exact error text for a
  // usage-error row and the expected prefix for every other row, so one column serves both
  // outcomes.
  struct Case {
    std::vector<const char*> arguments;
    Action action;
    const char* prefix_or_error;
  } const cases[] = {
      {{"--help"}, Action::kHelp, ""},
      {{"-h"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"-V"}, Action::kVersion, ""},
      {{"--help", "pics/", "2", "2"}, Action::kHelp, ""},
      {{"-V", "extra"}, Action::kVersion, ""},
      {{"-pics/", "2", "2"}, Action::kRun, "-pics/"},
      {{"-h/", "2", "2"}, Action::kRun, "-h/"},
      {{"--", "--help", "2", "2"}, Action::kRun, "--help"},
      {{"--", "-x/", "2", "2"}, Action::kRun, "-x/"},
      {{"-", "2", "2"}, Action::kRun, "-"},
      {{"", "2", "2"}, Action::kRun, ""},
      {{}, Action::kUsageError, "shrinkdir: missing DIR_PREFIX, THREADS and LEVEL"},
      {{"pics/"}, Action::kUsageError, "shrinkdir: missing THREADS and LEVEL after 'pics/'"},
      {{"pics/", "2"}, Action::kUsageError, "shrinkdir: missing LEVEL after '2'"},
      {{"pics/", "2", "2", "2"},
       Action::kUsageError,
       "shrinkdir: too many arguments: '2' follows LEVEL"},
      {{"pics/", "2", "2", "--help"},
       Action::kUsageError,
       "shrinkdir: too many arguments: '--help' follows LEVEL"},
      {{"--"}, Action::kUsageError, "shrinkdir: missing DIR_PREFIX, THREADS and LEVEL"},
      {{"--bogus"}, Action::kUsageError, "shrinkdir: unrecognized option '--bogus'"},
      {{"--bogus", "2", "2"}, Action::kRun, "--bogus"},
      {{"-x", "pics/", "2", "2"}, Action::kUsageError, "shrinkdir: invalid option -- 'x'"},
      // Options added later stay the prefix of a three-argument call.
      {{"--summary", "2", "2"}, Action::kRun, "--summary"},
      {{"--summary", "pics/", "2", "2"}, Action::kRun, "pics/"},
      {{"--summary", "--summary", "pics/", "2", "2"}, Action::kRun, "pics/"},
      {{"--summary", "pics/"},
       Action::kUsageError,
       "shrinkdir: missing THREADS and LEVEL after 'pics/'"},
      {{"--summary=yes", "pics/", "2", "2"},
       Action::kUsageError,
       "shrinkdir: unrecognized option '--summary=yes'"},
      {{"-n", "2", "2"}, Action::kRun, "-n"},
      {{"-r", "2", "2"}, Action::kRun, "-r"},
      {{"-rpn", "--json", "--recursive", "pics/", "2", "2"}, Action::kRun, "pics/"},
      {{"-pn", "2", "2"}, Action::kRun, "-pn"},
      {{"-pn", "pics/", "2", "2"}, Action::kRun, "pics/"},
      {{"-pnx", "pics/", "2", "2"}, Action::kUsageError, "shrinkdir: invalid option -- 'x'"},
      {{"-\x01", "pics/", "2", "2"}, Action::kUsageError, "shrinkdir: invalid option -- '?'"},
      {{"pics\n/", "2"}, Action::kUsageError, "shrinkdir: missing LEVEL after '2'"},
      {{"pics\n/"}, Action::kUsageError, "shrinkdir: missing THREADS and LEVEL after 'pics?/'"},
  };
  // argv is rebuilt for each row with "shrinkdir" in front. The trace puts each argument in
  // brackets so that an empty argument or one holding a newline is still visible when a row fails.
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"shrinkdir"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string trace;
    for (const char* argument : c.arguments) trace += std::string(" [") + argument + "]";
    SCOPED_TRACE(trace);
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.action, c.action);
    // For kHelp and kVersion rows the expected value is "", and it is compared against
    // line.prefix. Those actions must therefore leave the prefix empty.
    EXPECT_EQ(c.action == Action::kUsageError ? line.error : line.prefix, c.prefix_or_error);
  }
}

// Matching goes by name alone, so the directory x.bmp is listed as a BMP entry, and c.txt matches
// neither pattern. Every entry of the queue is the directory prefix followed by the name.
TEST(ListImageFiles, BmpEntriesFirstThenPngEntries) {
  TempDir dir;
  WriteFile(dir.File("b.png"), "x");
  WriteFile(dir.File("a.bmp"), "x");
  WriteFile(dir.File("c.txt"), "x");
  MakeDirectory(dir.File("x.bmp"));
  // The queue starts with one stale entry. Finding exactly three entries afterwards shows that
  // ListImageFiles empties the queue before filling it instead of appending.
  JobQueue queue = {"stale entry"};
  ListImageFiles(dir.Prefix(), &queue);
  ASSERT_EQ(queue.size(), 3u);
  const std::vector<std::string> got(queue.begin(), queue.end());
  // The two BMP matches come in search order, then the PNG.
  EXPECT_TRUE((got[0] == dir.File("a.bmp") && got[1] == dir.File("x.bmp")) ||
              (got[0] == dir.File("x.bmp") && got[1] == dir.File("a.bmp")));
  EXPECT_EQ(got[2], dir.File("b.png"));
}

// The prefix "pics" has no trailing separator and is glued onto the pattern as it is. The search
// therefore matches names starting with "pics" in the parent directory, such as pics1.png, and the
// queued path is the prefix plus "pics1.png". other.png does not match.
TEST(ListImageFiles, PrefixWithoutSeparatorIsPrependedAsItIs) {
  TempDir dir;
  WriteFile(dir.File("pics1.png"), "x");
  WriteFile(dir.File("other.png"), "x");
  JobQueue queue;
  ListImageFiles(dir.File("pics"), &queue);
  EXPECT_EQ(queue, JobQueue{dir.File("pics") + "pics1.png"});
}

// A prefix of "/" is the root directory itself, not an empty directory name:
// the search lists what the file system lists there. Nothing is run.
TEST(DirectorySearch, RootPrefixListsTheRootDirectory) {
  // std::filesystem::directory_iterator never yields "." or "..", so the search results below drop
  // those two names before the sets are compared.
  std::set<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/")) {
    expected.insert(entry.path().filename().string());
  }
  std::set<std::string> listed;
  // The pattern is the prefix "/" followed by "*", the same shape ListImageFiles builds from a
  // prefix.
  platform::DirectorySearch search("/*");
  // Next fills name and returns true until the listing ends. The error is read only after the
  // loop, which shows that reaching the end is not itself an error.
  for (std::string name; search.Next(&name);) {
    if (name != "." && name != "..") listed.insert(name);
  }
  EXPECT_EQ(search.error(), "");
  // A non-empty expected set keeps the final comparison from passing because both sides happen to
  // be empty.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(listed, expected);
}

}  // namespace
