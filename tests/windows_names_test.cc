// What Windows does to names: names outside the ANSI code page, and a
// prefix ending in a double-byte character. The suite WindowsNames runs in code page 1252 and, as
// the test entry WindowsNames.CodePage932, in code page 932.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "platform/platform.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/wide_files.h"

namespace {

const char* kBytesOnPosix = "POSIX names are bytes that reach the program unchanged";

// One file of the directory, named in UTF-8, and what becomes of it in each
// code page: its report name there, and whether it is processed; when its
// name has no exact equivalent there, '?' stands for the characters missing
// and the file must be left alone.
struct NameCase {
  const char* utf8_name;
  const char* in_1252;
  bool processed_1252;
  const char* in_932;
  bool processed_932;
};

// Best fit would turn each of these into another name: some of them into a
// path outside the directory, one into its ASCII neighbour.
const NameCase kNames[] = {
    {"..\xEF\xBC\xBCvictim.png", "..?victim", false, "..\x81\x5Fvictim", true},  // U+FF3C
    {"..\xE2\x88\x95victim.png", "..?victim", false, "..?victim", false},        // U+2215
    {"..\xEF\xBC\x8Fvictim.png", "..?victim", false, "..\x81\x5Evictim", true},  // U+FF0F
    {"..\xC2\xA5victim.png", "..\xA5victim", true, "..?victim", false},          // U+00A5
    {"\xCE\xA9mega.png", "?mega", false, "\x83\xB6mega", true},                  // U+03A9
    {"Omega.png", "Omega", true, "Omega", true},
    {"a\xEF\xBC\x82" "b.png", "a?b", false, "a\xFA\x57" "b", true},              // U+FF02
    {"\xEF\xBC\x85PATH\xEF\xBC\x85.png", "?PATH?", false, "\x81\x93PATH\x81\x93", true},  // U+FF05
    {"\xC4\x80" "bc.png", "?bc", false, "?bc", false},                           // U+0100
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

  bool Processed(const NameCase& c) const {
    return AnsiCodePage() == 1252 ? c.processed_1252 : c.processed_932;
  }
  std::string ReportName(const NameCase& c) const {
    return AnsiCodePage() == 1252 ? c.in_1252 : c.in_932;
  }

  const std::string kVictim = "victim data";
  TempDir root_;
  TempDir log_;
  std::string dir_;
};

// Every job acts on exactly the entry that was listed; an entry with no name
// in the code page is reported as one that cannot be opened, named on
// standard error, and never swapped for another file.
TEST_F(WindowsNames, EveryJobActsOnItsOwnEntryOnly) {
  const std::string data(200, 'd');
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
    const std::string name = ReportName(c);
    if (Processed(c)) {
      expected.emplace(name, true, 200, 100);
      expected_calls.insert(ExpectedToolArguments(1, ExpectedWorkName(dir_ + name + ".png")));
      EXPECT_EQ(ReadUnicodeFile(dir_, c.utf8_name).size(), 100u);
    } else {
      expected.emplace(name, false, 0, 0);
      EXPECT_EQ(ReadUnicodeFile(dir_, c.utf8_name), data);
      EXPECT_NE(result.err.find("shrinkdir: " + dir_ + name +
                                ".png: cannot open it: its name has characters that the ANSI "
                                "code page cannot show"),
                std::string::npos)
          << result.err;
    }
  }
  EXPECT_EQ(reported, expected) << result.out;
  std::multiset<std::vector<std::string>> calls;
  for (const auto& call : ReadToolCalls(log_)) calls.insert(call);
  EXPECT_EQ(calls, expected_calls);
  EXPECT_EQ(ReadFile(root_.File("victim.png")), kVictim);
  EXPECT_EQ(result.exit_code, 1) << result.err;
}

// With the real optipng.exe, whose ANSI main() can open only names in the
// code page: those are optimised like any other, the rest left alone.
TEST_F(WindowsNames, RealOptimiserOptimisesWhatItCanOpen) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng.exe for this build";
  const std::string png = MakePng(24, 24, 5);
  const char* names[] = {"Omega.png", "\xCE\xA9mega.png", "..\xEF\xBC\xBCvictim.png"};
  for (const char* name : names) WriteUnicodeFile(dir_, name, png);
  WriteFile(root_.File("victim.png"), png);

  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir_, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  const std::string optimised = ReadUnicodeFile(dir_, "Omega.png");
  EXPECT_LT(optimised.size(), png.size());
  const bool cp932 = AnsiCodePage() == 932;
  EXPECT_EQ(ReadUnicodeFile(dir_, "\xCE\xA9mega.png"), cp932 ? optimised : png);
  EXPECT_EQ(ReadUnicodeFile(dir_, "..\xEF\xBC\xBCvictim.png"), cp932 ? optimised : png);
  EXPECT_EQ(ReadFile(root_.File("victim.png")), png);
  EXPECT_EQ(ParseReports(result.out).size(), 3u);
  EXPECT_EQ(result.exit_code, cp932 ? 0 : 1) << result.out << result.err;
}

// In code page 932 the second byte of 0x95 0x5C is the value of '\': a prefix
// ending in that character must not be split there.
TEST_F(WindowsNames, PrefixEndingInADoubleByteCharacter) {
  if (std::getenv("SHRINKDIR_DOUBLE_BYTE_LOCALE") != nullptr) {
    ASSERT_EQ(platform::CharacterLength("\x95\x5C", 2), 2u) << "0x95 0x5C is one character here";
  } else if (platform::CharacterLength("\x95\x5C", 2) != 2) {
    GTEST_SKIP() << "needs a double-byte code page, as the WindowsNames.CodePage932 entry sets";
  }
  for (const char* name : {"\x95\x5Cx1.png", "\x95\x5Cy.png", "x2.png"}) {
    WriteFile(dir_ + name, "12345678");
  }
  // The pattern the listing makes of the prefix d\<0x95 0x5C>x.
  platform::DirectorySearch search(dir_ + "\x95\x5Cx*.png");
  std::vector<std::string> names;
  for (std::string name; search.Next(&name);) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"\x95\x5Cx1.png"});
  EXPECT_EQ(search.error(), "");
}

}  // namespace
