// Every image always whole: the optimiser works on a private copy, and only
// a complete result, checked, replaces the original, in one rename. Whatever
// the tool, the disk or another process does, the original is its own bytes
// afterwards or a good optimised file, and nothing else is left behind.
#include "worker/workroom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "image/pixel_check.h"
#include "platform/liveness.h"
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

// Runs the program over top's directory "t/" (with the arguments before it
// in options) with the stand-in, held up at step (see
// support/hold_up_posix.cc) while t is renamed to "t-moved" and a link to
// victim put in its place. *reached: the step came.
ProcessResult RunWithDirectorySwappedAt(const std::string& step, const TempDir& top,
                                        const TempDir& victim,
                                        const std::vector<std::string>& options, bool* reached) {
  TempDir log;
  TempDir hold;
  ProcessResult result;
  std::thread run([&] {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {top.File("t") + "/", "1", "2"});
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.environment = StandinEnvironment(log, "");
    process.environment.emplace_back("LD_PRELOAD", HOLD_UP_LIBRARY);
    process.environment.emplace_back("SHRINKDIR_HOLD_UP", step);
    process.environment.emplace_back("SHRINKDIR_HOLD_UP_DIR", hold.path().string());
    result = RunProcess(process);
  });
  *reached = WaitFor([&] { return Exists(hold.File(step + ".reached")); });
  std::filesystem::rename(top.File("t"), top.File("t-moved"));
  std::filesystem::create_directory_symlink(victim.path(), top.File("t"));
  WriteFile(hold.File(step + ".go"), "");
  run.join();
  return result;
}

// The images' directory renamed, and a link to another put in its place,
// at the last instant: every check has passed and the result is about to be
// put in place. It still goes to the directory the run was given, under its
// new name, and the other directory is not touched.
TEST(Workroom, DirectorySwappedJustBeforeTheRenameRedirectsNothing) {
  if (!PreloadUntestableReason(HOLD_UP_LIBRARY).empty()) {
    GTEST_SKIP() << PreloadUntestableReason(HOLD_UP_LIBRARY);
  }
  TempDir top;
  TempDir victim;
  MakeDirectory(top.File("t"));
  const std::string png = TinyPng(200);
  const std::string theirs = TinyPng(300);
  WriteFile(top.File("t/a.png"), png);
  WriteFile(victim.File("a.png"), theirs);
  bool reached = false;
  const ProcessResult result = RunWithDirectorySwappedAt("rename", top, victim, {}, &reached);
  ASSERT_TRUE(reached);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadFile(victim.File("a.png")), theirs);
  EXPECT_EQ(ListNames(victim.Prefix()), std::vector<std::string>{"a.png"});
  EXPECT_EQ(FileSize(top.File("t-moved/a.png")), 100u);
  EXPECT_EQ(ListNames(top.File("t-moved/")), std::vector<std::string>{"a.png"});
}

// With -r, a directory below the top renamed, and a link to another put in
// its place, before its first job: its files fail with the reason, no room
// is made through the link, and nothing of the other directory is touched.
TEST(Workroom, DirectorySwappedBeforeItsFirstJobRedirectsNothing) {
  if (!HasPosixShell()) GTEST_SKIP() << "directory links of POSIX";
  TempDir top;
  TempDir log;
  TempDir marks;
  TempDir victim;
  const std::string png = TinyPng(200);
  WriteFile(top.File("a~hold~.png"), png);
  MakeDirectory(top.File("sub"));
  WriteFile(top.File("sub/b.png"), png);
  WriteFile(victim.File("b.png"), png);
  ProcessResult result;
  std::thread run([&] {
    ProcessOptions process;
    process.argv = ShrinkdirCommand({"-r", top.Prefix(), "1", "2"});
    process.environment = StandinEnvironment(log, "");
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
    result = RunProcess(process);
  });
  // The top's file is under way, the one below not yet.
  const bool held = WaitFor([&] { return !ListNames(marks.Prefix()).empty(); });
  std::filesystem::rename(top.File("sub"), top.File("sub-moved"));
  std::filesystem::create_directory_symlink(victim.path(), top.File("sub"));
  WriteFile(marks.File("release"), "");
  run.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "shrinkdir: " + top.File("sub/b.png") +
                            ": its directory was renamed or replaced while the run went on; "
                            "left as it is\n");
  EXPECT_EQ(FileSize(top.File("a~hold~.png")), 100u);
  EXPECT_EQ(ReadFile(top.File("sub-moved/b.png")), png);
  EXPECT_EQ(ReadFile(victim.File("b.png")), png);
  EXPECT_EQ(ListNames(victim.Prefix()), std::vector<std::string>{"b.png"});
}

// The images' directory renamed, and a link to another put in its place,
// just after its files were listed, with -r and without: those files fail
// with the reason, and nothing of the other directory, whose files have the
// same names, is touched.
TEST(Workroom, DirectorySwappedJustAfterItsListingRedirectsNothing) {
  if (!PreloadUntestableReason(HOLD_UP_LIBRARY).empty()) {
    GTEST_SKIP() << PreloadUntestableReason(HOLD_UP_LIBRARY);
  }
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "-r" : "without -r");
    TempDir top;
    TempDir victim;
    MakeDirectory(top.File("t"));
    const std::string png = TinyPng(200);
    WriteFile(top.File("t/a.png"), png);
    WriteFile(victim.File("a.png"), png);
    bool reached = false;
    const ProcessResult result = RunWithDirectorySwappedAt(
        "listed", top, victim,
        recursive ? std::vector<std::string>{"-r"} : std::vector<std::string>{}, &reached);
    ASSERT_TRUE(reached);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "shrinkdir: " + top.File("t/") +
                              "a.png: its directory was renamed or replaced while the run went "
                              "on; left as it is\n");
    EXPECT_EQ(ReadFile(victim.File("a.png")), png);
    EXPECT_EQ(ListNames(victim.Prefix()), std::vector<std::string>{"a.png"});
    EXPECT_EQ(ReadFile(top.File("t-moved/a.png")), png);
  }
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

// Mode (set-user-ID, set-group-ID and sticky bits too), owner, extended
// attributes and ACL of every image go to its optimised file; a BMP's go to
// its new PNG.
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
      // The bits a change of owner clears, and the sticky bit.
      {"setuid.png", "chmod 4755 \"$1\""},
      {"setgid.png", "chmod 2750 \"$1\""},
      {"sticky.png", "chmod 1644 \"$1\""},
      {"other-setid.png", "chown 65534:65534 \"$1\" && chmod 6754 \"$1\""},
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

// The room renamed while the run goes on, and a directory put in its
// place: the run goes on in its own room, and what has the room's name at
// the end is not the run's, and is left as it is. The room itself, emptied,
// stays where it was moved to.
TEST(Workroom, DirectoryPutInTheRoomsPlaceIsLeftAlone) {
  if (!HasPosixShell()) GTEST_SKIP() << "the room's access list keeps others from renaming it";
  TempDir dir;
  TempDir log;
  WriteFile(dir.File("a~plant-room~.png"), MakePng(30, 20, 5));
  WriteFile(dir.File("b.png"), MakePng(30, 20, 5));
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string planted;
  for (const std::string& name : ListNames(dir.Prefix())) {
    if (IsRoomName(name)) planted = name;
  }
  ASSERT_NE(planted, "") << "the directory put in the room's place was removed";
  EXPECT_EQ(ListNames(dir.File(planted) + "/"), std::vector<std::string>{"planted"});
  EXPECT_EQ(ReadFile(dir.File(planted) + "/planted"), "theirs");
  EXPECT_EQ(Names(dir.Prefix()),
            (std::set<std::string>{"a~plant-room~.png", "b.png", planted, "moved-room"}));
  EXPECT_TRUE(ListNames(dir.File("moved-room/")).empty());
  for (const ParsedReport& report : ParseReports(result.out))
    EXPECT_LT(report.after, report.before) << report.name;
}

// The lock of a room's directory gives a path to the very directory only
// once it is this user's, and leaves it private: a directory that group or
// others may enter (made so between its making and its locking) is made
// private first; a link is refused.
TEST(Workroom, RoomIsPinnedOnlyAsThisUsersPrivateDirectory) {
  if (!HasPosixShell()) GTEST_SKIP() << "modes and links of POSIX";
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    fs::perms mode;
    bool link;  // a link to such a directory in its place
    bool pinned;
  } cases[] = {
      {"private", fs::perms::owner_all, false, true},
      {"open to others", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all, false,
       true},
      {"open to the group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
       false, true},
      {"a link to a private one", fs::perms::owner_all, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeDirectory(dir.File("room"));
    fs::permissions(dir.File("room"), c.mode);
    std::string room = dir.File("room");
    if (c.link) {
      fs::create_directory_symlink(dir.File("room"), dir.File("link"));
      room = dir.File("link");
    }
    const platform::DirectoryLock lock(room, false);
    ASSERT_TRUE(lock.held()) << lock.error();
    std::string pinned;
    std::string error;
    ASSERT_EQ(lock.PinnedPath(&pinned, &error), c.pinned) << error;
    if (!c.pinned) {
      EXPECT_EQ(error, "it was replaced by something that is not this run's own directory");
      continue;
    }
    EXPECT_EQ(
        fs::status(dir.File("room")).permissions() & (fs::perms::group_all | fs::perms::others_all),
        fs::perms::none)
        << "others may still enter it";
    WriteFile(pinned + platform::PathSeparator() + "reached", "x");
    EXPECT_EQ(ReadFile(dir.File("room") + "/reached"), "x");
  }
}

// A directory of another user in the room's place, whatever its mode, is
// never taken for the room, and keeps its mode (the superuser may change
// it).
TEST(Workroom, AnotherUsersDirectoryIsNeverPinnedAsTheRoom) {
  if (!HasPosixShell()) GTEST_SKIP() << "owners of POSIX";
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give a directory to another user";
  for (const char* mode : {"700", "755", "777"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    MakeDirectory(dir.File("room"));
    ProcessOptions give;
    const std::string script = "chown 65534:65534 \"$1\" && chmod \"$2\" \"$1\"";
    give.argv = {"/bin/sh", "-c", script, "sh", dir.File("room"), mode};
    ASSERT_EQ(RunProcess(give).exit_code, 0);
    const platform::DirectoryLock lock(dir.File("room"), false);
    ASSERT_TRUE(lock.held()) << lock.error();
    std::string pinned;
    std::string error;
    EXPECT_FALSE(lock.PinnedPath(&pinned, &error)) << "pinned as " << pinned;
    EXPECT_EQ(error, "it was replaced by something that is not this run's own directory");
    ProcessOptions look;
    look.argv = {"/usr/bin/stat", "-c", "%a %u", dir.File("room")};
    EXPECT_EQ(RunProcess(look).out, std::string(mode) + " 65534\n");
  }
}

// The image is replaced by another file, or written to in place (the same
// file: only its contents, size and times tell), while its tool runs: what
// the other program wrote stays, and the image is named as changed.
TEST(Workroom, FileChangedWhileItsToolRunsIsLeftAlone) {
  if (!HasPosixShell())
    GTEST_SKIP() << "on Windows nothing can change the image while it is held open";
  const std::string png = TinyPng(400);
  // What the stand-in's edit leaves: the filler chunk that ends the image
  // before IEND, as long, holding other bytes; the same image.
  const std::size_t filler = png.find("shRk") - 4;
  const std::string edited = png.substr(0, filler) +
                             PngChunk("shRk", std::string(png.size() - filler - 24, 'e')) +
                             PngChunk("IEND", "");
  ASSERT_EQ(edited.size(), png.size());
  const struct {
    const char* action;
    std::string after;  // what the image must hold afterwards
  } cases[] = {
      {"replace-original", "replaced"},
      {"edit-original", edited},  // same size, same file
      {"grow-original", png + "grown"},
      // The result is checked against what the image holds now, which is
      // no image: the reason is still the change.
      {"spoil-original", std::string(png.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    TempDir log;
    const std::string path = dir.File(std::string("swap~") + c.action + "~.png");
    WriteFile(path, png);
    const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
    EXPECT_TRUE(ReadFile(path) == c.after) << "the other program's change was lost";
    EXPECT_EQ(result.err, Native("shrinkdir: " + path +
                                 ": it changed while it was being optimised; left as it is\n"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(ListNames(dir.Prefix()).size(), 1u);
  }
}

// Good images the tool leaves as they are (optipng finds nothing smaller)
// are not replaced by their copies: each stays the very same file, times
// and all.
TEST(Workroom, FileTheToolLeavesAsItIsStaysTheSameFile) {
  TempDir dir;
  TempDir log;
  const std::map<std::string, std::string> images = {{"kept.png", MakePng(20, 20, 1)},
                                                     {"tiny.png", TinyPng(300)}};
  std::map<std::string, platform::FileIdentity> before;
  bool exists = false;
  std::string error;
  for (const auto& [name, data] : images) {
    WriteFile(dir.File(name), data);
    ASSERT_TRUE(platform::LookAt(dir.File(name), &before[name], &exists, &error) && exists);
  }
  const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, "keep"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const auto& [name, data] : images) {
    SCOPED_TRACE(name);
    platform::FileIdentity after;
    ASSERT_TRUE(platform::LookAt(dir.File(name), &after, &exists, &error) && exists);
    EXPECT_EQ(after.inode, before[name].inode) << "replaced by another file";
    EXPECT_EQ(after.modification_time, before[name].modification_time);
    EXPECT_TRUE(after == before[name]) << "changed";
    EXPECT_TRUE(ReadFile(dir.File(name)) == data);
  }
  EXPECT_EQ(ListNames(dir.Prefix()).size(), images.size());
}

// Two runs over one directory at once. The first holds its tool until the
// second has ended: the second must leave the first's room alone (it is
// alive), and every image ends as exactly one run's good result.
// The environment that makes the program meet the locks of a file system
// other than a local disk's (see support/lock_faults_posix.cc), or "" when
// that cannot be done here (Windows, sanitizer builds).
std::string LockFaultsUntestableReason() { return PreloadUntestableReason(LOCK_FAULTS_LIBRARY); }

std::vector<std::pair<std::string, std::string>> WithLocks(
    std::vector<std::pair<std::string, std::string>> environment, const std::string& locks) {
  if (locks.empty()) return environment;
  environment.emplace_back("LD_PRELOAD", LOCK_FAULTS_LIBRARY);
  environment.emplace_back("SHRINKDIR_LOCKS", locks);
  return environment;
}

// Both on a local disk, and where directories cannot be locked (NFS), which
// a lock file, gone afterwards, stands in for.
TEST(Workroom, TwoRunsAtOnceLoseNothing) {
  std::vector<std::string> conditions = {""};
  if (LockFaultsUntestableReason().empty()) conditions.push_back("no-directories");
  for (const std::string& locks : conditions) {
    SCOPED_TRACE("locks: " + locks);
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
      process.environment = WithLocks(StandinEnvironment(log, ""), locks);
      process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
      first = RunProcess(process);
    });
    // The first run's room exists once its first tool has started.
    for (int i = 0; i < 3000 && ListNames(marks.Prefix()).empty(); ++i)
      platform::SleepMilliseconds(5);
    std::vector<std::pair<std::string, std::string>> environment =
        WithLocks(StandinEnvironment(log, ""), locks);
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
}

// Where the file system locks no directories (NFS), a dead run's room is
// still told from a live one's, by its mark, and removed. Where it offers no
// locks at all, no run can tell its room from a dead one: each file fails
// with that reason, and nothing is left.
TEST(Workroom, FileSystemsWithoutDirectoryLocks) {
  if (!LockFaultsUntestableReason().empty()) GTEST_SKIP() << LockFaultsUntestableReason();
  TempDir dir;
  TempDir log;
  const std::string dead = dir.File(".shrinkdir-1-0.room");
  MakeDirectory(dead);
  WriteFile(dead + "/alive", "");  // its run was killed as it made the mark
  WriteFile(dir.File("a.png"), TinyPng(200));
  ProcessResult result =
      RunOver(dir, "1", WithLocks(StandinEnvironment(log, ""), "no-directories"));
  EXPECT_EQ(result.err,
            "shrinkdir: removed " + dead + ", left by a run that did not end normally\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(FileSize(dir.File("a.png")), 100u);
  EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a.png"}));

  WriteFile(dir.File("b.png"), TinyPng(200));
  result = RunOver(dir, "1", WithLocks(StandinEnvironment(log, ""), "none"));
  EXPECT_EQ(result.exit_code, 1);
  for (const std::string name : {"a.png", "b.png"}) {
    EXPECT_NE(result.err.find("shrinkdir: " + dir.File(name) +
                              ": cannot work in its directory: cannot lock the directory: its file "
                              "system offers no locks"),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(FileSize(dir.File("b.png")), 200u);
  EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a.png", "b.png"}));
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

// Over a long run of jobs whose names never meet, a worker's place is made
// anew once it has held 1,000 names, so that what it remembers of them
// stays small; the place given up is gone from the disk.
TEST(Workroom, PlaceIsMadeAnewAfterAThousandNames) {
  TempDir dir;
  std::vector<std::string> removed;
  const Workroom room(dir.Prefix(), &removed);
  ASSERT_TRUE(room.ok()) << room.error();
  JobPlace place;
  std::string first;
  for (int job = 0; job < 1001; ++job) {
    const std::vector<std::string> names = {"f" + std::to_string(job) + ".png"};
    std::string error;
    ASSERT_TRUE(place.Ready(room, names, &error)) << error;
    if (job == 0) first = place.path();
    if (job < 1000) {
      ASSERT_EQ(place.path(), first) << "a new place for job " << job;
    } else {
      EXPECT_NE(place.path(), first) << "the same place after 1,000 names";
      EXPECT_FALSE(Exists(first.substr(0, first.size() - 1))) << first;
    }
    WriteFile(place.path() + names[0], "x");
    place.Clear(names, true);
  }
}

// With -r, each directory's room goes once its last job has ended, and the
// descriptor through which its places were reached is closed: its number
// then serves the next directory opened. A worker's place in a room that
// has gone must never be removed by its old path, which would now lead
// into that other directory, to the user's directory of the place's name
// ("0", "1", ...).
TEST(Workroom, PlacesOfARoomThatHasGoneAreNeverReachedAgain) {
  TempDir log;
  TempDir dir;
  constexpr int kDirectories = 24;
  constexpr int kNumbered = 40;
  for (int d = 0; d < kDirectories; ++d) {
    const std::string sub = "d" + std::to_string(d);
    MakeDirectory(dir.File(sub));
    for (int i = 0; i < 3; ++i) {
      WriteFile(dir.File(sub + "/f" + std::to_string(i) + ".png"), TinyPng(200));
    }
    for (int k = 0; k < kNumbered; ++k) {
      MakeDirectory(dir.File(sub + "/" + std::to_string(k)));
      WriteFile(dir.File(sub + "/" + std::to_string(k) + "/keep"), "mine");
    }
  }
  for (int round = 0; round < 3; ++round) {
    ProcessOptions process;
    process.argv = ShrinkdirCommand({"-r", dir.Prefix(), "4", "1"});
    process.environment = StandinEnvironment(log, "");
    const ProcessResult result = RunProcess(process);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  int kept = 0;
  for (int d = 0; d < kDirectories; ++d) {
    for (int k = 0; k < kNumbered; ++k) {
      const std::string keep =
          dir.File("d" + std::to_string(d) + "/" + std::to_string(k) + "/keep");
      if (Exists(keep) && ReadFile(keep) == "mine") {
        ++kept;
      } else {
        ADD_FAILURE() << keep << " is gone";
      }
    }
  }
  EXPECT_EQ(kept, kDirectories * kNumbered);
}

// A room left by a run that died is removed by the next run, which says so;
// a live run's is not. Whether a room's run has ended is told from its mark
// of life: held by a live process (another session, another machine on a
// share that carries locks); free but naming a live process of this machine
// (the run seen through a second mount of a network folder, which does not
// carry locks); naming a process of this machine that has ended; naming
// another machine, which no lock or process number here can tell about,
// until it is a day old; torn by a kill as it was made; missing (the run was
// killed before it made it, or is of a version without marks).
TEST(Workroom, RoomIsRemovedOnlyOnceItsRunIsSeenToHaveEnded) {
  enum class Mark {
    kHeld,
    kFreeOfALiveProcess,
    kFreeOfAnEndedProcess,
    kOtherMachine,
    kEmpty,
    kNone
  };
  struct Case {
    const char* what;
    Mark mark;
    bool day_old;
    bool removed;
  };
  const Case cases[] = {
      {"held", Mark::kHeld, false, false},
      {"held, a day old", Mark::kHeld, true, false},
      {"a live process of this machine", Mark::kFreeOfALiveProcess, false, false},
      {"an ended process of this machine", Mark::kFreeOfAnEndedProcess, false, true},
      {"another machine", Mark::kOtherMachine, false, false},
      {"another machine, a day old", Mark::kOtherMachine, true, true},
      {"torn", Mark::kEmpty, false, true},
      {"missing", Mark::kNone, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir log;
    const std::string room = dir.File(".shrinkdir-7-0.room");
    MakeDirectory(room);
    MakeDirectory(room + "/3");
    WriteFile(room + "/3/photo.png", "half written");
    const std::string mark_path = room + "/alive";
    std::unique_ptr<platform::LiveMark> mark = std::make_unique<platform::LiveMark>(mark_path);
    ASSERT_TRUE(mark->ok()) << mark->error();
    if (c.mark != Mark::kHeld) mark.reset();
    // The mark says "shrinkdir <process> <started> <machine>"; Windows lets
    // nobody read it while it is held.
    std::string record = c.mark == Mark::kHeld ? "" : ReadFile(mark_path);
    const std::size_t process_end = record.find(' ', 10);
    if (c.mark == Mark::kFreeOfAnEndedProcess) {
      // Above any process number Linux or Windows gives.
      record = "shrinkdir 4194305" + record.substr(process_end);
    } else if (c.mark == Mark::kOtherMachine) {
      record = "shrinkdir 1 0 a-machine-of-the-network\n";
    } else if (c.mark == Mark::kEmpty) {
      record.clear();
    }
    if (c.mark == Mark::kNone) {
      std::filesystem::remove(mark_path);
    } else if (c.mark != Mark::kHeld && c.mark != Mark::kFreeOfALiveProcess) {
      WriteFile(mark_path, record);
    }
    if (c.day_old) {
      const auto then = std::filesystem::last_write_time(mark_path) - std::chrono::hours(25);
      // Windows refuses a time to a file held open without sharing.
      std::error_code ignored;
      std::filesystem::last_write_time(mark_path, then, ignored);
      // Nor does it set a directory's time this way; the mark's is what counts.
      std::filesystem::last_write_time(room, then, ignored);
    }
    WriteFile(dir.File("a.png"), TinyPng(200));
    const ProcessResult result = RunOver(dir, "1", StandinEnvironment(log, ""));
    mark.reset();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(FileSize(dir.File("a.png")), 100u);
    if (c.removed) {
      EXPECT_EQ(result.err, Native("shrinkdir: removed " + room +
                                   ", left by a run that did not end normally\n"));
      EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a.png"}));
    } else {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(Names(dir.Prefix()), (std::set<std::string>{"a.png", ".shrinkdir-7-0.room"}));
      EXPECT_EQ(ReadFile(room + "/3/photo.png"), "half written");
    }
  }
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

// Images named p0..p5, every third a BMP, and what optipng -o2 makes of
// each.
struct KillCorpus {
  std::map<std::string, std::string> originals;
  std::map<std::string, std::string> optimised;
  KillCorpus() {
    for (int i = 0; i < 6; ++i) {
      const bool bmp = i % 3 == 0;
      const std::string name = "p" + std::to_string(i) + (bmp ? ".bmp" : ".png");
      originals[name] = bmp ? MakeBmp(90, 90, i) : MakePng(90, 90, i);
      optimised[name] = Optimised(originals[name], bmp ? ".bmp" : ".png", 2);
    }
  }
};

// Kills the process group of pid as an OOM kill or a logout would.
void KillGroup(long pid) {
  ProcessOptions kill;
  // (dash takes no "--" before a negative process group.)
  kill.argv = {"/bin/sh", "-c", "kill -KILL -" + std::to_string(pid)};
  RunProcess(kill);
}

// After a run over corpus in dir was killed: every image is its original
// bytes or exactly what optipng makes of them, a BMP's PNG is whole where
// there is one, and nothing else is there; after one more run, every image
// is done and still nothing else is there.
void ExpectWholeThenDoneByOneMoreRun(const TempDir& dir, const KillCorpus& corpus) {
  const auto expect_whole = [&](bool done) {
    std::set<std::string> expected_names;
    for (const auto& [name, data] : corpus.originals) {
      expected_names.insert(name);
      const std::string& optimised = corpus.optimised.at(name);
      if (name.substr(name.size() - 4) == ".bmp") {
        const std::string png_name = name.substr(0, name.size() - 4) + ".png";
        EXPECT_TRUE(ReadFile(dir.File(name)) == data) << name;
        if (done || Exists(dir.File(png_name))) {
          expected_names.insert(png_name);
          EXPECT_TRUE(ReadFile(dir.File(png_name)) == optimised) << png_name;
        }
      } else {
        const std::string now = ReadFile(dir.File(name));
        EXPECT_TRUE(now == data || now == optimised) << name << " has " << now.size() << " bytes";
      }
    }
    std::set<std::string> names = Names(dir.Prefix());
    // The killed run's room stays until a run removes it.
    if (!done) {
      for (auto it = names.begin(); it != names.end();) {
        it = it->rfind(".shrinkdir-", 0) == 0 ? names.erase(it) : std::next(it);
      }
    }
    EXPECT_EQ(names, expected_names);
  };
  expect_whole(false);
  ProcessOptions process;
  process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
  process.environment = RealOptimiserEnvironment();
  const ProcessResult again = RunProcess(process);
  // The BMPs whose PNG the first run had made are skipped now, and nothing
  // fails.
  for (const std::string& line : Lines(again.err)) {
    EXPECT_TRUE(line.find(", left by a run that did not end normally") != std::string::npos ||
                line.find(".png already exists; skipped") != std::string::npos)
        << line;
  }
  EXPECT_EQ(again.exit_code, 0) << again.err;
  expect_whole(true);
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
  const KillCorpus corpus;
  for (int round = 0; round < 6; ++round) {
    const unsigned delay_ms = std::uniform_int_distribution<unsigned>(0, 700)(random);
    SCOPED_TRACE("SHRINKDIR_SEED=" + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", killed after " + std::to_string(delay_ms) + " ms");
    TempDir dir;
    for (const auto& [name, data] : corpus.originals) WriteFile(dir.File(name), data);
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
    process.environment = RealOptimiserEnvironment();
    process.while_running = [&](long pid) {
      platform::SleepMilliseconds(delay_ms);
      KillGroup(pid);
    };
    RunProcess(process);
    ExpectWholeThenDoneByOneMoreRun(dir, corpus);
  }
}

// kill -9 at each step of putting results in place, held there: after the
// result is checked, as it goes to the disk, just before it is renamed
// into place, and as its directory goes to the disk. Each image is then
// whole, and one more run finishes the work.
TEST(Workroom, KillAtEachStepOfTheCommitLeavesOnlyWholeImages) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  if (!PreloadUntestableReason(HOLD_UP_LIBRARY).empty()) {
    GTEST_SKIP() << PreloadUntestableReason(HOLD_UP_LIBRARY);
  }
  const KillCorpus corpus;
  for (const char* step : {"after-tool", "result-sync", "rename", "directory-sync"}) {
    SCOPED_TRACE(std::string("killed at ") + step);
    TempDir dir;
    TempDir hold;
    for (const auto& [name, data] : corpus.originals) WriteFile(dir.File(name), data);
    ProcessOptions process;
    process.argv = ShrinkdirCommand({dir.Prefix(), "2", "2"});
    process.environment = RealOptimiserEnvironment();
    process.environment.emplace_back("LD_PRELOAD", HOLD_UP_LIBRARY);
    process.environment.emplace_back("SHRINKDIR_HOLD_UP", step);
    process.environment.emplace_back("SHRINKDIR_HOLD_UP_DIR", hold.path().string());
    bool reached = false;
    process.while_running = [&](long pid) {
      reached = WaitFor([&] { return Exists(hold.File(std::string(step) + ".reached")); });
      KillGroup(pid);
    };
    const ProcessResult killed = RunProcess(process);
    EXPECT_TRUE(reached);
    EXPECT_EQ(killed.signal, 9) << "exit " << killed.exit_code << "\n" << killed.err;
    ExpectWholeThenDoneByOneMoreRun(dir, corpus);
  }
}

// A working copy holds exactly the bytes of the image as it was opened:
// one whose size changed since (another program appending to it, or
// cutting it short) gives no copy at all, rather than a part of it or one
// filled up with zeros.
TEST(WorkingCopy, ImageWhoseSizeChangedSinceItWasOpenedGivesNoCopy) {
  if (!HasPosixShell())
    GTEST_SKIP() << "on Windows nothing can change the image while it is held open";
  const std::string data = MakePng(40, 40, 3);
  const struct {
    const char* what;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"unchanged", [](const std::string&) {}},
      {"grown",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
       }},
      {"cut short",
       [&](const std::string& path) { std::filesystem::resize_file(path, data.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.File("image.png"), data);
    const platform::OpenFile image(dir.File("image.png"));
    ASSERT_TRUE(image.ok()) << image.error();
    c.change(dir.File("image.png"));
    std::string error;
    const bool copied = image.CopyTo(dir.File("copy.png"), &error);
    if (std::string(c.what) == "unchanged") {
      EXPECT_TRUE(copied) << error;
      EXPECT_TRUE(ReadFile(dir.File("copy.png")) == data);
      continue;
    }
    EXPECT_FALSE(copied) << "a copy of " << FileSize(dir.File("copy.png")) << " bytes";
    EXPECT_TRUE(error == "its size changed while it was copied" ||
                error == "it grew shorter while it was copied")
        << error;
    EXPECT_FALSE(Exists(dir.File("copy.png")));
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
