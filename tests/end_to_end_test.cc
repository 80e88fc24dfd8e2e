// The built program, run as users run it: with the real optipng on real
// images, and with the stand-in tool for what the real one will not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "support/files.h"
#include "support/odd_entries.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

const std::string kTryHelp = "Try 'shrinkdir --help' for more information.\n";

const char* kNoRealOptimiser = "no real optipng: configure with SHRINKDIR_TEST_OPTIPNG=<its path>";

class EndToEnd : public testing::Test {
 protected:
  // Whatever a test does, nothing may appear in its programs' working
  // directory (a name run as a command would write there).
  void TearDown() override {
    EXPECT_TRUE(ListNames(work_.Prefix()).empty()) << "something was left in the working directory";
  }

  struct Options {
    bool standin = false;
    std::string action;             // the stand-in's default action
    std::string working_directory;  // empty: work_
    std::size_t close_stdout_after = 0;
  };

  ProcessResult Run(const std::vector<std::string>& arguments, const Options& options) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.working_directory =
        options.working_directory.empty() ? work_.path().string() : options.working_directory;
    process.close_stdout_after = options.close_stdout_after;
    process.environment =
        options.standin ? StandinEnvironment(log_, options.action) : RealOptimiserEnvironment();
    return RunProcess(process);
  }

  ProcessResult RunStandin(const std::vector<std::string>& arguments,
                           const std::string& action = "") {
    Options options;
    options.standin = true;
    options.action = action;
    return Run(arguments, options);
  }

  ProcessResult RunReal(const std::vector<std::string>& arguments) { return Run(arguments, {}); }

  // The size optipng itself leaves for these bytes at this level, run by
  // hand on a copy.
  std::uint64_t OptimisedSize(const std::string& data, const std::string& extension,
                              unsigned level) {
    TempDir scratch;
    const std::string file = scratch.File("f" + extension);
    WriteFile(file, data);
    ProcessOptions process;
    process.argv = {
        RealOptimiser(), "-q", "-np", "-nb", "-nc", "-i0", "-o" + std::to_string(level), file};
    process.working_directory = scratch.path().string();
    const ProcessResult result = RunProcess(process);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return FileSize(file);
  }

  // What optipng itself makes of these bytes at this level, run by hand on a
  // copy: the PNG rewritten, or the BMP's new PNG.
  std::string OptimisedBytes(const std::string& data, const std::string& extension,
                             unsigned level) {
    TempDir scratch;
    WriteFile(scratch.File("f" + extension), data);
    ProcessOptions process;
    process.argv = {RealOptimiser(),
                    "-q",
                    "-np",
                    "-nb",
                    "-nc",
                    "-i0",
                    "-o" + std::to_string(level),
                    scratch.File("f" + extension)};
    process.working_directory = scratch.path().string();
    const ProcessResult result = RunProcess(process);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return ReadFile(scratch.File("f.png"));
  }

  TempDir dir_;
  TempDir log_;
  TempDir work_;  // the programs' working directory
};

TEST_F(EndToEnd, OneWorkerPrintsEveryReportExactlyWithTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::map<std::string, std::string> files = {
      {"alpha.png", MakePng(64, 48, 1)},
      {"beta.b.png", MakePng(40, 40, 2)},
      {"gamma.bmp", MakeBmp(32, 20, 3)},
  };
  const std::map<std::string, std::string> report_names = {
      {"alpha.png", "alpha"}, {"beta.b.png", "beta.b"}, {"gamma.bmp", "gamma"}};
  for (const auto& [name, data] : files) WriteFile(dir_.File(name), data);
  const std::vector<std::string> order = ListingOrder(dir_);
  ASSERT_EQ(order.size(), 3u);

  std::string expected = Echo(dir_.Prefix()) + Banner("1");
  unsigned k = 0;
  for (const std::string& name : order) {
    const std::string& data = files.at(name);
    const bool bmp = name.size() > 4 && name.substr(name.size() - 4) == ".bmp";
    // A BMP is converted to a new PNG beside it and itself left as it was.
    const std::uint64_t after = bmp ? data.size() : OptimisedSize(data, ".png", 3);
    if (!bmp) {
      ASSERT_LT(after, data.size());
    }
    expected += Report(++k, 3, report_names.at(name), data.size(), after);
  }

  const ProcessResult result = RunReal({dir_.Prefix(), "1", "3"});
  EXPECT_EQ(result.out, Native(expected));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(FileSize(dir_.File("gamma.bmp")), files.at("gamma.bmp").size());
  EXPECT_TRUE(Exists(dir_.File("gamma.png"))) << "the BMP was handed to the optimiser";
}

// A second run over a folder whose BMPs the first converted: each BMP is
// skipped, with one line, and nothing fails; its PNG is left exactly as the
// first run made it (optimised as a PNG of its own, if at all).
TEST_F(EndToEnd, SecondRunOverConvertedBmpsSucceeds) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::string a = MakeBmp(40, 30, 1);
  const std::string b = MakeBmp(24, 24, 2);
  WriteFile(dir_.File("a.bmp"), a);
  WriteFile(dir_.File("B.BMP"), b);
  const ProcessResult first = RunReal({dir_.Prefix(), "2", "2"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(Exists(dir_.File("a.png")) && Exists(dir_.File("B.png")));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string a_png = ReadFile(dir_.File("a.png"));
    const ProcessResult again = RunReal({dir_.Prefix(), "2", "2"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const std::vector<std::string> lines = Lines(again.err);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "shrinkdir: " + dir_.File("a.bmp") + ": a.png already exists; skipped",
                  "shrinkdir: " + dir_.File("B.BMP") + ": B.png already exists; skipped"}))
        << again.err;
    // Each BMP's report shows it as it is; the PNGs are much smaller.
    std::multiset<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports,
        expected = {{"a", a.size(), a.size()}, {"B", b.size(), b.size()}};
    const std::vector<ParsedReport> parsed = ParseReports(again.out);
    EXPECT_EQ(parsed.size(), 4u);
    for (const ParsedReport& report : parsed) {
      EXPECT_EQ(report.total, 4u);
      if (report.before == a.size() || report.before == b.size()) {
        reports.emplace(report.name, report.before, report.after);
      }
    }
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(ReadFile(dir_.File("a.bmp")), a);
    EXPECT_EQ(ReadFile(dir_.File("B.BMP")), b);
    // The first re-run may still optimise the new PNGs as PNGs; the second
    // finds them as they were.
    if (round == 1) {
      EXPECT_TRUE(ReadFile(dir_.File("a.png")) == a_png);
    }
  }
  EXPECT_EQ(ListNames(dir_.Prefix()).size(), 4u);
}

// --summary into a pipe: every kind of outcome counted once, the bytes saved
// and the BMP's new PNG as optipng itself makes them; then the totals line
// that a terminal gets. Standard output is what it is without the option.
TEST_F(EndToEnd, SummaryIntoAPipeCountsEveryOutcome) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::string big = MakePng(64, 48, 1);
  const std::string bitmap = MakeBmp(32, 20, 2);
  const std::string done = OptimisedBytes(MakePng(30, 30, 3), ".png", 2);
  const std::string fake = "not an image\n";
  const std::string skipped_bmp = MakeBmp(10, 10, 4);
  WriteFile(dir_.File("big.png"), big);
  WriteFile(dir_.File("bitmap.bmp"), bitmap);
  WriteFile(dir_.File("done.png"), done);
  WriteFile(dir_.File("done.bmp"), skipped_bmp);
  WriteFile(dir_.File("fake.png"), fake);
  const std::uint64_t big_after = OptimisedBytes(big, ".png", 2).size();
  const std::uint64_t made = OptimisedBytes(bitmap, ".bmp", 2).size();
  ASSERT_LT(big_after, big.size());
  ASSERT_EQ(OptimisedBytes(done, ".png", 2).size(), done.size()) << "done.png is not a fixed point";

  TempDir twin;  // the same files, run without the option
  for (const std::string& name : ListNames(dir_.Prefix()))
    CopyFile(dir_.File(name), twin.File(name));

  const ProcessResult result = RunReal({"--summary", dir_.Prefix(), "1", "2"});
  EXPECT_EQ(result.exit_code, 1);  // fake.png
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2], "shrinkdir: 2 optimised, 1 unchanged, 1 skipped, 1 failed; " +
                                         std::to_string(big.size() - big_after) +
                                         " bytes saved; 1 PNG made from a BMP (" +
                                         std::to_string(made) + " bytes)");
  const std::uint64_t before =
      big.size() + bitmap.size() + done.size() + skipped_bmp.size() + fake.size();
  const std::uint64_t after =
      big_after + bitmap.size() + done.size() + skipped_bmp.size() + fake.size();
  const std::string totals = "shrinkdir: 5 of 5 files reported, 1 failed; " +
                             std::to_string(before) + " bytes before, " + std::to_string(after) +
                             " after (";
  EXPECT_EQ(lines.back().rfind(totals, 0), 0u) << lines.back();
  EXPECT_EQ(lines.back().substr(lines.back().size() - 2), " s");

  const ProcessResult plain = RunReal({twin.Prefix(), "1", "2"});
  EXPECT_EQ(plain.err.find(" optimised, "), std::string::npos) << "the summary without --summary";
  using Sizes = std::multiset<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  Sizes with, without;
  for (const ParsedReport& report : ParseReports(result.out))
    with.emplace(report.name, report.before, report.after);
  for (const ParsedReport& report : ParseReports(plain.out))
    without.emplace(report.name, report.before, report.after);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.size(), 5u);
}

// The BMP whose PNG exists is skipped before the tool: no optimiser runs on
// it, and a dangling link in the PNG's place counts as existing.
TEST_F(EndToEnd, BmpWhosePngExistsNeverReachesTheTool) {
  WriteFile(dir_.File("taken.bmp"), "BM" + std::string(60, 'x'));
  WriteFile(dir_.File("taken.png"), "a file in the way");
  WriteFile(dir_.File("free.bmp"), "BM" + std::string(60, 'y'));
  const bool links = HasPosixShell();
  if (links) {
    WriteFile(dir_.File("linked.bmp"), "BM" + std::string(60, 'z'));
    ASSERT_EQ(MakeEntry("link to file", dir_.File("linked.png"), "nowhere.png"), "");
  }
  const ProcessResult result = RunStandin({dir_.Prefix(), "1", "1"}, "keep");
  std::set<std::string> called;
  for (const auto& call : ReadToolCalls(log_)) called.insert(ExpectedName(call.back()));
  EXPECT_EQ(called.count("taken"), 1u) << "taken.png is still a PNG to optimise";
  EXPECT_EQ(called.count("free"), 1u);
  EXPECT_EQ(called.count("linked"), 0u);
  // taken.bmp and taken.png have one report name: the PNG is called once.
  std::size_t taken_calls = 0;
  for (const auto& call : ReadToolCalls(log_))
    taken_calls += call.back().find("taken") != std::string::npos;
  EXPECT_EQ(taken_calls, 1u);
  const std::vector<std::string> lines = Lines(result.err);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "shrinkdir: " + dir_.File("taken.bmp") + ": taken.png already exists; skipped"),
      lines.end())
      << result.err;
  if (links) {
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "shrinkdir: " + dir_.File("linked.bmp") + ": linked.png already exists; skipped"),
        lines.end())
        << result.err;
  }
}

// Names the command interpreter would love to interpret.
std::vector<std::string> HostileNames() {
  std::vector<std::string> names = {
      "with space.png",
      "dq\"uote.png",
      "sq'uote.png",
      "$HOME.png",
      "$(touch pwned).png",
      "`touch pwned`.png",
      "semi;colon.png",
      "amp&ersand.png",
      "pi|pe.png",
      "per%PATH%cent.png",
      "bang!.png",
      "star*.png",
      "ques?tion.png",
      "back\\slash.png",
      "\x80\xFE\xFF latin1 \xE9.png",
      "UPPER.PNG",
      std::string(236, 'L') + ".png",  // 240 bytes
      "per%cent%.png",
      "caret^%OS%^.png",
      "(paren) & [bracket] {brace}.png",
      "=equals,comma;.png",
  };
  std::vector<std::string> allowed;
  for (const std::string& name : names) {
    if (NameAllowed(name)) allowed.push_back(name);
  }
  return allowed;
}

TEST_F(EndToEnd, HostileNamesAreOptimisedByTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::string png = MakePng(30, 30, 9);
  std::vector<std::string> names;
  for (std::string name : HostileNames()) {
    // optipng backs the file up as PATH.bak, which must be a path here too.
    const std::size_t room = LongestPath() - 4 - dir_.Prefix().size();
    if (name.size() > room) name = std::string(room - 4, 'L') + ".png";
    names.push_back(name);
  }
  for (const std::string& name : names) WriteFile(dir_.File(name), png);
  const std::uint64_t optimised = OptimisedSize(png, ".png", 2);

  const ProcessResult result = RunReal({dir_.Prefix(), "3", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), names.size());
  std::multiset<std::string> reported;
  for (const ParsedReport& report : reports) {
    reported.insert(report.name);
    EXPECT_EQ(report.before, png.size()) << report.name;
    EXPECT_EQ(report.after, optimised) << report.name;
  }
  std::multiset<std::string> expected;
  for (const std::string& name : names) {
    expected.insert(ExpectedName(name));
    EXPECT_EQ(FileSize(dir_.File(name)), optimised) << name;
  }
  EXPECT_EQ(reported, expected);
  // Nothing was executed, here or in the working directory.
  EXPECT_EQ(ListNames(dir_.Prefix()).size(), names.size());
  EXPECT_FALSE(Exists(work_.File("pwned")));
}

// Names of 252 to 255 bytes leave optipng no room for the suffix it adds to
// the name it works on; the working copy's shorter name does. A BMP of such
// a name gets its PNG too.
TEST_F(EndToEnd, LongestNamesAreOptimisedByTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::string png = MakePng(30, 30, 9);
  std::vector<std::string> names;
  for (std::size_t length = 252; length <= 255; ++length) {
    if (dir_.Prefix().size() + length > LongestPath()) break;
    names.push_back(std::string(length - 4, 'n') + std::to_string(length).substr(2) + ".png");
    names.back().erase(0, 1);
  }
  if (names.empty()) GTEST_SKIP() << "paths here are too short for such names";
  for (const std::string& name : names) WriteFile(dir_.File(name), png);
  const std::string bmp_stem(251 - 4, 'b');
  WriteFile(dir_.File(bmp_stem + ".bmp"), MakeBmp(12, 12, 3));
  const std::uint64_t optimised = OptimisedSize(png, ".png", 2);

  const ProcessResult result = RunReal({dir_.Prefix(), "2", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const std::string& name : names)
    EXPECT_EQ(FileSize(dir_.File(name)), optimised) << name.size();
  EXPECT_TRUE(Exists(dir_.File(bmp_stem + ".png")));
}

// Every path reaches the tool as it is, and every report names its file
// exactly, with a prefix and with none (names then start the path).
// No name or prefix of the user's reaches the interpreter: the tool gets a
// plain name of the working copy, made only of letters, digits and "._+~-".
TEST_F(EndToEnd, ToolReceivesOnlyAPlainWorkingName) {
  std::vector<std::string> names = HostileNames();
  for (const char* name : {"new\nline.png", "-option-like.png", "-.bmp"}) {
    if (NameAllowed(name)) names.push_back(name);
  }
  const std::vector<std::string> order = ListingOrder(dir_);
  for (const std::string& name : names) WriteFile(dir_.File(name), ImageOfSize(name, 200));
  const std::vector<std::string> listed = ListingOrder(dir_);

  for (const std::string& prefix : {dir_.Prefix(), std::string()}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    for (const std::string& name : names) WriteFile(dir_.File(name), ImageOfSize(name, 200));
    for (const std::string& name : ListNames(dir_.Prefix())) {
      if (std::find(names.begin(), names.end(), name) == names.end())
        std::remove(dir_.File(name).c_str());
    }
    for (const std::string& call : ListNames(log_.Prefix())) std::remove(log_.File(call).c_str());
    Options options;
    options.standin = true;
    options.working_directory = dir_.path().string();
    const ProcessResult result = Run({prefix, "1", "7"}, options);

    std::string expected = Echo(prefix) + Banner("1");
    unsigned k = 0;
    for (const std::string& name : listed) {
      // A BMP keeps its size; its PNG is made beside it.
      const bool bmp = name.size() > 4 && name.substr(name.size() - 4) == ".bmp";
      expected += Report(++k, static_cast<unsigned>(names.size()), ExpectedName(name), 200,
                         bmp ? 200 : 100);
    }
    EXPECT_EQ(result.out, Native(expected));
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::multiset<std::vector<std::string>> calls;
    for (const auto& call : ReadToolCalls(log_)) calls.insert(call);
    std::multiset<std::vector<std::string>> expected_calls;
    for (const std::string& name : names)
      expected_calls.insert(ExpectedToolArguments(7, ExpectedWorkName(name)));
    EXPECT_EQ(calls, expected_calls);
  }
}

// With no prefix the names are bare, and one may start with '-'.
TEST_F(EndToEnd, EmptyPrefixWorksInTheCurrentDirectory) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  const std::string png = MakePng(30, 30, 4);
  WriteFile(dir_.File("-h.png"), png);
  WriteFile(dir_.File("plain.png"), png);
  Options options;
  options.working_directory = dir_.path().string();
  const ProcessResult result = Run({"", "2", "2"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::uint64_t optimised = OptimisedSize(png, ".png", 2);
  EXPECT_EQ(FileSize(dir_.File("-h.png")), optimised);
  EXPECT_EQ(FileSize(dir_.File("plain.png")), optimised);
  const std::string start = Native(Echo("") + Banner("2"));
  EXPECT_EQ(result.out.substr(0, start.size()), start);
}

// Paths as long as the platform allows, far beyond the old fixed buffers.
TEST_F(EndToEnd, LongPrefixAndLongNames) {
  const std::size_t name_length = std::min<std::size_t>(240, LongestPath() - dir_.Prefix().size());
  std::string sub = dir_.Prefix();
  for (char d = 'a'; sub.size() + 121 + name_length <= LongestPath() && d < 'g'; ++d) {
    sub += std::string(120, d) + "/";
  }
  MakeDirectory(sub);
  const std::string stem(name_length - 4, 'n');
  WriteFile(sub + stem + ".png", TinyPng(200));

  const ProcessResult result = RunStandin({sub, "1", "2"});
  EXPECT_EQ(result.out, Native(Echo(sub) + Banner("1") + Report(1, 1, stem, 200, 100)));
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(EndToEnd, SizesBeyond32Bits) {
  const std::uint64_t size = 5ULL << 30;
  std::filesystem::path big = dir_.path() / "big.png";
  { WriteFile(big.string(), ""); }
  std::filesystem::resize_file(big, size);  // sparse: takes no real space
  const ProcessResult result = RunStandin({dir_.Prefix(), "1", "2"}, "keep");
  EXPECT_EQ(result.out,
            Native(Echo(dir_.Prefix()) + Banner("1") + Report(1, 1, "big", size, size)));
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(EndToEnd, EmptyFileReportsHundredPercent) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  WriteFile(dir_.File("empty.png"), "");
  // The real optimiser rejects an empty file: reported, and a failure.
  const ProcessResult result = RunReal({dir_.Prefix(), "1", "2"});
  EXPECT_EQ(result.out, Native(Echo(dir_.Prefix()) + Banner("1") + Report(1, 1, "empty", 0, 0)));
  EXPECT_EQ(result.exit_code, 1);
}

// How each kind of trouble ends: standard output, and the exit status.
struct StatusCase {
  const char* what;
  std::vector<std::string> files;  // '/' at the end makes a directory
  std::string threads;
  int exit_code;
  std::vector<std::string> lines;  // expected reports, in queue order (one worker)
};

TEST_F(EndToEnd, ExitStatusFollowsWhatHappened) {
  const StatusCase cases[] = {
      {"all succeed", {"a.png", "b.bmp"}, "1", 0, {"b 200 200", "a 200 100"}},
      {"tool fails", {"a~fail-3~.png"}, "1", 1, {"a~fail-3~ 200 200"}},
      {"tool exits 255", {"a~fail-255~.png"}, "1", 1, {"a~fail-255~ 200 200"}},
      {"tool killed", {"a~signal-9~.png"}, "1", 1, {"a~signal-9~ 200 200"}},
      {"tool deletes the file", {"a~delete~.png"}, "1", 1, {"a~delete~ 200 200"}},
      {"tool leaves no PNG", {"a~grow~.png"}, "1", 1, {"a~grow~ 200 200"}},
      {"tool leaves it as it was", {"a~keep~.png"}, "1", 0, {"a~keep~ 200 200"}},
      {"directory named like an image", {"x.bmp/"}, "1", 1, {"x -"}},
      {"nothing to do", {"a.txt"}, "4", 0, {}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        MakeDirectory(dir.File(file.substr(0, file.size() - 1)));
      } else {
        WriteFile(dir.File(file), ImageOfSize(file, 200));
      }
    }
    const ProcessResult result = RunStandin({dir.Prefix(), c.threads, "1"});
    std::string expected = Echo(dir.Prefix()) + Banner(c.threads);
    unsigned k = 0;
    for (const std::string& line : c.lines) {
      std::istringstream words(line);
      std::string name, before, after;
      words >> name >> before >> after;
      expected += before == "-" ? FailedReport(++k, static_cast<unsigned>(c.lines.size()), name)
                                : Report(++k, static_cast<unsigned>(c.lines.size()), name,
                                         std::stoull(before), std::stoull(after));
    }
    EXPECT_EQ(result.out, Native(expected));
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  }
}

TEST_F(EndToEnd, WrongArgumentCountPrintsUsage) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{}, "missing DIR_PREFIX, THREADS and LEVEL"},
      {{dir_.Prefix()}, "missing THREADS and LEVEL after '" + dir_.Prefix() + "'"},
      {{dir_.Prefix(), "1"}, "missing LEVEL after '1'"},
      {{dir_.Prefix(), "1", "2", "3"}, "too many arguments: '3' follows LEVEL"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = RunStandin(c.arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Native("shrinkdir: " + c.error + "\n" + kTryHelp));
  }
}

// A negative count once wrapped to 4294967295 workers, one tool per file at
// once; a count of 0 processed nothing. Both are mistakes now, and no file
// is touched.
TEST_F(EndToEnd, ThreadCountBelowOneIsAUsageError) {
  for (const char* name : {"a.png", "b.png", "c.png"}) WriteFile(dir_.File(name), "1234");
  for (const char* threads : {"-1", "0"}) {
    const ProcessResult result = RunStandin({dir_.Prefix(), threads, "2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 2);
  }
  EXPECT_TRUE(ReadToolCalls(log_).empty());
  EXPECT_EQ(FileSize(dir_.File("a.png")), 4u);
}

// Many workers (hundreds where the platform allows), most starting well
// after the first reports.
TEST_F(EndToEnd, NumbersRunOneToNOnceEachWithManyWorkers) {
  constexpr unsigned kFiles = 300;
  for (unsigned i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 3 ? ".png" : ".bmp");
    WriteFile(dir_.File(name), ImageOfSize(name, 200));
  }
  const ProcessResult result = RunStandin({dir_.Prefix(), std::to_string(ManyWorkers()), "1"});
  // Where the interpreter itself now and then misses the tool under this
  // load, such a file fails, is named, and still counts in the numbering.
  std::set<std::string> missed;
  for (const std::string& line : Lines(result.err)) {
    // The interpreter's own words pass through unchanged.
    if (line.rfind("shrinkdir: ", 0) != 0) continue;
    const std::string path = InterpreterMissedTool(line);
    EXPECT_FALSE(path.empty()) << line;
    missed.insert(ExpectedName(path));
  }
  EXPECT_EQ(result.exit_code, missed.empty() ? 0 : 1) << result.err;
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), kFiles);
  std::set<unsigned> numbers;
  std::set<std::string> names;
  for (const ParsedReport& report : reports) {
    EXPECT_EQ(report.total, kFiles);
    numbers.insert(report.number);
    names.insert(report.name);
    const bool bmp = std::stoul(report.name.substr(1)) % 3 == 0;
    EXPECT_EQ(report.after, missed.count(report.name) != 0 || bmp ? 200u : 100u) << report.name;
  }
  EXPECT_EQ(numbers.size(), kFiles);
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), kFiles);
  EXPECT_EQ(names.size(), kFiles);
}

// Ctrl-C at a terminal reaches the whole foreground process group: here the
// first tools send it themselves, and either survive it (finishing their
// file first) or die of it.
TEST_F(EndToEnd, InterruptStopsTheRunPromptly) {
  if (!InterruptUntestableReason().empty()) GTEST_SKIP() << InterruptUntestableReason();
  for (const char* action : {"interrupt", "interrupt-die"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    TempDir log;
    constexpr unsigned kFiles = 12;
    for (unsigned i = 0; i < kFiles; ++i)
      WriteFile(dir.File("f" + std::to_string(i) + ".png"), "abcd");
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "1"});
    process.environment = StandinEnvironment(log, action);
    process.working_directory = work_.path().string();
    const ProcessResult result = RunProcess(process);
    EXPECT_TRUE(result.signal == SIGINT || result.exit_code == 130)
        << "exit " << result.exit_code << " signal " << result.signal;
    // Only the files already running when the interrupt came were started.
    EXPECT_LE(ReadToolCalls(log).size(), 2u);
    EXPECT_LE(ParseReports(result.out).size(), 2u) << result.out << result.err;
  }
}

// One report per file even when only some of the workers can be created:
// a huge stack size and a small address space leave room for a few threads.
TEST_F(EndToEnd, RunGoesOnWhenThreadsCannotBeCreated) {
  if (IsSanitized()) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  if (!HasPosixShell()) GTEST_SKIP() << "needs the shell's ulimit to make thread creation fail";
  constexpr unsigned kFiles = 40;
  for (unsigned i = 0; i < kFiles; ++i)
    WriteFile(dir_.File("f" + std::to_string(i) + ".png"), "abcd");
  ProcessOptions process;
  process.argv = {"/bin/sh",
                  "-c",
                  "ulimit -s 1000000 && ulimit -v 4000000 && exec \"$0\" \"$@\"",
                  SHRINKDIR_EXE,
                  dir_.Prefix(),
                  std::to_string(kFiles),
                  "1"};
  process.environment = StandinEnvironment(log_, "keep");
  process.working_directory = work_.path().string();
  const ProcessResult result = RunProcess(process);
  EXPECT_NE(result.err.find("shrinkdir: cannot start worker thread "), std::string::npos)
      << result.err;
  EXPECT_EQ(ParseReports(result.out).size(), kFiles);
  EXPECT_EQ(result.exit_code, 0);
}

// With too few descriptors (ulimit -n), every file would fail only after a
// long wait, and a dead run's room could not be removed: the run fails at
// once, saying why, and touches nothing.
TEST_F(EndToEnd, TooFewOpenFilesFailAtOnce) {
  if (IsSanitized()) GTEST_SKIP() << "the sanitizers' own files need descriptors of their own";
  if (!HasPosixShell()) GTEST_SKIP() << "needs the shell's ulimit";
  const std::string png = TinyPng(200);
  WriteFile(dir_.File("a.png"), png);
  ProcessOptions process;
  process.argv = {
      "/bin/sh", "-c", "ulimit -n 8 && exec \"$0\" \"$@\"", SHRINKDIR_EXE, dir_.Prefix(), "1", "1"};
  process.environment = StandinEnvironment(log_, "shrink");
  process.working_directory = work_.path().string();
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "shrinkdir: only 8 files may be open at once (ulimit -n); a run needs 10\n");
  EXPECT_EQ(ListNames(dir_.Prefix()), std::vector<std::string>{"a.png"});
  EXPECT_EQ(ReadFile(dir_.File("a.png")), png);
}

// Results that wait for a slow disk hold no descriptors: with twenty at
// most, and the first trip to the disk held up until every worker has
// results waiting and commits one of its own, every file is still done.
TEST_F(EndToEnd, ResultsWaitingForTheDiskHoldNoDescriptors) {
  if (IsSanitized()) GTEST_SKIP() << "the sanitizers' own files need descriptors of their own";
  if (!PreloadUntestableReason(HOLD_UP_LIBRARY).empty()) {
    GTEST_SKIP() << PreloadUntestableReason(HOLD_UP_LIBRARY);
  }
  constexpr unsigned kFiles = 20;
  for (unsigned i = 0; i < kFiles; ++i) {
    WriteFile(dir_.File("f" + std::to_string(i) + ".png"), TinyPng(200));
  }
  TempDir hold;
  ProcessOptions process;
  process.argv = {
      "/bin/sh", "-c", "ulimit -n 20 && exec \"$0\" \"$@\"", SHRINKDIR_EXE, dir_.Prefix(),
      "2",       "1"};
  process.environment = StandinEnvironment(log_, "shrink");
  process.environment.emplace_back("LD_PRELOAD", HOLD_UP_LIBRARY);
  process.environment.emplace_back("SHRINKDIR_HOLD_UP", "result-sync");
  process.environment.emplace_back("SHRINKDIR_HOLD_UP_DIR", hold.path().string());
  process.working_directory = work_.path().string();
  bool piled_up = false;
  process.while_running = [&](long) {
    // Two results waiting for each worker, and one more each that it
    // commits itself.
    piled_up = WaitFor([&] {
      return Exists(hold.File("result-sync.reached")) && ReadToolCalls(log_).size() >= 6;
    });
    WriteFile(hold.File("result-sync.go"), "");
  };
  const ProcessResult result = RunProcess(process);
  EXPECT_TRUE(piled_up);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  EXPECT_EQ(reports.size(), kFiles);
  for (const ParsedReport& report : reports) EXPECT_EQ(report.after, 100u) << report.name;
}

// Whole transcripts written out by hand, compared byte for byte: the format,
// the name rule and the ratio, checked without the program's own code. Each
// directory has at most one BMP and one PNG, so that the order is known, and
// the prefix is relative to the working directory.
struct TranscriptCase {
  const char* what;
  std::vector<std::string> arguments;
  std::string action;                                      // the stand-in's default
  std::vector<std::pair<std::string, std::size_t>> files;  // name and size, under pics/
  std::string out;
  int exit_code;
};

TEST_F(EndToEnd, TranscriptsMatchWhatIsWrittenOutByHand) {
  const TranscriptCase cases[] = {
      {"ratios, and a name with two dots",
       {"pics/", "1", "2"},
       "truncate-600",
       {{"photo.bmp", 1200}, {"a.b.png", 900}, {"notes.txt", 10}, {"x.png.txt", 10}},
       "pics/\n"
       "\n"
       "Begin Compression with 1 thread.\n"
       "\n"
       " (1/2 file) photo\n"
       "1200 \x81\xA8 1200 byte (100 %)\n"
       "\n"
       " (2/2 file) a.b\n"
       "900 \x81\xA8 600 byte (66.6667 %)\n"
       "\n",
       0},
      {"unchanged, upper-case extension, more threads than files",
       {"pics/", "3", "7"},
       "keep",
       {{"UP.PNG", 1000}},
       "pics/\n"
       "\n"
       "Begin Compression with 3 thread.\n"
       "\n"
       " (1/1 file) UP\n"
       "1000 \x81\xA8 1000 byte (100 %)\n"
       "\n",
       0},
      {"no prefix, and a name like an option",
       {"", "1", "2"},
       "",
       {{"z.bmp", 300}, {"-h.png", 400}},
       "\n"
       "\n"
       "Begin Compression with 1 thread.\n"
       "\n"
       " (1/2 file) z\n"
       "300 \x81\xA8 300 byte (100 %)\n"
       "\n"
       " (2/2 file) -h\n"
       "400 \x81\xA8 200 byte (50 %)\n"
       "\n",
       0},
      {"a file the tool deletes, and a BMP it makes no PNG of: both as they were",
       {"pics/", "1", "2"},
       "",
       {{"x~grow~.bmp", 8}, {"gone~delete~.png", 8}},
       "pics/\n"
       "\n"
       "Begin Compression with 1 thread.\n"
       "\n"
       " (1/2 file) x~grow~\n"
       "8 \x81\xA8 8 byte (100 %)\n"
       "\n"
       " (2/2 file) gone~delete~\n"
       "8 \x81\xA8 8 byte (100 %)\n"
       "\n",
       1},
      {"empty files: no image to hold a result against, so both stay as they were",
       {"pics/", "1", "2"},
       "",
       {{"e~truncate-100~.bmp", 0}, {"f~truncate-100~.png", 0}},
       "pics/\n"
       "\n"
       "Begin Compression with 1 thread.\n"
       "\n"
       " (1/2 file) e~truncate-100~\n"
       "0 \x81\xA8 0 byte (100 %)\n"
       "\n"
       " (2/2 file) f~truncate-100~\n"
       "0 \x81\xA8 0 byte (100 %)\n"
       "\n",
       1},
      {"nothing to do",
       {"pics/", "2", "2"},
       "",
       {{"a.txt", 3}, {"b.gif", 3}},
       "pics/\n"
       "\n"
       "Begin Compression with 2 thread.\n"
       "\n",
       0},
  };
  for (const TranscriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    TempDir log;
    const std::string pics = c.arguments[0].empty() ? work.Prefix() : work.File("pics/");
    MakeDirectory(pics);
    for (const auto& [name, size] : c.files) WriteFile(pics + name, ImageOfSize(name, size));
    ProcessOptions process;
    process.argv = ShrinkdirCommand(c.arguments);
    process.environment = StandinEnvironment(log, c.action);
    process.working_directory = work.path().string();
    const ProcessResult result = RunProcess(process);
    EXPECT_EQ(result.out, Native(c.out));
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  }
}

// The README's example, as written there, on a copy of the samples.
TEST_F(EndToEnd, ReadmeExampleOnACopyOfTheSamples) {
  if (RealOptimiser().empty()) GTEST_SKIP() << kNoRealOptimiser;
  TempDir copy;
  MakeDirectory(copy.File("samples"));
  for (const char* name :
       {"checkerboard.png", "glow with space.png", "hexagons.bmp", "meadow.bmp", "sunset.png"}) {
    CopyFile(NativePath(std::string(SAMPLES_DIR) + "/" + name), copy.File("samples/") + name);
  }
  Options options;
  options.working_directory = copy.path().string();
  const ProcessResult result = Run({"samples/", "2", "2"}, options);
  // Two workers print in the order they finish: each report must carry the
  // next number and be one of the README's.
  const std::string head = "samples/\n\nBegin Compression with 2 thread.\n\n";
  std::multiset<std::string> blocks = {
      "/5 file) meadow\n4662 \x81\xA8 4662 byte (100 %)\n\n",
      "/5 file) hexagons\n4854 \x81\xA8 4854 byte (100 %)\n\n",
      "/5 file) checkerboard\n350 \x81\xA8 295 byte (84.2857 %)\n\n",
      "/5 file) sunset\n37208 \x81\xA8 516 byte (1.3868 %)\n\n",
      "/5 file) glow with space\n38741 \x81\xA8 7305 byte (18.856 %)\n\n",
  };
  std::string out = result.out;
  const std::string native_head = Native(head);
  ASSERT_EQ(out.compare(0, native_head.size(), native_head), 0) << out;
  std::size_t at = native_head.size();
  for (unsigned k = 1; k <= 5; ++k) {
    const std::string number = " (" + std::to_string(k);
    ASSERT_EQ(out.compare(at, number.size(), number), 0) << out.substr(at);
    at += number.size();
    auto match = std::find_if(blocks.begin(), blocks.end(), [&](const std::string& block) {
      return out.compare(at, Native(block).size(), Native(block)) == 0;
    });
    ASSERT_NE(match, blocks.end()) << out.substr(at);
    at += Native(*match).size();
    blocks.erase(match);
  }
  EXPECT_EQ(at, out.size()) << out.substr(at);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Each BMP got a PNG beside it, in the copy.
  EXPECT_EQ(ListNames(copy.File("samples/")).size(), 7u);
}

// The tool runs below normal priority, however the test itself runs.
TEST_F(EndToEnd, ToolRunsBelowNormalPriority) {
  if (!PriorityUntestableReason().empty()) GTEST_SKIP() << PriorityUntestableReason();
  WriteFile(dir_.File("p~priority~.png"), "none yet");
  TempDir marks;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_.Prefix(), "1", "2"});
  process.working_directory = work_.path().string();
  process.environment = StandinEnvironment(log_, "");
  process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
  RunProcess(process);
  std::string written = "none";
  for (const std::string& name : ListNames(marks.Prefix())) {
    if (name.size() > 9 && name.substr(name.size() - 9) == ".priority")
      written = ReadFile(marks.File(name));
  }
  EXPECT_TRUE(PriorityBelowNormal(std::stol(written))) << "the tool ran at priority " << written;
}

}  // namespace
