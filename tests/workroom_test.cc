// Every image always whole: the optimiser works on a private copy, and only
// a complete result, checked, replaces the original, in one rename. Whatever
// the tool, the disk or another process does, the original is its own bytes
// afterwards or a good optimised file, and nothing else is left behind.
#include "worker/workroom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "image/pixel_check.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/odd_entries.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"
#include "worker/commit.h"

namespace {

std::set<std::string> Names(const std::string& prefix) {
  const std::vector<std::string> names = ListNames(prefix);
  return std::set<std::string>(names.begin(), names.end());
}

// Whether some line of err starts with start.
bool HasLineStarting(const std::string& err, const std::string& start) {
  const std::vector<std::string> lines = Lines(err);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// What optipng itself makes of data at this level, run by hand in a
// scratch directory: the PNG it writes (for a BMP, the new PNG).
std::string Optimised(const std::string& data, const std::string& extension, unsigned level) {
  TempDir scratch;
  WriteFile(scratch.File("f" + extension), data);
  ProcessOptions process;
  process.argv = {RealOptimiser(), "-q", "-np", "-nb", "-nc", "-i0", "-o" + std::to_string(level),
                  "f" + extension};
  process.working_directory = scratch.path().string();
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return ReadFile(scratch.File("f.png"));
}

ProcessResult RunOver(const TempDir& dir, const std::string& threads,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), threads, "2"});
  process.environment = environment;
  return RunProcess(process);
}

// One run over files the stand-in damages in every way it can: each is
// named with its reason, keeps its bytes, and the run exits 1. A BMP keeps
// its bytes and gets no PNG. Nothing is left of the room.
TEST(Workroom, OriginalIsUntouchedWhateverTheToolLeaves) {
  const std::string png = MakePng(30, 20, 5);
  const std::string bmp = MakeBmp(12, 12, 5);
  struct Case {
    std::string name;
    const std::string* data;
    std::string why;  // the start of the reason
  } const cases[] = {
      {"gone~delete~.png", &png, "the optimiser left no readable file ("},
      {"empty~empty~.png", &png, "the optimised file is damaged (the file ends too soon)"},
      {"half~truncate~.png", &png, "the optimised file is damaged ("},
      {"cut~cut-iend~.png", &png, "the optimised file is damaged (the file ends too soon)"},
      {"crc~bad-crc~.png", &png, "the optimised file is damaged (shRk: CRC error)"},
      {"inplace~truncate-20~.png", &png, "the optimised file is damaged ("},
      {"pixel~repixel~.png", &png,
       "the optimised image has other pixels (first at column 0 of row 0)"},
      {"stream~break-stream~.png", &png,
       "the optimised file is damaged (IDAT: incorrect data check)"},
      {"fifo~fifo~.png", &png,
       "the optimiser left no readable file (not a regular file but a FIFO)"},
      {"dir~dir~.png", &png,
       "the optimiser left no readable file (not a regular file but a directory)"},
      {"refused~fail-3~.png", &png, "the optimiser exited with status 3"},
      {"killed~signal-9~.png", &png, "the optimiser "},
      {"bmpnamed~truncate~.png", &bmp,
       "the original cannot be decoded to check the optimised file against it (Not a PNG file)"},
      {"bmpgone~delete~.bmp", &bmp, "the optimiser made no PNG of it"},
      {"bmphalf~truncate~.bmp", &bmp, "the optimised file is damaged (Not a PNG file)"},
      {"bmpfifo~fifo~.bmp", &bmp,
       "the optimiser left no readable file (not a regular file but a FIFO)"},
      {"bmpdir~dir~.bmp", &bmp,
       "the optimiser left no readable file (not a regular file but a directory)"},
  };
  TempDir dir;
  TempDir log;
  std::set<std::string> names;
  for (const Case& c : cases) {
    if (c.name.find("fifo") != std::string::npos && !HasPosixShell()) continue;  // no FIFOs
    WriteFile(dir.File(c.name), *c.data);
    names.insert(c.name);
  }
  const ProcessResult result = RunOver(dir, "3", StandinEnvironment(log, ""));

  for (const Case& c : cases) {
    if (names.count(c.name) == 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ReadFile(dir.File(c.name)) == *c.data) << "not the original";
    EXPECT_TRUE(HasLineStarting(result.err, "shrinkdir: " + dir.File(c.name) + ": " + c.why))
        << result.err;
  }
  // One line each, beside what the interpreter says of a killed tool.
  const std::vector<std::string> lines = Lines(result.err);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("shrinkdir: ", 0) == 0; }),
      static_cast<long>(names.size()))
      << result.err;
  for (const ParsedReport& report : ParseReports(result.out))
    EXPECT_EQ(report.before, report.after);
  EXPECT_EQ(ParseReports(result.out).size(), names.size());
  EXPECT_EQ(Names(dir.Prefix()), names) << "something was left behind";
  EXPECT_EQ(result.exit_code, 1);
}

// A tool that leaves a deep tree in its working directory: the tree goes
// with the room, and the next run finds nothing left behind.
TEST(Workroom, DeepTreeLeftByAToolIsRemoved) {
  TempDir dir;
  TempDir log;
  const std::string png = MakePng(8, 8, 4);
  WriteFile(dir.File("a~deep-40~.png"), png);
  WriteFile(dir.File("b.png"), png);
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a~deep-40~.png", "b.png"}));
  const ProcessResult again = RunOver(dir, "1", StandinEnvironment(log, "keep"));
  EXPECT_EQ(again.err, "");
}

// The images' directory renamed and a link to another put in its place
// while the run goes on: no file of the other directory, which was never
// listed, is touched, and the files left fail with the reason.
TEST(Workroom, DirectorySwappedForALinkRedirectsNothing) {
  if (!HasPosixShell()) GTEST_SKIP() << "directory links of POSIX";
  TempDir top;
  TempDir log;
  TempDir victim;
  const std::string dir = top.File("t") + "/";
  MakeDirectory(top.File("t"));
  const std::string png = MakePng(8, 8, 2);
  WriteFile(dir + "a~swap-dir~.png", png);
  for (const char* name : {"b.png", "c.png"}) {
    WriteFile(dir + name, png);
    WriteFile(victim.File(name), png);
  }
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir, "1", "2"});
  process.environment = StandinEnvironment(log, "");
  process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", victim.path().string());
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 1);
  for (const char* name : {"b.png", "c.png"}) {
    EXPECT_EQ(ReadFile(victim.File(name)), png) << name << " of the other directory was changed";
    EXPECT_EQ(ReadFile(top.File("t-moved/") + name), png);
  }
  EXPECT_EQ(ReadFile(top.File("t-moved/a~swap-dir~.png")), png);
  for (const std::string& line : Lines(result.err)) {
    EXPECT_NE(
        line.find("its directory was renamed or replaced while the run went on; left as it is"),
        std::string::npos)
        << line;
  }
  EXPECT_EQ(Lines(result.err).size(), 3u) << result.err;
}

// A tool that links its result to a file outside the room: that file keeps
// its mode and bytes, and the image stays as it was.
TEST(Workroom, ResultLinkedToAnOutsideFileChangesNothing) {
  TempDir dir;
  TempDir log;
  TempDir outside;
  const std::string png = MakePng(8, 8, 4);
  WriteFile(dir.File("a~link-outside~.png"), png);
  WriteFile(outside.File("outside"), "someone else's");
  std::filesystem::permissions(outside.File("outside"), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  const auto mode_before = std::filesystem::status(outside.File("outside")).permissions();
  std::vector<std::pair<std::string, std::string>> environment = StandinEnvironment(log, "");
  environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", outside.path().string());
  const ProcessResult result = RunOver(dir, "1", environment);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(HasLineStarting(result.err, "shrinkdir: " + dir.File("a~link-outside~.png") +
                                              ": the optimiser's result has 2 names"))
      << result.err;
  EXPECT_EQ(ReadFile(dir.File("a~link-outside~.png")), png);
  EXPECT_EQ(ReadFile(outside.File("outside")), "someone else's");
  EXPECT_EQ(std::filesystem::status(outside.File("outside")).permissions(), mode_before);
}

// A result that shows the same image in another form (a palette in place of
// RGB, other compression) is committed, and a BMP's new PNG of the BMP's
// size is made.
TEST(Workroom, SameImageInAnotherFormIsCommitted) {
  TempDir dir;
  TempDir log;
  const std::string png = MakePng(8, 8, 3);  // 64 pixels: a palette holds them
  WriteFile(dir.File("p~palette~.png"), png);
  WriteFile(dir.File("b.bmp"), MakeBmp(9, 7, 3));
  const ProcessResult result = RunOver(dir, "2", StandinEnvironment(log, ""));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string now = ReadFile(dir.File("p~palette~.png"));
  ASSERT_GT(now.size(), 26u);
  EXPECT_EQ(now[25], 3) << "not the palette image the tool wrote";
  MemorySource before(png.data(), png.size());
  MemorySource after(now.data(), now.size());
  EXPECT_TRUE(ComparePngPixels(before, after).same());
  EXPECT_TRUE(Exists(dir.File("b.png")));
}

// The real optipng on a disk that is full, or that holds nothing or only
// 4096 bytes more than the working copy needs, and under a file-size limit:
// optipng writes a broken file there and may still exit 0. Rows for a PNG,
// a BMP saved as .png, and a BMP whose new PNG is made.
TEST(Workroom, FullDiskAndSizeLimitLoseNothingWithTheRealOptimiser) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  // optipng makes 7305 bytes of this one, and about 150 of the BMP.
  const std::string png = ReadFile(NativePath(std::string(SAMPLES_DIR) + "/glow with space.png"));
  const std::string bmp = ReadFile(NativePath(std::string(SAMPLES_DIR) + "/hexagons.bmp"));
  const struct {
    const char* name;
    const std::string* data;
    long free_after_copy;  // bytes; -1: a full disk before the copy
  } cases[] = {
      {"photo.png", &png, -1},  {"photo.png", &png, 0},  {"photo.png", &png, 4096},
      {"bmp-as.png", &bmp, -1}, {"bmp-as.png", &bmp, 0}, {"photo.bmp", &bmp, -1},
      {"photo.bmp", &bmp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", free after the copy " +
                 std::to_string(c.free_after_copy));
    TempDir mount_point;
    SmallDisk disk(mount_point.path().string(), 1024 * 1024);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const std::string path = mount_point.File(c.name);
    WriteFile(path, *c.data);
    const std::string filler = mount_point.File("filler");
    disk.Fill(filler);
    if (c.free_after_copy >= 0) {
      // Room for the copy, in whole pages, and the extra.
      const std::uintmax_t give_back = (c.data->size() + 4095) / 4096 * 4096 + c.free_after_copy;
      std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - give_back);
    }
    const std::set<std::string> names = Names(mount_point.Prefix());
    const ProcessResult result = RunOver(mount_point, "1", RealOptimiserEnvironment());

    EXPECT_TRUE(ReadFile(path) == *c.data) << "now " << FileSize(path) << " bytes";
    EXPECT_TRUE(HasLineStarting(result.err, "shrinkdir: " + path + ": ")) << result.err;
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(Names(mount_point.Prefix()), names) << "something was left behind";
  }
  // A limit on the size of files a process may write, which the tool meets
  // when it writes its result (the stand-in writes twice the size).
  if (!HasPosixShell()) return;
  TempDir dir;
  TempDir log;
  const std::string data = MakePng(60, 60, 3);
  WriteFile(dir.File("big~grow~.png"), data);
  // Too big for even the working copy: the run itself meets the limit.
  const std::string huge = MakePng(200, 200, 3);
  ASSERT_GT(huge.size(), data.size() + 2048);
  WriteFile(dir.File("huge.png"), huge);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "1", "2"});
  const std::string blocks = std::to_string(data.size() / 512 + 2);
  process.argv.insert(process.argv.begin(),
                      {"/bin/sh", "-c", "ulimit -f " + blocks + " && exec \"$0\" \"$@\""});
  process.environment = StandinEnvironment(log, "");
  const ProcessResult result = RunProcess(process);
  EXPECT_TRUE(ReadFile(dir.File("big~grow~.png")) == data);
  EXPECT_TRUE(
      HasLineStarting(result.err, "shrinkdir: " + dir.File("big~grow~.png") + ": the optimiser "))
      << result.err;
  EXPECT_TRUE(ReadFile(dir.File("huge.png")) == huge);
  EXPECT_TRUE(HasLineStarting(
      result.err, "shrinkdir: " + dir.File("huge.png") + ": cannot make a working copy of it: "))
      << result.err;
  EXPECT_EQ(ParseReports(result.out).size(), 2u) << result.out;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ListNames(dir.Prefix()).size(), 2u);
}

// A read-only image (no write permission on POSIX, the read-only attribute
// on Windows, which refuses to replace such a file) is optimised and stays
// read-only; so does the one already optimal, which is left as it is.
TEST(Workroom, ReadOnlyImageIsOptimisedAndStaysReadOnly) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  namespace fs = std::filesystem;
  TempDir dir;
  WriteFile(dir.File("readonly.png"), MakePng(40, 40, 3));
  WriteFile(dir.File("writable.png"), MakePng(40, 40, 3));
  const fs::perms read_only =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(dir.File("readonly.png"), read_only);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult first = RunProcess(process);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string optimised = ReadFile(dir.File("writable.png"));
  EXPECT_LT(optimised.size(), MakePng(40, 40, 3).size());
  EXPECT_EQ(ReadFile(dir.File("readonly.png")), optimised);
  EXPECT_EQ(fs::status(dir.File("readonly.png")).permissions() & fs::perms::owner_write,
            fs::perms::none);
  // Once more, now that nothing is left to gain.
  const ProcessResult second = RunProcess(process);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(ReadFile(dir.File("readonly.png")), optimised);
  EXPECT_EQ(fs::status(dir.File("readonly.png")).permissions() & fs::perms::owner_write,
            fs::perms::none);
  fs::permissions(dir.File("readonly.png"), fs::perms::owner_write, fs::perm_options::add);
}

// Mode, owner, extended attributes and ACL of every image go to its
// optimised file; a BMP's go to its new PNG.
TEST(Workroom, OptimisedFileKeepsTheOriginalsAttributes) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  if (!HasPosixShell()) GTEST_SKIP() << "needs a POSIX shell to set and read attributes";
  TempDir dir;
  const struct {
    const char* name;
    const char* set_up;  // run with the file as $1
  } cases[] = {
      {"private.png", "chmod 0600 \"$1\""},
      {"group.png", "chmod 0640 \"$1\""},
      {"readonly.png", "chmod 0444 \"$1\""},
      {"exec.png", "chmod 0755 \"$1\""},
      {"other.png", "chown 65534:65534 \"$1\" && chmod 0604 \"$1\""},
      {"xattr.png", "setfattr -n user.shrinkdir.test -v kept \"$1\""},
      {"acl.png", "setfacl -m u:65534:r \"$1\""},
      {"picture.bmp", "chmod 0600 \"$1\" && setfattr -n user.shrinkdir.test -v kept \"$1\""},
  };
  // What the shell reports of a file: mode, owner, and its attributes.
  const std::string describe =
      "stat -c '%a %u %g' \"$1\" && getfattr -d --absolute-names \"$1\" 2>/dev/null | tail -n +2 "
      "&& "
      "getfacl -cp \"$1\" 2>/dev/null";
  auto shell = [&](const std::string& script, const std::string& file) {
    ProcessOptions process;
    process.argv = {"/bin/sh", "-c", script, "sh", file};
    return RunProcess(process);
  };
  std::map<std::string, std::string> before;
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    WriteFile(path, std::string(c.name).find(".bmp") != std::string::npos ? MakeBmp(40, 40, 2)
                                                                          : MakePng(40, 40, 2));
    const ProcessResult set = shell(c.set_up, path);
    if (set.exit_code != 0) {
      std::cout << "not tested: " << c.name << ": " << set.err << std::endl;
      continue;
    }
    before[c.name] = shell(describe, path).out;
  }
  // A default ACL on the directory, which new files there inherit: the
  // optimised files must not.
  const ProcessResult inherit = shell("setfacl -d -m u:65534:rwx \"$1\"", dir.path().string());
  if (inherit.exit_code != 0)
    std::cout << "not tested: a default ACL: " << inherit.err << std::endl;
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  for (const auto& [name, description] : before) {
    SCOPED_TRACE(name);
    const bool bmp = name.find(".bmp") != std::string::npos;
    const std::string result_path = bmp ? dir.File("picture.png") : dir.File(name);
    ASSERT_TRUE(Exists(result_path));
    if (!bmp) {
      EXPECT_LT(FileSize(result_path), MakePng(40, 40, 2).size()) << "not optimised";
    }
    std::string after = shell(describe, result_path).out;
    // getfattr and getfacl name the file.
    std::string expected = description;
    if (bmp) {
      for (std::size_t at; (at = expected.find("picture.bmp")) != std::string::npos;) {
        expected.replace(at, 11, "picture.png");
      }
    }
    EXPECT_EQ(after, expected);
  }
}

// A dangling link where a BMP's PNG would go, pointing out of the directory:
// nothing is created through it. A link to a PNG outside: left as it is.
TEST(Workroom, NothingIsWrittenThroughASymbolicLink) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  if (!HasPosixShell()) GTEST_SKIP() << "symbolic links need POSIX here";
  TempDir top;
  MakeDirectory(top.File("pics"));
  MakeDirectory(top.File("outside"));
  const std::string pics = top.File("pics/");
  const std::string bmp = MakeBmp(30, 30, 1);
  const std::string png = MakePng(30, 30, 1);
  WriteFile(pics + "photo.bmp", bmp);
  ASSERT_EQ(MakeEntry("link to file", pics + "photo.png", "../outside/created.png"), "");
  WriteFile(top.File("outside/real.png"), png);
  ASSERT_EQ(MakeEntry("link to file", pics + "link.png", "../outside/real.png"), "");

  ProcessOptions process;
  process.argv = ShrinkdirCommand({pics, "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult result = RunProcess(process);

  EXPECT_FALSE(Exists(top.File("outside/created.png"))) << "written outside the directory";
  EXPECT_TRUE(ReadFile(top.File("outside/real.png")) == png);
  EXPECT_TRUE(ReadFile(pics + "photo.bmp") == bmp);
  EXPECT_TRUE(std::filesystem::is_symlink(pics + "photo.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(pics + "link.png"));
  EXPECT_EQ(Names(top.File("outside/")), (std::set<std::string>{"real.png"}));
  EXPECT_EQ(Names(pics), (std::set<std::string>{"photo.bmp", "photo.png", "link.png"}));
  const std::set<std::string> errors = {
      "shrinkdir: " + pics + "photo.bmp: photo.png already exists; skipped",
      "shrinkdir: " + pics + "link.png: a symbolic link; left as it is",
      // The dangling link is listed too, and cannot be opened.
      "shrinkdir: " + pics + "photo.png: cannot open it: No such file or directory"};
  const std::vector<std::string> lines = Lines(result.err);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), errors) << result.err;
  // The link's report: its target's size, unchanged.
  for (const ParsedReport& report : ParseReports(result.out)) {
    if (report.opened) {
      EXPECT_EQ(report.after, report.name == "link" ? png.size() : bmp.size()) << report.name;
    }
  }
  EXPECT_EQ(ParseReports(result.out).size(), 3u);
  EXPECT_EQ(result.exit_code, 1);
}

// Someone who may write in the images' directory (a shared folder, a run
// as root) renames the room and plants a link to a directory of theirs in
// its place: the next job still works inside the room, nothing is made
// through the link, and both images are optimised.
TEST(Workroom, RoomSwappedForALinkIsNotFollowed) {
  if (!HasPosixShell()) GTEST_SKIP() << "the room's access list keeps others from renaming it";
  TempDir dir;
  TempDir log;
  TempDir outside;
  WriteFile(dir.File("a~swap-room~.bmp"), MakeBmp(12, 12, 2));
  WriteFile(dir.File("b~where~.png"), MakePng(30, 20, 5));
  std::vector<std::pair<std::string, std::string>> environment = StandinEnvironment(log, "");
  environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", outside.path().string());
  const ProcessResult result = RunOver(dir, "1", environment);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> marks = ListNames(outside.Prefix());
  std::string where;
  for (const std::string& mark : marks) {
    const bool recorded = mark.size() > 6 && mark.compare(mark.size() - 6, 6, ".where") == 0;
    if (recorded) where = ReadFile(outside.File(mark));
    // Only the stand-in's own marks, nothing made through the link.
    EXPECT_TRUE(recorded || mark.find(".started") != std::string::npos ||
                mark.find(".done") != std::string::npos)
        << mark;
  }
  EXPECT_EQ(where.rfind(std::filesystem::canonical(dir.path()).string() + "/moved-room/", 0), 0u)
      << where;
  EXPECT_TRUE(std::filesystem::exists(dir.File("a~swap-room~.png")));
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_LT(reports[1].after, reports[1].before);
}

// The image is replaced by another file while its tool runs: the new file
// stays, and the image is named as changed.
TEST(Workroom, FileReplacedWhileItsToolRunsIsLeftAlone) {
  if (!HasPosixShell())
    GTEST_SKIP() << "on Windows nothing can replace the image while it is held open";
  TempDir dir;
  TempDir log;
  const std::string path = dir.File("swap~replace-original~.png");
  WriteFile(path, MakePng(20, 20, 1));
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(ReadFile(path), "replaced");
  EXPECT_EQ(result.err, Native("shrinkdir: " + path +
                               ": it changed while it was being optimised; left as it is\n"));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ListNames(dir.Prefix()).size(), 1u);
}

// Two runs over one directory at once. The first holds its tool until the
// second has ended: the second must leave the first's room alone (it is
// alive), and every image ends as exactly one run's good result.
TEST(Workroom, TwoRunsAtOnceLoseNothing) {
  TempDir dir;
  TempDir log;
  TempDir marks;
  const std::string data = TinyPng(400);
  WriteFile(dir.File("held~hold~.png"), data);
  for (int i = 0; i < 6; ++i) WriteFile(dir.File("f" + std::to_string(i) + ".png"), data);
  const std::set<std::string> names = Names(dir.Prefix());

  TempDir released;  // the second run's tools go on at once
  WriteFile(released.File("release"), "");
  ProcessResult first;
  std::thread first_run([&] {
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "1", "2"});
    process.environment = StandinEnvironment(log, "");
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
    first = RunProcess(process);
  });
  // The first run's room exists once its first tool has started.
  for (int i = 0; i < 3000 && ListNames(marks.Prefix()).empty(); ++i)
    platform::SleepMilliseconds(5);
  std::vector<std::pair<std::string, std::string>> environment = StandinEnvironment(log, "");
  environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", released.path().string());
  const ProcessResult second = RunOver(dir, "3", environment);
  WriteFile(marks.File("release"), "");
  first_run.join();

  EXPECT_EQ(second.err.find("removed"), std::string::npos) << second.err;
  EXPECT_EQ(first.err.find("removed"), std::string::npos) << first.err;
  for (const std::string& name : names) {
    // Optimised by one run, or by one and then again by the other, which
    // measured it after the first had put its result there.
    const std::uint64_t size = FileSize(dir.File(name));
    EXPECT_TRUE(size == 200 || size == 100) << name << " has " << size;
    const std::string now = ReadFile(dir.File(name));
    MemorySource original(data.data(), data.size());
    MemorySource result(now.data(), now.size());
    EXPECT_TRUE(ComparePngPixels(original, result).same()) << name;
  }
  EXPECT_EQ(Names(dir.Prefix()), names);
  // A file the other run had replaced meanwhile is named, not overwritten.
  for (const std::string& line : Lines(first.err + second.err)) {
    EXPECT_NE(line.find(": it changed while it was being optimised; left as it is"),
              std::string::npos)
        << line;
  }
}

// Each job works in a place of its own: it finds nothing there that a job
// before it left behind. One worker, so that the BMPs, which come first,
// run before the PNGs.
TEST(Workroom, EveryJobFindsItsPlaceEmpty) {
  TempDir dir;
  TempDir log;
  const std::string bmp = MakeBmp(12, 12, 5);
  const std::string png = MakePng(30, 20, 5);
  std::set<std::string> names = {"a~litter~.bmp", "a~litter~.png", "b~litter~.bmp",
                                 "b~litter~.png"};
  WriteFile(dir.File("a~litter~.bmp"), bmp);
  WriteFile(dir.File("b~litter~.bmp"), bmp);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "p" + std::to_string(i) + "~alone~.png";
    WriteFile(dir.File(name), png);
    names.insert(name);
  }
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  EXPECT_EQ(reports.size(), 6u);
  for (const ParsedReport& report : reports) {
    // A BMP stays as it is beside its new PNG.
    if (report.name.find(".png") != std::string::npos) {
      EXPECT_LT(report.after, report.before) << report.name;
    }
  }
  EXPECT_EQ(Names(dir.Prefix()), names) << "something was left behind";
}

// A tool can leave its place unusable with nothing in it (here: made
// read-only): the next job must not inherit that. One worker, the BMP
// first. The superuser writes anywhere, so as root the program runs as
// another user.
TEST(Workroom, AJobThatSpoilsItsPlaceSpoilsNoOther) {
  std::vector<std::string> as_user;
  std::string user;
  if (RunningAsRoot()) {
    if (!HasPosixShell() || !Exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "needs setpriv to run the program as another user than root";
    }
    user = UnusedUserId();
    as_user = AsUser(user);
    if (!UserReachesTheBuild(user)) {
      GTEST_SKIP() << "user " << user << " cannot reach the built program and stand-in";
    }
  }
  TempDir dir;
  TempDir log;
  WriteFile(dir.File("a~seal~.bmp"), MakeBmp(12, 12, 5));
  const std::string png = MakePng(30, 20, 5);
  std::set<std::string> names = {"a~seal~.bmp"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    WriteFile(dir.File(name), png);
    names.insert(name);
  }
  if (!user.empty()) {
    ProcessOptions chown;
    chown.argv = {"/bin/chown", "-R", user + ":" + user, dir.path().string(), log.path().string()};
    ASSERT_EQ(RunProcess(chown).exit_code, 0);
  }
  ProcessOptions process;
  process.argv = as_user;
  for (const std::string& word : ShrinkdirCommand({dir.Prefix(), "1", "2"}))
    process.argv.push_back(word);
  process.environment = StandinEnvironment(log, "");
  const ProcessResult result = RunProcess(process);
  EXPECT_EQ(result.exit_code, 1);
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find("a~seal~.bmp: "), std::string::npos) << lines[0];
  const std::vector<ParsedReport> reports = ParseReports(result.out);
  ASSERT_EQ(reports.size(), 4u) << result.out;
  for (const ParsedReport& report : reports) {
    if (report.name.find("~seal~") == std::string::npos) {
      EXPECT_LT(report.after, report.before) << report.name;
    }
  }
  EXPECT_EQ(Names(dir.Prefix()), names) << "something was left behind";
}

// When a worker's place is kept for its next job, and when that job gets a
// new one: after a job that did not end well, and for a name that an
// earlier job in the place used, which a process left running by that
// job's tool might still write, also in another case. A place given up is
// gone from the disk.
TEST(Workroom, PlaceIsKeptOnlyWhereNoEarlierJobCanMeetTheNext) {
  TempDir dir;
  std::vector<std::string> removed;
  const Workroom room(dir.Prefix(), &removed);
  ASSERT_TRUE(room.ok()) << room.error();
  JobPlace place;
  struct Step {
    std::vector<std::string> names;
    bool ended_well;
    bool new_place;  // expected of Ready for this job
  } const steps[] = {
      {{"a.png"}, true, true},            // the first job makes it
      {{"b.bmp", "b.png"}, true, false},  // new names: kept
      {{"c.png"}, false, false},          // kept, but this job fails
      {{"d.png"}, true, true},            // so the next one gets a new place
      {{"e.png"}, true, false},
      {{"d.png"}, true, true},   // a name used here before
      {{"b.png"}, true, false},  // used only in a place given up
      {{"F.bmp", "F.png"}, true, false},
      {{"f.png"}, true, true},  // "F.png" where case is ignored (vfat, NTFS)
      {{"g_h.png"}, true, false},
      {{"G_H.png"}, true, true},  // "g h.png" beside "G_H.png" on vfat
  };
  std::string previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.names.front());
    std::string error;
    ASSERT_TRUE(place.Ready(room, step.names, &error)) << error;
    EXPECT_EQ(place.path() != previous, step.new_place) << place.path();
    if (!previous.empty() && place.path() != previous) {
      EXPECT_FALSE(Exists(previous.substr(0, previous.size() - 1))) << previous;
    }
    previous = place.path();
    for (const std::string& name : step.names) WriteFile(place.path() + name, "x");
    place.Clear(step.names, step.ended_well);
  }
}

// A room left by a run that died is removed by the next run, which says so.
TEST(Workroom, RoomOfADeadRunIsRemoved) {
  TempDir dir;
  TempDir log;
  const std::string dead = dir.File(".shrinkdir-1-0.room");
  MakeDirectory(dead);
  MakeDirectory(dead + "/3");
  WriteFile(dead + "/3/photo.png", "half written");
  WriteFile(dir.File("a.png"), TinyPng(200));
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(result.err,
            Native("shrinkdir: removed " + dead + ", left by a run that did not end normally\n"));
  EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a.png"}));
  EXPECT_EQ(FileSize(dir.File("a.png")), 100u);
  EXPECT_EQ(result.exit_code, 0);
}

// Rooms left by a dead run that hold links, to a file or a directory
// outside: removing them never acts on what the links name. (Wine shows a
// Unix link to a file as that file, and cannot remove it without removing
// that file: such a room then stays, and the run says why.)
TEST(Workroom, LinksInTheRoomOfADeadRunAreNotFollowed) {
  TempDir dir;
  TempDir log;
  TempDir outside;
  WriteFile(outside.File("precious"), "keep me");
  MakeDirectory(outside.File("d"));
  WriteFile(outside.File("d/inner"), "keep me too");
  // One room each, so that neither stops the removal of the other.
  const std::pair<std::string, std::string> rooms[] = {
      {dir.File(".shrinkdir-1-0.room"), outside.File("precious")},
      {dir.File(".shrinkdir-1-1.room"), outside.File("d")}};
  for (const auto& [room, target] : rooms) {
    MakeDirectory(room);
    WriteFile(room + "/half-written.png", "x");
    const std::string why = MakeSystemLink(room + "/link", target);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  WriteFile(dir.File("a.png"), TinyPng(200));
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(ReadFile(outside.File("precious")), "keep me");
  EXPECT_EQ(ReadFile(outside.File("d/inner")), "keep me too");
  EXPECT_EQ(FileSize(dir.File("a.png")), 100u);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const auto& [room, target] : rooms) {
    const std::string said = Exists(room) ? "shrinkdir: cannot remove " + room
                                          : "shrinkdir: removed " + room + ", left by a run";
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
  }
}

// Only a dead run's own room is removed: look-alikes of a room's name are
// neither removed nor followed, nor is anything in them touched.
TEST(Workroom, LookAlikesOfADeadRoomAreLeftAlone) {
  if (!HasPosixShell()) GTEST_SKIP() << "links, owners and mounts of POSIX";
  TempDir dir;
  TempDir log;
  TempDir outside;
  WriteFile(outside.File("precious"), "keep me");
  WriteFile(dir.File("a.png"), TinyPng(200));
  WriteFile(dir.File(".shrinkdir-2-0.room"), "a plain file");
  std::filesystem::create_directory_symlink(outside.path(), dir.File(".shrinkdir-3-0.room"));
  MakeDirectory(dir.File(".shrinkdir-notes.room"));
  WriteFile(dir.File(".shrinkdir-notes.room") + "/note", "mine");
  std::vector<std::string> expected = {"a.png", ".shrinkdir-2-0.room", ".shrinkdir-3-0.room",
                                       ".shrinkdir-notes.room"};
  const bool root = std::system("test \"$(id -u)\" = 0") == 0;
  if (root) {
    // Another user's directory of a room's very name.
    MakeDirectory(dir.File(".shrinkdir-4-0.room"));
    WriteFile(dir.File(".shrinkdir-4-0.room") + "/theirs", "theirs");
    ASSERT_EQ(
        std::system(("chown -R 65534:65534 '" + dir.File(".shrinkdir-4-0.room") + "'").c_str()), 0);
    expected.push_back(".shrinkdir-4-0.room");
    // A directory mounted at such a name.
    MakeDirectory(dir.File(".shrinkdir-5-0.room"));
    if (std::system(("mount --bind '" + outside.path().string() + "' '" +
                     dir.File(".shrinkdir-5-0.room") + "' 2>/dev/null")
                        .c_str()) == 0) {
      expected.push_back(".shrinkdir-5-0.room");
    } else {
      std::filesystem::remove(dir.File(".shrinkdir-5-0.room"));
    }
  }
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  if (root) {
    EXPECT_EQ(std::system(
                  ("umount '" + dir.File(".shrinkdir-5-0.room") + "' 2>/dev/null || true").c_str()),
              0);
  }
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Names(dir.Prefix()), std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(ReadFile(outside.File("precious")), "keep me");
  EXPECT_EQ(ReadFile(dir.File(".shrinkdir-notes.room") + "/note"), "mine");
  if (root) {
    EXPECT_EQ(ReadFile(dir.File(".shrinkdir-4-0.room") + "/theirs"), "theirs");
  }
}

// kill -9 of the whole process group (an OOM kill, a logout) at a random
// instant, then one more run: every image is its original bytes or exactly
// what optipng makes of them, and nothing else is there.
TEST(Workroom, KillAtAnyInstantThenOneMoreRunLeavesOnlyWholeImages) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  if (!HasPosixShell()) GTEST_SKIP() << "kill -9 of a process group needs POSIX";
  const char* seed_text = std::getenv("SHRINKDIR_SEED");
  const std::uint32_t seed = seed_text != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10))
                                 : std::random_device()();
  std::cout << "seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::map<std::string, std::string> originals;
  std::map<std::string, std::string> optimised;
  for (int i = 0; i < 6; ++i) {
    const bool bmp = i % 3 == 0;
    const std::string name = "p" + std::to_string(i) + (bmp ? ".bmp" : ".png");
    originals[name] = bmp ? MakeBmp(90, 90, i) : MakePng(90, 90, i);
    optimised[name] = Optimised(originals[name], bmp ? ".bmp" : ".png", 2);
  }
  for (int round = 0; round < 6; ++round) {
    const unsigned delay_ms = std::uniform_int_distribution<unsigned>(0, 700)(random);
    SCOPED_TRACE("SHRINKDIR_SEED=" + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", killed after " + std::to_string(delay_ms) + " ms");
    TempDir dir;
    for (const auto& [name, data] : originals) WriteFile(dir.File(name), data);
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
    process.environment = RealOptimiserEnvironment();
    process.while_running = [&](long pid) {
      platform::SleepMilliseconds(delay_ms);
      ProcessOptions kill;
      kill.argv = {"/bin/sh", "-c", "kill -KILL -- -" + std::to_string(pid) + " 2>/dev/null; true"};
      RunProcess(kill);
    };
    RunProcess(process);
    process.while_running = nullptr;
    const ProcessResult again = RunProcess(process);
    // The BMPs whose PNG the first run had made are skipped now, and nothing
    // fails.
    for (const std::string& line : Lines(again.err)) {
      EXPECT_TRUE(line.find(", left by a run that did not end normally") != std::string::npos ||
                  line.find(".png already exists; skipped") != std::string::npos)
          << line;
    }
    EXPECT_EQ(again.exit_code, 0) << again.err;

    std::set<std::string> expected_names;
    for (const auto& [name, data] : originals) {
      expected_names.insert(name);
      const bool bmp = name.substr(name.size() - 4) == ".bmp";
      if (bmp) {
        const std::string png_name = name.substr(0, name.size() - 4) + ".png";
        expected_names.insert(png_name);
        EXPECT_TRUE(ReadFile(dir.File(name)) == data) << name;
        EXPECT_TRUE(ReadFile(dir.File(png_name)) == optimised[name]) << png_name;
      } else {
        const std::string now = ReadFile(dir.File(name));
        EXPECT_TRUE(now == data || now == optimised[name])
            << name << " has " << now.size() << " bytes";
      }
    }
    EXPECT_EQ(Names(dir.Prefix()), expected_names);
  }
}

// The name the tool gets, for a few names.
TEST(WorkName, KeepsOnlyPlainCharacters) {
  EXPECT_EQ(WorkName("dir/plain-name_1.png"), "plain-name_1.png");
  EXPECT_EQ(WorkName("dir/-opt.bmp"), "_opt.bmp");
  EXPECT_EQ(WorkName("dir/a b$`\"'c.PNG"), "a_b____c.PNG");
  EXPECT_EQ(WorkName("dir/\xCE\xA9mega.png"), "__mega.png");
  // A stem whose UTF-8 bytes outnumber a name's 255 characters (Windows),
  // and long ones: 200 bytes at most, the stem's first 100 and its last.
  std::string omegas;
  for (int i = 0; i < 126; ++i) omegas += "\xCE\xA9";
  EXPECT_EQ(WorkName("dir/" + omegas + ".png"), std::string(196, '_') + ".png");
  EXPECT_EQ(WorkName("dir/" + std::string(145, 'a') + std::string(100, 'z') + "~keep~.png"),
            std::string(100, 'a') + std::string(90, 'z') + "~keep~.png");
  EXPECT_EQ(WorkName("dir/" + std::string(196, 'n') + ".png"), std::string(196, 'n') + ".png");
}

}  // namespace
