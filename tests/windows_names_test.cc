// What Windows does to names: names and prefixes outside the ANSI code page,
// which are acted on as they are and shown with '?' for what the code page
// lacks, never with a look-alike; and a "\\?\" prefix. The suite
// WindowsNames runs in code page 1252 and, as the test entry
// WindowsNames.CodePage932, in code page 932.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"
#include "support/wide_files.h"

namespace {

const char* kBytesOnPosix = "POSIX names are bytes that reach the program unchanged";

// One file of the directory, named in UTF-8, and its report name in each
// code page, where '?' stands for each character that the code page lacks.
struct NameCase {
  const char* utf8_name;
  const char* in_1252;
  const char* in_932;
};

// Best fit would turn each of these into another name: some of them into a
// path outside the directory, one into its ASCII neighbour.
const NameCase kNames[] = {
    {"..\xEF\xBC\xBCvictim.png", "..?victim", "..\x81\x5Fvictim"},  // U+FF3C
    {"..\xE2\x88\x95victim.png", "..?victim", "..?victim"},        // U+2215
    {"..\xEF\xBC\x8Fvictim.png", "..?victim", "..\x81\x5Evictim"},  // U+FF0F
    {"..\xC2\xA5victim.png", "..\xA5victim", "..?victim"},          // U+00A5
    {"\xCE\xA9mega.png", "?mega", "\x83\xB6mega"},                  // U+03A9
    {"Omega.png", "Omega", "Omega"},
    {"a\xEF\xBC\x82" "b.png", "a?b", "a\xFA\x57" "b"},              // U+FF02
    {"\xEF\xBC\x85PATH\xEF\xBC\x85.png", "?PATH?", "\x81\x93PATH\x81\x93"},  // U+FF05
    {"\xC4\x80" "bc.png", "?bc", "?bc"},                           // U+0100
};

class WindowsNames : public testing::Test {
 protected:
  void SetUp() override {
    if (AnsiCodePage() == 0) GTEST_SKIP() << kBytesOnPosix;
    if (AnsiCodePage() != 1252 && AnsiCodePage() != 932) {
      GTEST_SKIP() << "expectations are written for code pages 1252 and 932, not "
                   << AnsiCodePage();
    }
    // The directory listed is a subdirectory, so that "..\victim.png" would
    // name a file of the test's own.
    dir_ = root_.Prefix() + "d" + root_.Prefix().back();
    MakeDirectory(dir_);
    WriteFile(root_.File("victim.png"), kVictim);
  }

  std::string ReportName(const NameCase& c) const {
    return AnsiCodePage() == 1252 ? c.in_1252 : c.in_932;
  }

  const std::string kVictim = "victim data";
  TempDir root_;
  TempDir log_;
  std::string dir_;
};

// Every job acts on exactly the entry that was listed, whatever the code
// page can show of its name, and never on another file.
TEST_F(WindowsNames, EveryJobActsOnItsOwnEntryOnly) {
  const std::string data = TinyPng(200);
  for (const NameCase& c : kNames) WriteUnicodeFile(dir_, c.utf8_name, data);

  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_, "2", "1"});
  process.environment = StandinEnvironment(log_, "shrink");
  const ProcessResult result = RunProcess(process);

  std::multiset<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>> reported;
  for (const ParsedReport& report : ParseReports(result.out)) {
    EXPECT_EQ(report.total, std::size(kNames));
    reported.emplace(report.name, report.opened, report.before, report.after);
  }
  std::multiset<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>> expected;
  std::multiset<std::vector<std::string>> expected_calls;
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.utf8_name);
    expected.emplace(ReportName(c), true, 200, 100);
    expected_calls.insert(ExpectedToolArguments(1, ExpectedWorkName(dir_ + c.utf8_name)));
    EXPECT_EQ(ReadUnicodeFile(dir_, c.utf8_name).size(), 100u);
  }
  EXPECT_EQ(reported, expected) << result.out;
  std::multiset<std::vector<std::string>> calls;
  for (const auto& call : ReadToolCalls(log_)) calls.insert(call);
  EXPECT_EQ(calls, expected_calls);
  EXPECT_EQ(ReadFile(root_.File("victim.png")), kVictim);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// With the real optipng.exe, a name that the code page lacks is optimised
// to its own result, and so is its look-alike beside it; a reference copy
// under a plain name shows what each should become.
TEST_F(WindowsNames, RealOptimiserOptimisesEveryNameToItsOwnResult) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  const std::string first = MakePng(24, 24, 5);
  const std::string second = MakePng(24, 24, 6);
  const std::pair<const char*, const std::string*> files[] = {
      {"Omega.png", &first}, {"\xCE\xA9mega.png", &second},  {"..\xEF\xBC\xBCvictim.png", &second},
      {"ref1.png", &first},  {"ref2.png", &second}};
  for (const auto& [name, data] : files) WriteUnicodeFile(dir_, name, *data);
  WriteFile(root_.File("victim.png"), first);

  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  const std::string optimised_first = ReadUnicodeFile(dir_, "ref1.png");
  const std::string optimised_second = ReadUnicodeFile(dir_, "ref2.png");
  EXPECT_LT(optimised_first.size(), first.size());
  EXPECT_LT(optimised_second.size(), second.size());
  EXPECT_NE(optimised_first, optimised_second);
  EXPECT_EQ(ReadUnicodeFile(dir_, "Omega.png"), optimised_first);
  EXPECT_EQ(ReadUnicodeFile(dir_, "\xCE\xA9mega.png"), optimised_second);
  EXPECT_EQ(ReadUnicodeFile(dir_, "..\xEF\xBC\xBCvictim.png"), optimised_second);
  EXPECT_EQ(ReadFile(root_.File("victim.png")), first);
  std::multiset<std::string> names;
  for (const ParsedReport& report : ParseReports(result.out)) names.insert(report.name);
  const bool cp932 = AnsiCodePage() == 932;
  EXPECT_EQ(names, (std::multiset<std::string>{"Omega", cp932 ? "\x83\xB6mega" : "?mega",
                                               cp932 ? "..\x81\x5Fvictim" : "..?victim", "ref1",
                                               "ref2"}));
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// A prefix is read as it was typed: a directory whose name the code page
// lacks is the one optimised, never its look-alike beside it, and the echo
// shows '?' for what the code page lacks.
TEST_F(WindowsNames, PrefixOutsideTheCodePageNamesItsOwnDirectory) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  struct PrefixCase {
    const char* utf8_directory;
    const char* look_alike;  // what best fit would make of it, or nullptr
    const char* in_1252;
    const char* in_932;
  };
  const PrefixCase cases[] = {
      {"Zdj\xC4\x99" "cia", "Zdjecia", "Zdj?cia", "Zdj?cia"},  // U+0119
      {"\xEF\xBD\x84", "d", "?", "\x82\x84"},                   // U+FF44
      {"\xCE\xA9" "dir", "Odir", "?dir", "\x83\xB6" "dir"},     // U+03A9
      // In code page 932 its second byte has the value of '\'.
      {"\xE8\xA1\xA8", nullptr, "?", "\x95\x5C"},               // U+8868
  };
  const std::string png = MakePng(24, 24, 7);
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.in_1252);
    const TempDir root;
    const std::string mine = root.Prefix() + c.utf8_directory + "\\";
    MakeUnicodeDirectory(root.Prefix(), c.utf8_directory);
    const std::string mine_png = std::string(c.utf8_directory) + "\\mine.png";
    WriteUnicodeFile(root.Prefix(), mine_png, png);
    if (c.look_alike != nullptr) {
      MakeDirectory(root.File(c.look_alike));
      WriteFile(root.File(c.look_alike) + "\\other.png", png);
    }

    ProcessOptions process;
    process.argv = ShrinkdirCommand({mine, "1", "2"});
    process.utf8_arguments = true;
    process.environment = RealOptimiserEnvironment();
    const ProcessResult result = RunProcess(process);

    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], root.Prefix() + (AnsiCodePage() == 932 ? c.in_932 : c.in_1252) + "\\");
    const std::vector<ParsedReport> reports = ParseReports(result.out);
    ASSERT_EQ(reports.size(), 1u) << result.out;
    EXPECT_EQ(reports[0].name, "mine");
    EXPECT_LT(ReadUnicodeFile(root.Prefix(), mine_png).size(), png.size());
    if (c.look_alike != nullptr) {
      EXPECT_EQ(ReadFile(root.File(c.look_alike) + "\\other.png"), png);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

// A "\\?\" prefix, which turns off the system's rewriting of a path, names
// the same directory: its PNG, its BMP (whose PNG comes beside it) and a
// name outside the code page are optimised as through any other prefix.
TEST_F(WindowsNames, LongPathPrefixWorks) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  const std::string png = MakePng(24, 24, 8);
  WriteFile(dir_ + "a.png", png);
  WriteFile(dir_ + "b.bmp", MakeBmp(24, 24, 9));
  WriteUnicodeFile(dir_, "\xCE\xA9.png", png);
  ASSERT_EQ(dir_.substr(1, 2), ":\\") << "an absolute path with a drive";

  ProcessOptions process;
  process.argv = ShrinkdirCommand({"\\\\?\\" + dir_, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  EXPECT_EQ(ParseReports(result.out).size(), 3u) << result.out;
  EXPECT_LT(ReadFile(dir_ + "a.png").size(), png.size());
  EXPECT_LT(ReadUnicodeFile(dir_, "\xCE\xA9.png").size(), png.size());
  EXPECT_EQ(ReadFile(dir_ + "b.png").substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// A BMP's new PNG, made in the run's private room, gets the BMP's access
// list, not the room's; a PNG's result keeps its own original's.
TEST_F(WindowsNames, OptimisedFilesGetTheOriginalsAccessList) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  // Everyone may read, and the owner do anything.
  const std::string sddl = "D:P(A;;FA;;;OW)(A;;FR;;;WD)";
  WriteFile(dir_ + "picture.bmp", MakeBmp(24, 24, 4));
  WriteFile(dir_ + "photo.png", MakePng(24, 24, 4));
  SetAccessList(dir_ + "picture.bmp", sddl);
  SetAccessList(dir_ + "photo.png", sddl);
  const std::string expected = AccessList(dir_ + "picture.bmp");
  if (expected.rfind("D:P", 0) != 0) {
    GTEST_SKIP() << "access lists are not kept here (Wine derives them from Unix modes): read back "
                 << expected;
  }
  ASSERT_EQ(AccessList(dir_ + "photo.png"), expected);

  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(Exists(dir_ + "picture.png"));
  EXPECT_LT(ReadFile(dir_ + "photo.png").size(), MakePng(24, 24, 4).size());
  EXPECT_EQ(AccessList(dir_ + "picture.png"), expected);
  EXPECT_EQ(AccessList(dir_ + "photo.png"), expected);
}

// Each image's Windows attributes go to its optimised file, and a BMP's to
// its new PNG: read-only, hidden, system and archive, alone and together.
TEST_F(WindowsNames, OptimisedFilesKeepTheOriginalsAttributes) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  constexpr unsigned long kReadOnly = 0x1, kHidden = 0x2, kSystem = 0x4, kArchive = 0x20;
  constexpr unsigned long kKept = kReadOnly | kHidden | kSystem | kArchive;
  const struct {
    const char* name;
    unsigned long bits;
  } cases[] = {
      {"readonly", kReadOnly},
      {"hidden", kHidden},
      {"system", kSystem},
      {"archive", kArchive},
      {"none", 0x80},  // FILE_ATTRIBUTE_NORMAL: none of them
      {"all", kReadOnly | kHidden | kSystem | kArchive},
  };
  // Each attribute on a PNG, which is replaced, and on a BMP, which gets a
  // new PNG: the files that must have it afterwards.
  std::vector<std::pair<std::string, unsigned long>> expected;
  for (const auto& c : cases) {
    for (const std::string kind : {"picture.bmp", "photo.png"}) {
      const std::string path = dir_ + c.name + "-" + kind;
      WriteFile(path, kind == "picture.bmp" ? MakeBmp(24, 24, 4) : MakePng(24, 24, 4));
      SetFileAttributeBits(path, c.bits);
      // Wine marks every file for archiving: what the original reads back
      // is what its result must have, once it holds what was set.
      const unsigned long kept = FileAttributeBits(path) & kKept;
      if ((kept & c.bits) != (c.bits & kKept)) {
        std::cout << "not tested: " << c.name << "-" << kind << ": attributes read back as " << kept
                  << std::endl;
        continue;
      }
      expected.emplace_back(path, kept);
      if (kind == "picture.bmp") expected.emplace_back(dir_ + c.name + "-picture.png", kept);
    }
  }
  ASSERT_FALSE(expected.empty());
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  for (const auto& c : cases) EXPECT_LT(ReadFile(dir_ + c.name + "-photo.png").size(), MakePng(24, 24, 4).size()) << c.name;
  for (const auto& [path, bits] : expected) {
    EXPECT_EQ(FileAttributeBits(path) & kKept, bits) << path;
    // The test's directory can then go.
    SetFileAttributeBits(path, 0x80);
  }
}

// Another program holds an image open, sharing reading and writing but not
// its deletion, so that it cannot be replaced: the file fails, and the
// directory is as it was, the image and nothing beside it. A BMP beside it
// gets its PNG all the same.
TEST_F(WindowsNames, ReplaceRefusedByAnotherProgramLeavesTheDirectoryAsItWas) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  const std::string png = MakePng(24, 24, 4);
  WriteFile(dir_ + "held.png", png);
  WriteFile(dir_ + "picture.bmp", MakeBmp(24, 24, 4));
  ProcessResult result;
  {
    const HeldOpen held(dir_ + "held.png");
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir_, "1", "2"});
    process.environment = RealOptimiserEnvironment();
    result = RunProcess(process);
  }
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find(dir_ + "held.png: cannot put the optimised file in its place: "), std::string::npos)
      << result.err;
  std::vector<std::string> left = ListNames(dir_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"held.png", "picture.bmp", "picture.png"}));
  EXPECT_EQ(ReadFile(dir_ + "held.png"), png);
}

// A name that Windows reads as a device's (a reserved name before the
// extension) is never opened, and is said to be a device, whether or not a
// file of that name lies in the directory (a Linux or Samba directory may
// hold one, which no Windows call can then reach). A name that only begins
// like one is a file as any other.
TEST_F(WindowsNames, DeviceNamesAreReportedAsDevices) {
  for (const char* name : {"CON.png", "NUL.bmp", "COM1.png", "aux.png", "lpt1.png", "con .png",
                           "CONIN$.png"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + name;
    EXPECT_EQ(platform::MeasureFile(path).error, "its name is that of a device, not a file");
    const platform::OpenFile file(path);
    EXPECT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "its name is that of a device, not a file");
  }
  WriteFile(dir_ + "console.png", TinyPng(200));
  EXPECT_TRUE(platform::MeasureFile(dir_ + "console.png").ok);
  EXPECT_TRUE(platform::OpenFile(dir_ + "console.png").ok());
}

}  // namespace
