// What the program says to the person who runs it: help, version, mistakes
// in the arguments, a missing optimiser, a prefix that lacks its separator,
// why a file failed, and the summary at a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

// The first bytes of a PNG file: the tool's failure on such a file cannot be
// put down to its content.
const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
// Long enough for the stand-in to make a complete PNG of half its size, twice.
const std::string kPngFile = TinyPng(400);

class Cli : public testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& arguments,
                    std::vector<std::pair<std::string, std::string>> environment,
                    bool stderr_terminal = false) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.environment = std::move(environment);
    process.working_directory = work_.path().string();
    process.stderr_terminal = stderr_terminal;
    return RunProcess(process);
  }

  ProcessResult RunStandin(const std::vector<std::string>& arguments, bool stderr_terminal = false) {
    return Run(arguments, StandinEnvironment(log_, ""), stderr_terminal);
  }

  // An environment whose PATH holds no optipng.
  std::vector<std::pair<std::string, std::string>> NoOptimiser() {
    return {{"PATH", NativePath(empty_.path().string())}};
  }

  TempDir dir_;
  TempDir log_;
  TempDir work_;   // the program's working directory
  TempDir empty_;  // a directory on PATH with nothing in it
};

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProcessResult result = RunStandin({option});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Usage: shrinkdir [OPTION]... DIR_PREFIX THREADS LEVEL");
    for (const char* word : {"THREADS ", "LEVEL ", "--version", "127", "shrinkdir(1)"}) {
      EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    // The statuses a stop really gives here: Windows has no signals, and
    // ends every stopped run with 130.
    if (SignalsUntestableReason().empty()) {
      EXPECT_NE(result.out.find("128+N stopped by signal N."), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out.find("signal"), std::string::npos) << result.out;
      for (const char* words : {"130 stopped by Ctrl-C,", "Ctrl-Break or closing the console."}) {
        EXPECT_NE(result.out.find(words), std::string::npos) << words << "\n" << result.out;
      }
    }
  }
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    const ProcessResult result = RunStandin({option});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], "shrinkdir " SHRINKDIR_VERSION);
    // The stand-in, first on PATH, is the optipng a run would use.
    EXPECT_EQ(lines[1].rfind("optipng: " + NativePath(STANDIN_DIR), 0), 0u) << lines[1];
  }
  const ProcessResult missing = Run({"--version"}, NoOptimiser());
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(Lines(missing.out), (std::vector<std::string>{"shrinkdir " SHRINKDIR_VERSION,
                                                          "optipng: not found on PATH"}));
}

// A mistake is status 2 with one line naming it and a hint of --help, and
// nothing on standard output; numbers that atol reads the same way still run.
TEST_F(Cli, ArgumentMistakesAreUsageErrors) {
  WriteFile(dir_.File("a.png"), kPngFile);
  const std::string prefix = dir_.Prefix();
  struct Case {
    std::vector<std::string> arguments;
    const char* error;  // empty: it runs
  } const cases[] = {
      {{prefix, "abc", "2"}, "shrinkdir: THREADS must be a whole number from 1 up, not 'abc'"},
      {{prefix, "", "2"}, "shrinkdir: THREADS must be a whole number from 1 up, not ''"},
      {{prefix, "0", "2"}, "shrinkdir: THREADS must be a whole number from 1 up, not '0'"},
      {{prefix, "-1", "2"}, "shrinkdir: THREADS must be a whole number from 1 up, not '-1'"},
      {{prefix, "99999999999", "2"},
       "shrinkdir: THREADS must be at most 4294967295, not '99999999999'"},
      {{prefix, "2", "x"}, "shrinkdir: LEVEL must be a whole number from 0 up, not 'x'"},
      {{prefix, "2", "-3"}, "shrinkdir: LEVEL must be a whole number from 0 up, not '-3'"},
      {{prefix, "2", "2x"}, "shrinkdir: LEVEL must be a whole number from 0 up, not '2x'"},
      {{"--bogus", prefix, "2", "2"}, "shrinkdir: unrecognized option '--bogus'"},
      {{"-x", prefix, "2", "2"}, "shrinkdir: invalid option -- 'x'"},
      {{prefix, "2"}, "shrinkdir: missing LEVEL after '2'"},
      {{prefix, "2", "2", "2"}, "shrinkdir: too many arguments: '2' follows LEVEL"},
      {{prefix, " 2", "+9"}, ""},
      {{"--", prefix, "+1", "\t0"}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += " [" + argument + "]";
    SCOPED_TRACE(trace);
    const ProcessResult result = RunStandin(c.arguments);
    if (*c.error == '\0') {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(ParseReports(result.out).size(), 1u) << result.out;
      continue;
    }
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // As GNU tools do: what is wrong, then where to read more.
    EXPECT_EQ(result.err,
              Native(std::string(c.error) + "\nTry 'shrinkdir --help' for more information.\n"));
  }
  EXPECT_EQ(ReadToolCalls(log_).size(), 2u) << "only the two good calls ran the tool";
}

// As a shell or xargs does: one line, status 127, and no file touched.
TEST_F(Cli, NoOptimiserNoRun) {
  WriteFile(dir_.File("a.png"), kPngHead);
  const ProcessResult result = Run({dir_.Prefix(), "2", "2"}, NoOptimiser());
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            Native("shrinkdir: optipng not found on PATH; install it, for example: apt install optipng\n"));
}

// The lookup finds the tool where the interpreter will: an empty entry of
// PATH is the working directory (on Windows, cmd.exe looks there first).
TEST_F(Cli, OptimiserInTheWorkingDirectoryIsFoundThroughAnEmptyPathEntry) {
  for (const std::string& name : ListNames(std::string(STANDIN_DIR) + "/")) {
    if (name.rfind("optipng", 0) == 0) CopyFile(std::string(STANDIN_DIR) + "/" + name, work_.File(name));
  }
  for (const std::string& name : ListNames(work_.Prefix())) {
    std::filesystem::permissions(work_.File(name), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }
  WriteFile(dir_.File("a.png"), kPngFile);
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", NativePath(empty_.path().string()) + PathListSeparator()}};
  const ProcessResult result = Run({dir_.Prefix(), "1", "1"}, environment);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, Native(Echo(dir_.Prefix()) + Banner("1") + Report(1, 1, "a", 400, 200)));
  EXPECT_EQ(result.exit_code, 0);
}

// A prefix that names a directory gets a hint; standard output stays as it
// was: the prefix still stands in front of the names it matches beside the
// directory (photos-old.png), which then cannot be opened.
TEST_F(Cli, PrefixNamingADirectoryGetsAHint) {
  MakeDirectory(dir_.File("photos"));
  WriteFile(dir_.File("photos") + "/inside.png", kPngHead);
  WriteFile(dir_.File("photos-old.png"), kPngHead);
  const std::string prefix = dir_.File("photos");
  const std::string hint = "shrinkdir: " + prefix + " is a directory; did you mean " + prefix +
                           platform::PathSeparator() + "?";
  const ProcessResult result = RunStandin({prefix, "1", "1"});
  EXPECT_EQ(result.out, Native(Echo(prefix) + Banner("1") + FailedReport(1, 1, "photosphotos-old")));
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[0], hint);
  EXPECT_EQ(lines[1].rfind("shrinkdir: " + prefix + "photos-old.png: cannot open it: ", 0), 0u);
  EXPECT_EQ(result.exit_code, 1);

  // With its separator, or naming no directory: no hint.
  for (const std::string& quiet : {dir_.File("photos") + "/", dir_.File("photo"), dir_.File("none")}) {
    SCOPED_TRACE(quiet);
    const ProcessResult other = RunStandin({quiet, "1", "1"});
    EXPECT_EQ(other.err.find("is a directory"), std::string::npos) << other.err;
  }
}

// THREADS "auto" is one worker per online processor, as getconf counts
// them; the banner shows the number.
TEST_F(Cli, AutoThreadsIsOnePerOnlineProcessor) {
  std::string cores = std::to_string(std::thread::hardware_concurrency());
  if (HasPosixShell()) {
    ProcessOptions getconf;
    getconf.argv = {"/bin/sh", "-c", "getconf _NPROCESSORS_ONLN"};
    const ProcessResult counted = RunProcess(getconf);
    ASSERT_EQ(counted.exit_code, 0) << counted.err;
    cores = Lines(counted.out).at(0);
  }
  WriteFile(dir_.File("a.png"), kPngFile);
  const ProcessResult result = RunStandin({dir_.Prefix(), "auto", "1"});
  EXPECT_EQ(result.out, Native(Echo(dir_.Prefix()) + Banner(cores) + Report(1, 1, "a", 400, 200)));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const char* wrong : {"AUTO", "auto ", "autox", "0auto"}) {
    const ProcessResult refused = RunStandin({dir_.Prefix(), wrong, "1"});
    EXPECT_EQ(refused.exit_code, 2) << wrong;
  }
}

// A prefix that matches nothing says so and names the patterns it tried,
// with the hint when the prefix is a directory without its separator; the
// run is no failure, and standard output stays the echo and the banner.
TEST_F(Cli, PrefixMatchingNothingSaysSo) {
  MakeDirectory(dir_.File("only-subdirectories"));
  MakeDirectory(dir_.File("only-subdirectories") + "/inner");
  WriteFile(dir_.File("only-subdirectories") + "/inner/deep.png", kPngHead);
  WriteFile(dir_.File("notes.txt"), "not an image");
  const std::string sep(1, platform::PathSeparator());
  struct Case {
    std::string prefix;
    bool hint;
  } const cases[] = {
      {dir_.File("only-subdirectories") + sep, false},  // a directory holding only directories
      {dir_.File("notes"), false},                      // a file's name
      {dir_.File("*.jpg"), false},                      // a wildcard that names no image
      {dir_.File("only-subdirectories"), true},         // a directory without its separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const ProcessResult result = RunStandin({c.prefix, "2", "1"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, Native(Echo(c.prefix) + Banner("2")));
    std::string expected;
    if (c.hint)
      expected =
          "shrinkdir: " + c.prefix + " is a directory; did you mean " + c.prefix + sep + "?\n";
    expected += "shrinkdir: no file matches " + c.prefix + "*.bmp or " + c.prefix + "*.png\n";
    EXPECT_EQ(result.err, Native(expected));
  }
  EXPECT_TRUE(ReadToolCalls(log_).empty());
}

// Every failed file says why in words: what the tool's end and the file's
// content tell, and the bare exit status only when nothing does.
TEST_F(Cli, EveryFailureCauseIsNamed) {
  struct Case {
    std::string name;
    std::string content;
    std::string why;
    bool needs_signals;
  } const cases[] = {
      {"text~fail-1~.png", "just some text\n", "not a PNG or BMP file by its content", false},
      {"empty~fail-1~.png", "", "not a PNG or BMP file by its content", false},
      {"killed~signal-9~.png", kPngHead, "the optimiser was killed by SIGKILL", true},
      {"too-big~signal-25~.png", kPngHead, "the optimiser was killed by SIGXFSZ", true},
      {"missing~fail-" + std::to_string(InterpreterNotFoundStatus()) + "~.png", kPngHead,
       "optipng could not be found on PATH", false},
      {"unknown~fail-3~.png", kPngHead, "the optimiser exited with status 3", false},
      {"bitmap~fail-3~.bmp", "BM" + std::string(6, '\0'), "the optimiser exited with status 3", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.needs_signals && !SignalsUntestableReason().empty()) continue;
    WriteFile(dir_.File(c.name), c.content);
    expected.push_back("shrinkdir: " + dir_.File(c.name) + ": " + c.why);
  }
  const ProcessResult result = RunStandin({dir_.Prefix(), "2", "1"});
  // Only the program's own lines: sh reports a death by signal too.
  std::vector<std::string> lines;
  for (const std::string& line : Lines(result.err)) {
    if (line.rfind("shrinkdir: ", 0) == 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << result.err;
  EXPECT_EQ(ParseReports(result.out).size(), expected.size()) << result.out;
  EXPECT_EQ(result.exit_code, 1);
}

// The real optimiser on a text file named like a PNG, and on PNGs and a BMP
// cut short: the reason carries optipng's own first error line, and nothing
// of the second run that asked for it stays behind.
TEST_F(Cli, TextFileNamedPngIsNamedWithTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no real optipng";
  WriteFile(dir_.File("fake.png"), "not an image at all\n");
  const ProcessResult result = Run({dir_.Prefix(), "1", "1"}, RealOptimiserEnvironment());
  EXPECT_EQ(result.err, Native("shrinkdir: " + dir_.File("fake.png") +
                               ": not a PNG or BMP file by its content"
                               " (optipng: Unrecognized image file format)\n"));
  EXPECT_EQ(result.out, Native(Echo(dir_.Prefix()) + Banner("1") + Report(1, 1, "fake", 20, 20)));
  EXPECT_EQ(result.exit_code, 1);

  TempDir cut;
  const std::string png = MakePng(40, 40, 1);
  const std::string bmp = MakeBmp(40, 40, 2);
  WriteFile(cut.File("half.png"), png.substr(0, png.size() / 2));
  WriteFile(cut.File("start.bmp"), bmp.substr(0, 100));
  const ProcessResult both = Run({cut.Prefix(), "2", "1"}, RealOptimiserEnvironment());
  EXPECT_EQ(both.exit_code, 1);
  std::vector<std::string> lines = Lines(both.err);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u) << both.err;
  // optipng's words for these vary with its version; each has some.
  for (const std::string& line : lines) {
    const std::string start = "the optimiser exited with status 1 (optipng: ";
    EXPECT_NE(line.find(": " + start), std::string::npos) << line;
    EXPECT_GT(line.size(), line.find(start) + start.size() + 1) << line;
    EXPECT_EQ(line.back(), ')') << line;
  }
  EXPECT_EQ(ListNames(cut.Prefix()).size(), 2u) << "something was left beside the images";
}

// A person at a terminal gets a summary on standard error; standard output
// stays as it was.
TEST_F(Cli, SummaryOnlyWhenStandardErrorIsATerminal) {
  if (const std::string why = TerminalUntestableReason(); !why.empty()) GTEST_SKIP() << why;
  // The same files twice, as the tool changes them.
  TempDir other;
  for (const TempDir* dir : {&dir_, &other}) {
    WriteFile(dir->File("a.png"), kPngFile);
    WriteFile(dir->File("b~fail-2~.png"), kPngHead);
  }
  const ProcessResult piped = RunStandin({other.Prefix(), "1", "1"});
  const ProcessResult terminal = RunStandin({dir_.Prefix(), "1", "1"}, true);
  EXPECT_EQ(terminal.out, Native(Echo(dir_.Prefix()) + Banner("1") + Report(1, 2, "a", 400, 200) +
                                 Report(2, 2, "b~fail-2~", 8, 8)));
  EXPECT_EQ(terminal.exit_code, 1);
  const std::string failure = "shrinkdir: " + dir_.File("b~fail-2~.png") + ": the optimiser exited with status 2";
  EXPECT_EQ(Lines(piped.err), std::vector<std::string>{"shrinkdir: " + other.File("b~fail-2~.png") +
                                                       ": the optimiser exited with status 2"});
  const std::vector<std::string> lines = Lines(terminal.err);
  ASSERT_EQ(lines.size(), 2u) << terminal.err;
  EXPECT_EQ(lines[0], failure);
  const std::string start =
      "shrinkdir: 2 of 2 files reported, 1 failed; 408 bytes before, 208 after (50.9804 %); ";
  ASSERT_EQ(lines[1].rfind(start, 0), 0u) << lines[1];
  // Then the seconds with one decimal: "0.5 s".
  const std::string time = lines[1].substr(start.size());
  const std::size_t dot = time.find('.');
  ASSERT_TRUE(dot != std::string::npos && dot > 0 && time.substr(dot + 2) == " s") << time;
  for (std::size_t i = 0; i <= dot + 1; ++i) {
    if (i != dot) {
      EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << time;
    }
  }
}

}  // namespace
