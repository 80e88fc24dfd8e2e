// Entries that are not regular files, directories that cannot be read, the
// line on standard error for every failed file, and names with control
// bytes in reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/odd_entries.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"
#include "worker/tool_command.h"

namespace {

class Files : public testing::Test {
 protected:
  // Runs shrinkdir over prefix with the stand-in, each file's action in its
  // name, and one worker, so that reports come in listing order.
  ProcessResult Run(const std::string& prefix) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand({prefix, "1", "1"});
    process.environment = StandinEnvironment(log_, "");
    return RunProcess(process);
  }

  // The files the stand-in was called on.
  std::set<std::string> ToolFiles() {
    std::set<std::string> files;
    for (const auto& call : ReadToolCalls(log_)) files.insert(call.back());
    return files;
  }

  TempDir dir_;
  TempDir log_;
};

// A FIFO used to hang the run in open(); a device was opened and read; none
// of them may reach the tool. A link to a regular file is measured, named,
// and left as it is.
TEST_F(Files, OnlyRegularFilesAreMeasuredAndOptimised) {
  struct Case {
    const char* kind;
    const char* reason;  // after "cannot open it: "; empty: measured
  } const cases[] = {
      {"fifo", "not a regular file but a FIFO"},
      {"socket", "not a regular file but a socket"},
      {"device", "not a regular file but a character device"},
      {"directory", "not a regular file but a directory"},
      {"dangling link", ""},  // the system's own reason
      {"link to file", ""},
  };
  WriteFile(dir_.File("target.txt"), "12345678");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    TempDir log;
    const std::string path = dir.File("entry.png");
    const std::string why_not = MakeEntry(c.kind, path, dir_.File("target.txt"));
    if (!why_not.empty()) {
      std::cout << "not tested: " << c.kind << ": " << why_not << std::endl;
      continue;
    }
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "1"});
    process.environment = StandinEnvironment(log, "keep");
    const ProcessResult result = RunProcess(process);

    const bool measured = std::string(c.kind) == "link to file";
    const std::string report = measured ? Report(1, 1, "entry", 8, 8) : FailedReport(1, 1, "entry");
    EXPECT_EQ(result.out, Native(Echo(dir.Prefix()) + Banner("2") + report));
    // Nothing is written through a link: the tool never sees it.
    EXPECT_EQ(ReadToolCalls(log).size(), 0u);
    EXPECT_EQ(result.exit_code, measured ? 0 : 1);
    if (measured) {
      EXPECT_EQ(result.err, Native("shrinkdir: " + path + ": a symbolic link; left as it is\n"));
    } else if (*c.reason != '\0') {
      EXPECT_EQ(result.err, Native("shrinkdir: " + path + ": cannot open it: " + c.reason + "\n"));
    } else {
      EXPECT_EQ(result.err.rfind("shrinkdir: " + path + ": cannot open it: ", 0), 0u) << result.err;
    }
  }
}

// Standard output stays as for an empty directory; standard error names
// the directory that was searched, which for a prefix that does not end in
// a separator is the one its last component is in.
TEST_F(Files, DirectoryThatCannotBeReadFailsTheRun) {
  WriteFile(dir_.File("plain.txt"), "x");
  MakeDirectory(dir_.File("empty"));
  struct Case {
    const char* what;
    std::string prefix;
    std::string named;  // the directory on standard error; empty: no error
  } const cases[] = {
      {"missing", dir_.File("nowhere/"), dir_.File("nowhere/")},
      {"missing, name prefix", dir_.File("nowhere/pics"), dir_.File("nowhere/")},
      {"a regular file", dir_.File("plain.txt/"), dir_.File("plain.txt/")},
      {"name too long", dir_.File(std::string(300, 'n') + "/"), dir_.File(std::string(300, 'n') + "/")},
      {"empty directory", dir_.File("empty/"), ""},
      {"no name matches the prefix", dir_.File("pics"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = Run(c.prefix);
    EXPECT_EQ(result.out, Native(Echo(c.prefix) + Banner("1")));
    if (c.named.empty()) {
      // Nothing to do is no failure, but it is said.
      EXPECT_EQ(result.err, Native("shrinkdir: no file matches " + c.prefix + "*.bmp or " +
                                   c.prefix + "*.png\n"));
      EXPECT_EQ(result.exit_code, 0);
      continue;
    }
    const std::string start = "shrinkdir: cannot read directory " + c.named + ": ";
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), start.size()) << "no reason given";
    EXPECT_EQ(result.exit_code, 1);
  }
}

// One line per failed file, none for the others, and standard output as
// before.
TEST_F(Files, EveryFailedFileIsNamedOnceWithItsReason) {
  struct Case {
    const char* name;
    const char* why;  // empty: succeeds
  } const cases[] = {
      {"ok.png", ""},
      {"refused~fail-3~.png", "the optimiser exited with status 3"},
      {"status~fail-255~.png", "the optimiser exited with status 255"},
      {"dir.png", "cannot open it: not a regular file but a directory"},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "dir.png") {
      MakeDirectory(dir_.File(c.name));
    } else {
      // A PNG, so that only the exit status can explain a failure.
      WriteFile(dir_.File(c.name), TinyPng(200));
    }
  }
  const ProcessResult result = Run(dir_.Prefix());

  std::multiset<std::string> expected;
  for (const Case& c : cases) {
    if (*c.why != '\0') expected.insert("shrinkdir: " + dir_.File(c.name) + ": " + c.why);
  }
  const std::vector<std::string> lines = Lines(result.err);
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected) << result.err;
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), 4u) << result.out;
  for (const ParsedReport& report : reports) {
    const bool directory = report.name == "dir";
    EXPECT_EQ(report.opened, !directory) << report.name;
    if (!directory) {
      EXPECT_EQ(report.before, 200u) << report.name;
      EXPECT_EQ(report.after, report.name == "ok" ? 100u : 200u) << report.name;
    }
  }
  EXPECT_EQ(result.exit_code, 1);
}

// A tool killed by a signal is named with the signal, also where the
// interpreter reports it as status 128 + N (dash); where there are no
// signals (Windows), with the exit status.
TEST_F(Files, ToolKilledBySignalIsNamed) {
  WriteFile(dir_.File("a~signal-9~.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  const ProcessResult result = Run(dir_.Prefix());
  std::vector<std::string> ours;
  for (const std::string& line : Lines(result.err)) {
    if (line.rfind("shrinkdir: ", 0) == 0) ours.push_back(line);
  }
  const std::string start = "shrinkdir: " + dir_.File("a~signal-9~.png") + ": ";
  ASSERT_EQ(ours.size(), 1u) << result.err;
  EXPECT_EQ(ours[0], start + (SignalsUntestableReason().empty() ? "the optimiser was killed by SIGKILL"
                                                                : "the optimiser exited with status 137"))
      << ours[0];
  EXPECT_EQ(result.exit_code, 1);
}

// A name can neither forge a report nor drive the terminal: control bytes
// show as '?', in the report and in the line on standard error, while the
// tool gets a plain name of its copy, where each is '_'.
TEST_F(Files, ControlBytesInNamesShowAsQuestionMarks) {
  struct Case {
    std::string name;
    std::string shown;
    std::string plain;  // as the tool gets it
  } const cases[] = {
      {"x\nCan't open file.\n\ny~fail-1~.png", "x?Can't open file.??y~fail-1~", "x_Can_t_open_file.__y~fail-1~.png"},
      {"\x1b[2J\x1b[31mred~fail-1~.png", "?[2J?[31mred~fail-1~", "__2J__31mred~fail-1~.png"},
      {"tab\there\r\x01\x1f~fail-1~.png", "tab?here???~fail-1~", "tab_here___~fail-1~.png"},
      {"del\x7f and high \x80\xC3\xA9\xFF~fail-1~.png", "del? and high \x80\xC3\xA9\xFF~fail-1~",
       "del__and_high_____~fail-1~.png"},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    if (!NameAllowed(c.name)) continue;
    WriteFile(dir_.File(c.name), "12345678");
    names.insert(c.name);
  }
  if (names.empty()) GTEST_SKIP() << "no name here can hold a control byte";
  const ProcessResult result = Run(dir_.Prefix());

  std::set<std::string> shown_reports;
  std::set<std::string> expected_reports;
  std::set<std::string> expected_errors;
  std::set<std::string> tool_files;
  for (const Case& c : cases) {
    if (names.count(c.name) == 0) continue;
    expected_reports.insert(" file) " + c.shown + "\n8 \x81\xA8 8 byte (100 %)\n");
    std::string shown_path = dir_.File("") + c.shown + ".png";
    expected_errors.insert("shrinkdir: " + shown_path + ": not a PNG or BMP file by its content");
    tool_files.insert(c.plain);
  }
  // Every report is exactly three lines; a forged one would add lines.
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4 + 3 * names.size()) << result.out;
  for (std::size_t i = 4; i < lines.size(); i += 3) {
    EXPECT_EQ(lines[i + 2], "");
    shown_reports.insert(lines[i].substr(lines[i].find(" file) ")) + "\n" + lines[i + 1] + "\n");
  }
  EXPECT_EQ(shown_reports, expected_reports);
  const std::vector<std::string> errors = Lines(result.err);
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()), expected_errors);
  EXPECT_EQ(errors.size(), names.size());
  EXPECT_EQ(ToolFiles(), tool_files);
}

// Out of file descriptors for a moment (other workers' files and tools hold
// them): measuring waits for one instead of failing the file.
TEST_F(Files, MeasuringWaitsWhileOutOfDescriptors) {
  WriteFile(dir_.File("a.png"), "12345678");
  platform::FileMeasure measure;
  bool ok = false;
  const std::string why_not = RunShortOfDescriptors(
      [&] {
        measure = platform::MeasureFile(dir_.File("a.png"));
        return measure.ok;
      },
      &ok);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_TRUE(ok) << measure.error;
  EXPECT_EQ(measure.size, 8u);
}

}  // namespace
