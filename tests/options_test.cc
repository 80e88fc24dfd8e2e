// The options that change what a run does to the directory or what it
// prints: --dry-run, --preserve and --json, with the real optipng on real
// images.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "platform/platform.h"
#include "support/files.h"
#include "support/odd_entries.h"
#include "support/program.h"
#include "support/subprocess.h"

namespace {

using Sizes = std::multiset<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>>;

Sizes ReportSizes(const std::string& out) {
  Sizes sizes;
  for (const ParsedReport& report : ParseReports(out)) {
    sizes.emplace(report.name, report.opened, report.before, report.after);
  }
  return sizes;
}

// Times no run could give by chance: an access time before the modification
// time (which a read under relatime would move), with nanoseconds where the
// file system keeps them (Windows keeps steps of 100).
EntryTimes OldTimes(int i) {
  const std::int64_t fraction = HasPosixShell() ? 123456789 : 123456700;
  return {(1000000000LL + i) * 1000000000LL + fraction,
          (1100000000LL + i) * 1000000000LL + fraction};
}

// Whether access times can be held still while a file is read: on POSIX
// (O_NOATIME). Windows keeps them lazily if at all (NTFS), and Wine moves
// them on every read whatever a handle asks, so there only modification
// times are checked.
bool AccessTimesHold() { return HasPosixShell(); }

// Every entry of the directory: its size, a hash of its bytes, and its
// times. Reading the bytes moves the access time, so it is put back.
using Snapshot =
    std::map<std::string, std::tuple<std::size_t, std::size_t, std::int64_t, std::int64_t>>;

Snapshot Take(const TempDir& dir) {
  Snapshot snapshot;
  for (const std::string& name : ListNames(dir.Prefix())) {
    EntryTimes times;
    EXPECT_TRUE(ReadEntryTimes(dir.File(name), &times)) << name;
    const std::string data = ReadFile(dir.File(name));
    EXPECT_TRUE(WriteEntryTimes(dir.File(name), times)) << name;
    snapshot[name] = {data.size(), std::hash<std::string>()(data),
                      AccessTimesHold() ? times.access : 0, times.modification};
  }
  return snapshot;
}

class Options : public testing::Test {
 protected:
  void SetUp() override {
    if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  }

  // Images of every kind of outcome, the same in dir_ and twin_, each with
  // its own old times.
  void MakeImages() {
    const std::map<std::string, std::string> files = {
        {"big.png", MakePng(64, 48, 1)},
        {"bitmap.bmp", MakeBmp(32, 20, 2)},
        {"fake.png", "not an image\n"},
    };
    int i = 0;
    for (const TempDir* dir : {&dir_, &twin_}) {
      i = 0;
      for (const auto& [name, data] : files) {
        WriteFile(dir->File(name), data);
        ASSERT_TRUE(WriteEntryTimes(dir->File(name), OldTimes(i++)));
      }
    }
  }

  ProcessResult Run(const std::vector<std::string>& arguments) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.environment = RealOptimiserEnvironment();
    return RunProcess(process);
  }

  TempDir dir_;
  TempDir twin_;
  TempDir cache_;
};

// A dry run reports the sizes a run reaches, fails what a run fails, and
// leaves every entry as it was: names, bytes and both times. It neither
// reads nor writes the cache.
TEST_F(Options, DryRunReportsWhatARunReachesAndChangesNothing) {
  MakeImages();
  const Snapshot before = Take(dir_);
  const std::string cache = cache_.File("cache");
  for (const char* option : {"-n", "--dry-run"}) {
    SCOPED_TRACE(option);
    const ProcessResult dry = Run({option, "--cache=" + cache, dir_.Prefix(), "1", "2"});
    EXPECT_EQ(Take(dir_), before);
    EXPECT_FALSE(Exists(cache)) << "the cache was opened";
    EXPECT_EQ(dry.exit_code, 1) << dry.err;  // fake.png
    EXPECT_EQ(Lines(dry.err).size(), 1u) << dry.err;
    EXPECT_NE(dry.err.find(dir_.File("fake.png") + ": not a PNG or BMP file"), std::string::npos);

    static Sizes real;
    if (real.empty()) {
      const ProcessResult run = Run({twin_.Prefix(), "1", "2"});
      EXPECT_EQ(run.exit_code, 1);
      real = ReportSizes(run.out);
      EXPECT_TRUE(Exists(twin_.File("bitmap.png")));
    }
    EXPECT_EQ(ReportSizes(dry.out), real);
    // The optimiser did reach something: big.png would shrink.
    EXPECT_EQ(ReportSizes(dry.out).count(
                  {"big", true, FileSize(dir_.File("big.png")), FileSize(twin_.File("big.png"))}),
              1u);
  }
}

// With --preserve (alone, or among other short options), a file replaced
// keeps the original's access and modification times to the nanosecond,
// and a BMP's new PNG takes the BMP's; without it, they are new.
TEST_F(Options, PreserveKeepsTheTimesOfWhatIsReplacedOrMade) {
  MakeImages();
  const EntryTimes big = OldTimes(0), bitmap = OldTimes(1);  // in name order, as made
  EntryTimes times;
  ASSERT_TRUE(ReadEntryTimes(dir_.File("big.png"), &times) && times == big);

  const ProcessResult kept = Run({"-p", dir_.Prefix(), "1", "2"});
  const ProcessResult plain = Run({twin_.Prefix(), "1", "2"});
  EXPECT_EQ(ReportSizes(kept.out), ReportSizes(plain.out));
  EXPECT_EQ(kept.exit_code, 1);  // fake.png
  ASSERT_LT(FileSize(dir_.File("big.png")), MakePng(64, 48, 1).size())
      << "big.png was not replaced";
  for (const auto& [name, expected] : std::vector<std::pair<std::string, EntryTimes>>{
           {"big.png", big}, {"bitmap.png", bitmap}, {"bitmap.bmp", bitmap}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ReadEntryTimes(dir_.File(name), &times));
    if (AccessTimesHold()) {
      EXPECT_EQ(times.access, expected.access);
    }
    EXPECT_EQ(times.modification, expected.modification);
    ASSERT_TRUE(ReadEntryTimes(twin_.File(name), &times));
    if (name != "bitmap.bmp") {
      EXPECT_NE(times.modification, expected.modification) << "the same without --preserve";
    }
  }

  // Combined with others: -pn is -p -n, and a dry run changes nothing.
  TempDir again;
  WriteFile(again.File("big.png"), MakePng(64, 48, 1));
  ASSERT_TRUE(WriteEntryTimes(again.File("big.png"), big));
  const ProcessResult combined = Run({"-pn", again.Prefix(), "1", "2"});
  EXPECT_EQ(combined.exit_code, 0) << combined.err;
  ASSERT_TRUE(ReadEntryTimes(again.File("big.png"), &times));
  EXPECT_EQ(times.modification, big.modification);
  if (AccessTimesHold()) {
    EXPECT_EQ(times.access, big.access);
  }
  EXPECT_EQ(ReadFile(again.File("big.png")), MakePng(64, 48, 1));
}

// --json: one object per file, parsed back here by the library, then the
// summary; nothing else on standard output. Each kind of file: one optipng
// shrinks, a BMP whose PNG it makes, one it fails on, a name that is not
// UTF-8; then a second run, which skips the BMP and finds the rest done.
TEST_F(Options, JsonLinesTellEveryFileAndParseBack) {
  const std::string big = MakePng(64, 48, 1);
  const std::string bitmap = MakeBmp(32, 20, 2);
  const std::string odd_name = "odd \xff\xfe\x01 name.png";
  WriteFile(dir_.File("big.png"), big);
  WriteFile(dir_.File("bitmap.bmp"), bitmap);
  WriteFile(dir_.File("fake.png"), "not an image\n");
  const bool odd = NameAllowed(odd_name);
  if (odd) WriteFile(dir_.File(odd_name), MakePng(30, 30, 3));

  const ProcessResult result = Run({"--json", dir_.Prefix(), "2", "2"});
  EXPECT_EQ(result.exit_code, 1);  // fake.png
  std::vector<nlohmann::json> lines;
  for (const std::string& line : Lines(result.out)) {
    ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(line))) << line;
  }
  const unsigned files = odd ? 4 : 3;
  ASSERT_EQ(lines.size(), files + 1) << result.out;
  std::map<std::string, nlohmann::json> by_path;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string path = lines[i].at("path");
    if (lines[i].contains("path_hex")) {
      // Lossless: the hex gives back every byte of the name.
      const std::string hex = lines[i].at("path_hex");
      path.clear();
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        path += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      }
      EXPECT_NE(std::string(lines[i].at("path")).find("\xEF\xBF\xBD"), std::string::npos);
    }
    by_path[path] = lines[i];
  }
  const nlohmann::json& optimised = by_path[dir_.File("big.png")];
  EXPECT_EQ(optimised.at("status"), "optimised");
  EXPECT_EQ(optimised.at("before"), big.size());
  EXPECT_EQ(optimised.at("after"), FileSize(dir_.File("big.png")));
  EXPECT_LT(FileSize(dir_.File("big.png")), big.size());
  EXPECT_FALSE(optimised.contains("reason"));

  const nlohmann::json& converted = by_path[dir_.File("bitmap.bmp")];
  EXPECT_EQ(converted.at("status"), "optimised");
  EXPECT_EQ(converted.at("before"), bitmap.size());
  EXPECT_EQ(converted.at("after"), bitmap.size());
  EXPECT_EQ(converted.at("output").at("path"), dir_.File("bitmap.png"));
  EXPECT_EQ(converted.at("output").at("size"), FileSize(dir_.File("bitmap.png")));

  const nlohmann::json& failed = by_path[dir_.File("fake.png")];
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(std::string(failed.at("reason")).rfind("not a PNG or BMP file by its content", 0), 0u);

  if (odd) {
    ASSERT_EQ(by_path.count(dir_.File(odd_name)), 1u) << result.out;
    EXPECT_EQ(by_path[dir_.File(odd_name)].at("status"), "optimised");
  }

  const nlohmann::json& summary = lines.back().at("summary");
  EXPECT_EQ(summary.at("files"), files);
  EXPECT_EQ(summary.at("reported"), files);
  EXPECT_EQ(summary.at("optimised"), files - 1);
  EXPECT_EQ(summary.at("failed"), 1);
  EXPECT_EQ(summary.at("pngs_made"), 1);
  EXPECT_EQ(summary.at("png_bytes"), FileSize(dir_.File("bitmap.png")));

  const ProcessResult again = Run({"--json", dir_.Prefix(), "2", "2"});
  std::map<std::string, std::string> statuses;
  for (const std::string& line : Lines(again.out)) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object.contains("status") && !object.contains("path_hex")) {
      statuses[object.at("path")] =
          std::string(object.at("status")) + ": " + std::string(object.value("reason", ""));
    }
  }
  EXPECT_EQ(statuses[dir_.File("bitmap.bmp")], "skipped: bitmap.png already exists; skipped");
  EXPECT_EQ(statuses[dir_.File("big.png")], "unchanged: optipng found nothing smaller");
}

// -r: one queue over the tree; two x.png in different directories told
// apart by the path below the prefix; a BMP deep down gets its PNG; a
// symbolic link to a directory (inside the tree or out of it) and another
// file system are not entered; no room is left anywhere. Without -r, only
// the top.
TEST_F(Options, RecursiveRunCoversTheTreeButNotLinksOrOtherFileSystems) {
  const std::string png = MakePng(40, 40, 1);
  const std::string small = MakePng(20, 20, 2);
  const std::string bmp = MakeBmp(24, 16, 3);
  MakeDirectory(dir_.File("sub"));
  MakeDirectory(dir_.File("sub/deeper"));
  MakeDirectory(dir_.File(".hidden"));
  WriteFile(dir_.File("x.png"), png);
  WriteFile(dir_.File("sub/x.png"), small);
  WriteFile(dir_.File("sub/deeper/y.bmp"), bmp);
  WriteFile(dir_.File(".hidden/z.png"), png);
  WriteFile(twin_.File("outside.png"), png);
  const bool links = HasPosixShell();
  if (links) {
    ASSERT_EQ(MakeEntry("link to file", dir_.File("inner-link"), "sub"), "");
    ASSERT_EQ(MakeEntry("link to file", dir_.File("outer-link"), twin_.path().string()), "");
  }
  MakeDirectory(dir_.File("mounted"));
  SmallDisk disk(dir_.File("mounted"), 1 << 20);
  if (disk.why_not().empty()) WriteFile(dir_.File("mounted/m.png"), png);

  const ProcessResult result = Run({"-r", "--summary", dir_.Prefix(), "2", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> reports;
  for (const ParsedReport& report : ParseReports(result.out)) {
    EXPECT_EQ(report.total, 4u);
    EXPECT_TRUE(reports.emplace(report.name, std::make_pair(report.before, report.after)).second)
        << "reported twice: " << report.name;
  }
  const std::string sep(1, platform::PathSeparator());
  std::set<std::string> names;
  for (const auto& [name, sizes] : reports) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"x", "sub" + sep + "x", "sub" + sep + "deeper" + sep + "y",
                                   ".hidden" + sep + "z"}))
      << result.out;
  EXPECT_EQ(reports["x"].second, FileSize(dir_.File("x.png")));
  EXPECT_LT(FileSize(dir_.File("x.png")), png.size());
  EXPECT_EQ(reports["sub" + sep + "x"].first, small.size());
  EXPECT_TRUE(Exists(dir_.File("sub/deeper/y.png")));
  EXPECT_EQ(ReadFile(twin_.File("outside.png")), png) << "written through a link";
  if (disk.why_not().empty()) {
    EXPECT_EQ(ReadFile(dir_.File("mounted/m.png")), png) << "another file system was entered";
  }
  // No room of the run is left in any directory.
  for (const char* directory : {"", "sub/", "sub/deeper/", ".hidden/"}) {
    for (const std::string& name : ListNames(dir_.Prefix() + directory)) {
      EXPECT_EQ(name.find(".shrinkdir-"), std::string::npos) << directory << name;
    }
  }
  EXPECT_NE(result.err.find("shrinkdir: 4 optimised, 0 unchanged, 0 skipped, 0 failed"),
            std::string::npos)
      << result.err;

  // Without -r: the top alone, as always.
  const ProcessResult flat = Run({dir_.Prefix(), "2", "2"});
  EXPECT_EQ(flat.exit_code, 0) << flat.err;
  ASSERT_EQ(ParseReports(flat.out).size(), 1u) << flat.out;
  EXPECT_EQ(ParseReports(flat.out)[0].name, "x");
}

// The README's figures for the samples (the --summary lines and the --json
// example) are what a run over a fresh copy of them prints: when optipng or
// the samples change, this fails until the README is brought up to date.
TEST_F(Options, ReadmeFiguresAreWhatARunOverTheSamplesPrints) {
  const std::string readme = ReadFile(NativePath(README_FILE));
  const auto samples = [](const TempDir& dir) {
    for (const std::string& name : ListNames(NativePath(SAMPLES_DIR) + "/")) {
      CopyFile(NativePath(std::string(SAMPLES_DIR) + "/" + name), dir.File(name));
    }
  };
  samples(dir_);
  samples(twin_);

  // --summary: the counts line, and the totals line up to its time.
  const ProcessResult summary = Run({"--summary", dir_.Prefix(), "2", "2"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  const std::vector<std::string> lines = Lines(summary.err);
  ASSERT_EQ(lines.size(), 2u) << summary.err;
  EXPECT_NE(readme.find("\n" + lines[0] + "\n"), std::string::npos)
      << "the README lacks the line " << lines[0];
  const std::string totals = lines[1].substr(0, lines[1].rfind("; ") + 2);
  EXPECT_NE(readme.find("`" + totals), std::string::npos) << "the README lacks " << totals;

  // --json: every line of the example, but the time, with the example's
  // directory for this one.
  const ProcessResult json = Run({"--json", twin_.Prefix(), "2", "2"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto comparable = [](nlohmann::json object) {
    if (object.contains("summary")) object["summary"].erase("seconds");
    return object.dump();
  };
  std::multiset<std::string> printed, documented;
  for (const std::string& line : Lines(json.out))
    printed.insert(comparable(nlohmann::json::parse(line)));
  const std::string example_start = "$ shrinkdir --json /tmp/images/ 2 2\n";
  const std::size_t at = readme.find(example_start);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = readme.find("```", at);
  std::string example = readme.substr(at + example_start.size(), end - at - example_start.size());
  for (std::size_t k; (k = example.find("/tmp/images/")) != std::string::npos;) {
    // In JSON text, as the run writes it.
    const std::string here = nlohmann::json(twin_.Prefix()).dump();
    example.replace(k, 12, here.substr(1, here.size() - 2));
  }
  for (const std::string& line : Lines(example))
    documented.insert(comparable(nlohmann::json::parse(line)));
  EXPECT_EQ(documented, printed);
}

}  // namespace
