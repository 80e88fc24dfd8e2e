// The result cache (--cache): its hash, its file, and the program run with it.
#include "worker/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "support/files.h"
#include "support/program.h"
#include "support/subprocess.h"
#include "support/tiny_images.h"

namespace {

// --- SHA-256 ------------------------------------------------------------------

// The FIPS 180-2 examples (appendix B), and the empty message; each fed in
// pieces of several sizes, so that every way a piece can straddle a block
// is taken.
TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55, 56 and 64 bytes: the padding just fits, just does not, and
      // takes a block of its own.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexDigest(Sha256Of(c.message)), c.digest) << c.message.size() << " bytes";
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 4096u}) {
      Sha256 hash;
      for (std::size_t at = 0; at < c.message.size(); at += piece) {
        hash.Update(c.message.data() + at, std::min(piece, c.message.size() - at));
      }
      EXPECT_EQ(HexDigest(hash.Finish()), c.digest)
          << c.message.size() << " bytes in pieces of " << piece;
    }
  }
}

// --- The cache file -------------------------------------------------------------

Digest DigestOf(const std::string& text) { return Sha256Of(text); }

std::unique_ptr<ResultCache> OpenCache(const std::string& directory,
                                       std::string* warning = nullptr) {
  std::string error, ignored;
  std::unique_ptr<ResultCache> cache =
      ResultCache::Open(directory, &error, warning != nullptr ? warning : &ignored);
  EXPECT_NE(cache, nullptr) << error;
  if (cache != nullptr) cache->SetOptimiserVersion("OptiPNG version 1\n");
  return cache;
}

// A record as the cache writes it, by its documented format: digest, version
// key, level, and the first 16 hex digits of the SHA-256 of the rest.
std::string RecordLine(const std::string& content, const std::string& version_text,
                       unsigned level) {
  const std::string body = HexDigest(DigestOf(content)) + " " +
                           HexDigest(DigestOf(version_text)).substr(0, 16) + " " +
                           std::to_string(level);
  return body + " " + HexDigest(DigestOf(body)).substr(0, 16) + "\n";
}

TEST(CacheFile, KnowsWhatWasRecordedForThisVersionAtThisLevelOrAHigherOne) {
  TempDir dir;
  const std::string place = dir.File("made") + "/below";
  {
    const auto cache = OpenCache(place);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->Record(DigestOf("five"), 5), "");
    EXPECT_EQ(cache->Record(DigestOf("two"), 2), "");
    EXPECT_TRUE(cache->Known(DigestOf("five"), 5));  // this run sees its own records
    EXPECT_EQ(cache->Settle(), "");
  }
  const auto cache = OpenCache(place);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(ReadFile(cache->path()), "shrinkdir result cache 1\n" +
                                         RecordLine("five", "OptiPNG version 1\n", 5) +
                                         RecordLine("two", "OptiPNG version 1\n", 2));
  struct Case {
    std::string content;
    unsigned level;
    bool known;
  };
  for (const Case& c : std::vector<Case>{{"five", 0, true},
                                         {"five", 5, true},
                                         {"five", 6, false},
                                         {"two", 2, true},
                                         {"two", 3, false},
                                         {"fiv", 1, false}}) {
    EXPECT_EQ(cache->Known(DigestOf(c.content), c.level), c.known)
        << c.content << " at " << c.level;
  }
  cache->SetOptimiserVersion("OptiPNG version 2\n");
  EXPECT_FALSE(cache->Known(DigestOf("two"), 0));
}

// Damage is dropped record by record (with one warning, and the file is
// written again without it); a file that is not a cache of ours is left
// alone and not used at all.
TEST(CacheFile, DamagedRecordsAreDroppedAndAForeignFileIsLeftAlone) {
  const std::string header = "shrinkdir result cache 1\n";
  const std::string good = RecordLine("good", "OptiPNG version 1\n", 2);
  std::string flipped = RecordLine("flipped", "OptiPNG version 1\n", 2);
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  std::string higher = RecordLine("higher", "OptiPNG version 1\n", 2);
  higher.replace(higher.find(" 2 "), 3, " 7 ");  // a level raised by hand
  struct Case {
    std::string name;
    std::string text;
    bool usable;
    std::size_t damaged;
  };
  const std::vector<Case> cases = {
      {"a flipped digit", header + flipped + good, true, 1},
      {"a raised level", header + good + higher, true, 1},
      {"a line of garbage", header + "garbage\n" + good, true, 1},
      {"two records run together", header + higher.substr(0, 40) + higher + good, true, 1},
      // The good record went onto the torn one's line: it is not lost.
      {"a record appended after one cut short", header + good.substr(0, 50) + good, true, 1},
      {"a record still being appended", header + good + good.substr(0, 30), true, 0},
      {"another program's file", "PK\x03\x04 not ours\n" + good, false, 0},
      {"a damaged header", "shrinkdir result cache 2\n" + good, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("optimised.v1"), c.text);
    std::string error, warning;
    const auto cache = ResultCache::Open(dir.Prefix(), &error, &warning);
    if (!c.usable) {
      EXPECT_EQ(cache, nullptr);
      EXPECT_NE(error.find("is not a cache of this program"), std::string::npos) << error;
      EXPECT_EQ(ReadFile(dir.File("optimised.v1")), c.text);
      continue;
    }
    ASSERT_NE(cache, nullptr) << error;
    cache->SetOptimiserVersion("OptiPNG version 1\n");
    EXPECT_TRUE(cache->Known(DigestOf("good"), 2));
    EXPECT_FALSE(cache->Known(DigestOf("flipped"), 2));
    EXPECT_FALSE(cache->Known(DigestOf("higher"), 7));
    if (c.damaged == 0) {
      EXPECT_EQ(warning, "");
      EXPECT_EQ(ReadFile(dir.File("optimised.v1")), c.text);
    } else {
      EXPECT_NE(warning.find("ignoring 1 damaged record in the cache"), std::string::npos)
          << warning;
      EXPECT_EQ(ReadFile(dir.File("optimised.v1")), header + good);
    }
    // Nothing is left beside it.
    EXPECT_EQ(ListNames(dir.Prefix()), std::vector<std::string>{"optimised.v1"});
  }
}

TEST(CacheFile, OldestRecordsGoOnceTheFileHoldsTooMany) {
  TempDir dir;
  std::string text = "shrinkdir result cache 1\n";
  for (std::size_t i = 0; i <= kCacheMaxRecords; ++i) {
    text += RecordLine(std::to_string(i), "OptiPNG version 1\n", 2);
  }
  WriteFile(dir.File("optimised.v1"), text);
  const auto cache = OpenCache(dir.Prefix());
  ASSERT_NE(cache, nullptr);
  const std::size_t newest = kCacheMaxRecords;
  const std::size_t oldest_kept = newest + 1 - kCacheKeptRecords;
  EXPECT_TRUE(cache->Known(DigestOf(std::to_string(newest)), 2));
  EXPECT_TRUE(cache->Known(DigestOf(std::to_string(oldest_kept)), 2));
  EXPECT_FALSE(cache->Known(DigestOf(std::to_string(oldest_kept - 1)), 2));
  EXPECT_FALSE(cache->Known(DigestOf("0"), 2));
  const std::string kept = ReadFile(dir.File("optimised.v1"));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), static_cast<long>(kCacheKeptRecords + 1));
  EXPECT_EQ(kept.substr(kept.size() - 200), text.substr(text.size() - 200));
}

// --- The program with --cache ---------------------------------------------------

// The BMP of the runs below: the stand-in makes a PNG of it, as optipng
// does, whatever the action for the PNGs.
const std::string kBmp = "b~shrink~";

class CacheRun : public testing::Test {
 protected:
  struct Options {
    std::string version = "1";                                     // what the stand-in reports
    bool real = false;                                             // the real optipng instead
    std::vector<std::pair<std::string, std::string>> environment;  // more variables
  };

  // Runs the program with the stand-in (its default action "keep", logging
  // to a fresh directory) or the real optipng; fills calls_ with the names
  // of the files the stand-in was called on.
  ProcessResult Run(const std::vector<std::string>& arguments, const Options& options) {
    TempDir log;
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.environment =
        options.real ? RealOptimiserEnvironment() : StandinEnvironment(log, "keep");
    process.environment.emplace_back("SHRINKDIR_STANDIN_VERSION", options.version);
    for (const auto& variable : options.environment) process.environment.push_back(variable);
    const ProcessResult result = RunProcess(process);
    // The BMP's new PNG would make every later run list one file more, and
    // refuse the BMP: each run finds the images as the first did.
    std::filesystem::remove(arguments[arguments.size() - 3] + kBmp + ".png");
    calls_.clear();
    for (const auto& call : ReadToolCalls(log)) calls_.insert(ExpectedName(call.back()));
    return result;
  }
  ProcessResult Run(const std::vector<std::string>& arguments) { return Run(arguments, Options()); }

  std::string CacheOption() const { return "--cache=" + cache_.File("cache"); }

  // Some PNGs and a BMP, each a few hundred bytes.
  void MakeImages() {
    for (unsigned i = 0; i < 4; ++i)
      WriteFile(dir_.File("p" + std::to_string(i) + ".png"), MakePng(8, 8, i));
    WriteFile(dir_.File(kBmp + ".bmp"), MakeBmp(8, 8, 9));
  }

  TempDir dir_;
  TempDir cache_;
  std::set<std::string> calls_;
};

const std::set<std::string> kAllImages = {kBmp, "p0", "p1", "p2", "p3"};

TEST_F(CacheRun, SecondRunSkipsEveryKnownFileAndPrintsTheSame) {
  MakeImages();
  const ProcessResult first = Run({CacheOption(), dir_.Prefix(), "1", "2"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(calls_, kAllImages);
  const ProcessResult second = Run({CacheOption(), dir_.Prefix(), "1", "2"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(calls_, std::set<std::string>{kBmp}) << "a BMP always goes to the tool";
  EXPECT_EQ(second.out, first.out);
  const ProcessResult plain = Run({dir_.Prefix(), "1", "2"});
  EXPECT_EQ(second.out, plain.out);
}

// What the cache learns of a file the tool made smaller is the result that
// was put in its place: a run over the results skips them, while the
// originals, put back, go to the tool again (it changed them, so they are
// no fixed points of it).
TEST_F(CacheRun, ResultsAreKnownAndTheirOriginalsAreNot) {
  std::map<std::string, std::string> originals;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string name = "s" + std::to_string(i) + "~shrink~";
    originals[name] = MakePng(8, 8, i);
    WriteFile(dir_.File(name + ".png"), originals[name]);
  }
  const std::set<std::string> all = {"s0~shrink~", "s1~shrink~", "s2~shrink~"};
  const ProcessResult first = Run({CacheOption(), dir_.Prefix(), "1", "2"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(calls_, all);
  for (const auto& [name, data] : originals)
    ASSERT_LT(FileSize(dir_.File(name + ".png")), data.size()) << name;

  const ProcessResult over_results = Run({CacheOption(), dir_.Prefix(), "1", "2"});
  EXPECT_EQ(over_results.exit_code, 0) << over_results.err;
  EXPECT_EQ(calls_, std::set<std::string>()) << "results the cache should know";

  for (const auto& [name, data] : originals) WriteFile(dir_.File(name + ".png"), data);
  const ProcessResult over_originals = Run({CacheOption(), dir_.Prefix(), "1", "2"});
  EXPECT_EQ(over_originals.exit_code, 0) << over_originals.err;
  EXPECT_EQ(calls_, all) << "originals the cache took for optimised";
}

// Each change that may make the tool do something else brings it back.
TEST_F(CacheRun, ChangedContentAnotherLevelOrAnotherVersionGoesToTheTool) {
  struct Case {
    std::string name;
    std::string changed_file;  // one byte of it changed
    std::string level;
    std::string version;
    std::set<std::string> called;
  };
  const std::vector<Case> cases = {
      {"nothing changed", "", "2", "1", {kBmp}},
      {"one byte of one file", "p2.png", "2", "1", {kBmp, "p2"}},
      {"a higher level", "", "3", "1", kAllImages},
      {"a lower level", "", "1", "1", {kBmp}},
      {"another version of the tool", "", "2", "2", kAllImages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir images, cache;
    for (unsigned i = 0; i < 4; ++i)
      WriteFile(images.File("p" + std::to_string(i) + ".png"), MakePng(8, 8, i));
    WriteFile(images.File(kBmp + ".bmp"), MakeBmp(8, 8, 9));
    const std::string option = "--cache=" + cache.File("c");
    const ProcessResult first = Run({option, images.Prefix(), "2", "2"});
    ASSERT_EQ(calls_, kAllImages) << first.err;
    if (!c.changed_file.empty()) {
      std::string data = ReadFile(images.File(c.changed_file));
      data[data.size() / 2] ^= 1;
      WriteFile(images.File(c.changed_file), data);
    }
    Options options;
    options.version = c.version;
    const ProcessResult result = Run({option, images.Prefix(), "2", c.level}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(calls_, c.called);
  }
}

// A BMP whose PNG exists is done, silently, when the cache knows that PNG
// as made from this BMP; a changed BMP, a replaced PNG, or a run without the
// cache skip it with one line. None of it fails the run.
TEST_F(CacheRun, BmpWhosePngTheCacheMadeFromItIsDone) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no optipng for this build";
  const std::string a = MakeBmp(30, 20, 1);
  const std::string b = MakeBmp(20, 30, 2);
  WriteFile(dir_.File("a.bmp"), a);
  WriteFile(dir_.File("b.bmp"), b);
  auto run = [&](bool cache) {
    ProcessOptions process;
    process.argv =
        ShrinkdirCommand(cache ? std::vector<std::string>{CacheOption(), dir_.Prefix(), "1", "2"}
                               : std::vector<std::string>{dir_.Prefix(), "1", "2"});
    process.environment = RealOptimiserEnvironment();
    return RunProcess(process);
  };
  const auto skipped = [&](const char* stem) {
    return "shrinkdir: " + dir_.File(std::string(stem) + ".bmp") + ": " + stem +
           ".png already exists; skipped\n";
  };
  const ProcessResult first = run(true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.err, "");
  const std::string a_png = ReadFile(dir_.File("a.png"));

  const ProcessResult second = run(true);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  using Sizes = std::multiset<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  Sizes reports;
  for (const ParsedReport& report : ParseReports(second.out)) {
    reports.emplace(report.name, report.before, report.after);
  }
  const std::uint64_t b_png = FileSize(dir_.File("b.png"));
  EXPECT_EQ(reports, (Sizes{{"a", a.size(), a.size()},
                            {"b", b.size(), b.size()},
                            {"a", a_png.size(), a_png.size()},
                            {"b", b_png, b_png}}));

  const ProcessResult plain = run(false);
  EXPECT_EQ(plain.exit_code, 0);
  const std::vector<std::string> plain_lines = Lines(plain.err);
  EXPECT_EQ(std::set<std::string>(plain_lines.begin(), plain_lines.end()),
            (std::set<std::string>{Lines(skipped("a"))[0], Lines(skipped("b"))[0]}));

  // b.bmp is another picture now; a.png was put there by someone else.
  WriteFile(dir_.File("b.bmp"), MakeBmp(20, 30, 3));
  WriteFile(dir_.File("a.png"), MakePng(30, 20, 4));
  const ProcessResult changed = run(true);
  EXPECT_EQ(changed.exit_code, 0);
  const std::vector<std::string> lines = Lines(changed.err);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{Lines(skipped("a"))[0], Lines(skipped("b"))[0]}));
  EXPECT_EQ(ReadFile(dir_.File("a.bmp")), a);
}

// Only what the tool processed successfully is recorded: a file it failed
// on, or that had to be restored, goes to it again, and fails again.
TEST_F(CacheRun, FilesTheToolFailedOnAreNotRecorded) {
  WriteFile(dir_.File("ok.png"), MakePng(8, 8, 1));
  WriteFile(dir_.File("x~fail-3~.png"), MakePng(8, 8, 2));
  WriteFile(dir_.File("y~empty~.png"), MakePng(8, 8, 3));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProcessResult result = Run({CacheOption(), dir_.Prefix(), "1", "2"});
    EXPECT_EQ(result.exit_code, 1);
    const std::set<std::string> first = {"ok", "x~fail-3~", "y~empty~"};
    const std::set<std::string> again = {"x~fail-3~", "y~empty~"};
    EXPECT_EQ(calls_, run == 0 ? first : again) << result.err;
  }
}

// A tool that a stop reached and that exits 0 with its file untouched (as
// one that swallows Ctrl-C may) did not optimise it: the run records nothing
// of that file, and the next run hands it to the tool again. Also when the
// stop comes just after the tool has ended: Ctrl-C reaches a tool and the
// program at once, and the tool may end before the program has seen it.
// The stop goes to the program alone, so that no interpreter between them
// dies of it.
TEST_F(CacheRun, StoppedRunRecordsNothingItsToolsDid) {
  if (!SignalsUntestableReason().empty()) GTEST_SKIP() << SignalsUntestableReason();
  for (const bool after_the_tool : {false, true}) {
    SCOPED_TRACE(after_the_tool ? "just after a tool ended" : "while the tool runs");
    TempDir images;
    TempDir cache;
    TempDir marks;
    // Just after: the other worker's tool holds the run until the stop.
    const std::string ended = after_the_tool ? "a~keep~.png" : "a~hold-keep~.png";
    WriteFile(images.File(ended), MakePng(8, 8, 1));
    if (after_the_tool) WriteFile(images.File("b~hold-keep~.png"), MakePng(8, 8, 2));
    const std::vector<std::string> arguments = {"--cache=" + cache.Prefix(), images.Prefix(),
                                                after_the_tool ? "2" : "1", "2"};
    TempDir log;
    ProcessOptions process;
    process.argv = ShrinkdirCommand(arguments);
    process.environment = StandinEnvironment(log, "keep");
    process.environment.emplace_back("SHRINKDIR_STANDIN_MARK_DIR", marks.path().string());
    process.while_running = [&](long pid) {
      // The tools have started, and a's has ended.
      EXPECT_TRUE(WaitFor([&] {
        unsigned started = 0;
        bool done = false;
        for (const std::string& name : ListNames(marks.Prefix())) {
          started += name.find(".started") != std::string::npos;
          done = done || name.find(".done") != std::string::npos;
        }
        return started == (after_the_tool ? 2u : 1u) && (done || !after_the_tool);
      }));
      // Time for the program to take a's end and ask for its record.
      if (after_the_tool) platform::SleepMilliseconds(200);
      DeliverSignal(pid, 15);
      WriteFile(marks.File("release"), "");
    };
    const ProcessResult stopped = RunProcess(process);
    EXPECT_EQ(stopped.signal, 15) << "exit " << stopped.exit_code << "\n" << stopped.err;

    TempDir log_again;
    ProcessOptions process_again;
    process_again.argv = ShrinkdirCommand(arguments);
    process_again.environment = StandinEnvironment(log_again, "keep");
    RunProcess(process_again);
    bool called = false;
    for (const std::vector<std::string>& call : ReadToolCalls(log_again)) {
      called = called || call.back().find(ended.substr(0, ended.size() - 4)) != std::string::npos;
    }
    EXPECT_TRUE(called) << ended << ": the stopped run recorded it";
  }
}

// The real optimiser, on files it shrinks: the second run, from the cache,
// prints byte for byte what a run without the cache prints on the same
// files, and exits with the same status.
TEST_F(CacheRun, RealOptimiserRerunPrintsWhatARunWithoutTheCachePrints) {
  if (RealOptimiser().empty()) GTEST_SKIP() << "no real optipng";
  MakeImages();
  Options real;
  real.real = true;
  const ProcessResult first = Run({CacheOption(), dir_.Prefix(), "1", "2"}, real);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  TempDir saved;
  for (const std::string& name : ListNames(dir_.Prefix()))
    CopyFile(dir_.File(name), saved.File(name));

  const ProcessResult plain = Run({dir_.Prefix(), "1", "2"}, real);
  for (const std::string& name : ListNames(saved.Prefix()))
    CopyFile(saved.File(name), dir_.File(name));
  const ProcessResult cached = Run({CacheOption(), dir_.Prefix(), "1", "2"}, real);
  EXPECT_EQ(cached.out, plain.out);
  EXPECT_EQ(cached.err, plain.err);
  EXPECT_EQ(cached.exit_code, plain.exit_code);
  EXPECT_NE(cached.out.find("(100 %)"), std::string::npos) << cached.out;
  for (const std::string& name : ListNames(saved.Prefix())) {
    EXPECT_EQ(ReadFile(dir_.File(name)), ReadFile(saved.File(name))) << name;
  }
}

// Two runs at once on one cache, made by both: neither is disturbed, and
// every record of both is there afterwards.
TEST_F(CacheRun, TwoRunsAtOnceShareOneCache) {
  TempDir a, b;
  for (unsigned i = 0; i < 40; ++i) {
    WriteFile(a.File("a" + std::to_string(i) + ".png"), MakePng(4, 4, i));
    WriteFile(b.File("b" + std::to_string(i) + ".png"), MakePng(4, 4, 100 + i));
  }
  ProcessResult first_a, first_b;
  {
    std::thread other([&] { first_b = Run({CacheOption(), b.Prefix(), "4", "2"}); });
    TempDir log;
    ProcessOptions process;
    process.argv = ShrinkdirCommand({CacheOption(), a.Prefix(), "4", "2"});
    process.environment = StandinEnvironment(log, "keep");
    first_a = RunProcess(process);
    other.join();
  }
  EXPECT_EQ(first_a.exit_code, 0) << first_a.err;
  EXPECT_EQ(first_b.exit_code, 0) << first_b.err;
  EXPECT_EQ(first_a.err + first_b.err, "");
  for (const TempDir* images : {&a, &b}) {
    const ProcessResult again = Run({CacheOption(), images->Prefix(), "4", "2"});
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(calls_, std::set<std::string>{});
    EXPECT_EQ(ParseReports(again.out).size(), 40u);
  }
}

// A damaged or foreign cache costs one line on standard error; the output
// and the exit status stay those of a run without it.
TEST_F(CacheRun, DamagedOrForeignCacheIsNamedOnceAndNotTrusted) {
  struct Case {
    std::string name;
    bool foreign;  // else one record is damaged
    std::string expected_error;
  };
  for (const Case& c : std::vector<Case>{
           {"a damaged record", false, "ignoring 1 damaged record in the cache"},
           {"a foreign file", true,
            "is not a cache of this program; it is left as it is; running without it"}}) {
    SCOPED_TRACE(c.name);
    TempDir images, cache;
    for (unsigned i = 0; i < 3; ++i)
      WriteFile(images.File("p" + std::to_string(i) + ".png"), MakePng(8, 8, i));
    const std::string option = "--cache=" + cache.Prefix();
    Run({option, images.Prefix(), "1", "2"});
    const std::string file = cache.File("optimised.v1");
    std::string text = ReadFile(file);
    if (c.foreign) {
      text = "this is somebody else's file\n";
    } else {
      text[text.find('\n') + 3] ^= 1;  // the first record's digest
    }
    WriteFile(file, text);
    const ProcessResult plain = Run({images.Prefix(), "1", "2"});
    const ProcessResult result = Run({option, images.Prefix(), "1", "2"});
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.exit_code, plain.exit_code);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("shrinkdir: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.expected_error), std::string::npos) << lines[0];
    // The damaged record's file goes to the tool again; a foreign file is
    // not used at all.
    EXPECT_EQ(calls_.size(), c.foreign ? 3u : 1u);
    if (c.foreign) {
      EXPECT_EQ(ReadFile(file), text);
    }
  }
}

// Whether a file can be made in directory, or path appended to, after all:
// the superuser can, and so can Windows in a read-only directory.
bool WritableAnyway(const std::string& directory, const std::string& path) {
  if (!path.empty()) return static_cast<bool>(std::ofstream(path, std::ios::app));
  const std::string probe = directory + "/probe";
  if (!std::ofstream(probe)) return false;
  std::filesystem::remove(probe);
  return true;
}

// A cache place that cannot be written: one line on standard error, then
// the run goes on as without the option.
TEST_F(CacheRun, UnwritablePlaceWarnsOnceAndRunsWithout) {
  MakeImages();
  const ProcessResult plain = Run({dir_.Prefix(), "1", "2"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;

  // Below a regular file.
  WriteFile(cache_.File("file"), "x");
  // A directory, and a cache file, that may only be read.
  const std::string directory = cache_.File("read-only");
  MakeDirectory(directory);
  std::filesystem::permissions(
      directory, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string with_file = cache_.File("read-only-file");
  MakeDirectory(with_file);
  const std::string file = with_file + "/optimised.v1";
  WriteFile(file, "shrinkdir result cache 1\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);

  struct Case {
    std::string place;
    bool unwritable;
  };
  for (const Case& c : std::vector<Case>{{cache_.File("file") + "/cache", true},
                                         {directory, !WritableAnyway(directory, "")},
                                         {with_file, !WritableAnyway("", file)}}) {
    SCOPED_TRACE(c.place);
    if (!c.unwritable) {
      std::cout << "not tried, since it can be written here all the same: " << c.place << std::endl;
      continue;
    }
    const ProcessResult result = Run({"--cache=" + c.place, dir_.Prefix(), "1", "2"});
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.exit_code, plain.exit_code);
    EXPECT_EQ(calls_, kAllImages);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("shrinkdir: cannot use the cache: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("; running without it"), std::string::npos) << lines[0];
  }
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The superuser writes anywhere, so where the tests run as root, the
// read-only places are tried as another user.
TEST_F(CacheRun, ReadOnlyPlaceForAnotherUserWarnsOnceAndRunsWithout) {
  if (!RunningAsRoot() || !HasPosixShell() || !Exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the program as another user";
  }
  // A user nothing else on the machine runs as.
  const std::string user = UnusedUserId();
  const std::vector<std::string> as_user = AsUser(user);
  if (!UserReachesTheBuild(user)) {
    GTEST_SKIP() << "user " << user << " cannot reach the built program and stand-in";
  }
  MakeImages();
  const ProcessResult plain = Run({dir_.Prefix(), "1", "2"});
  TempDir log;
  ProcessOptions chown;
  chown.argv = {"/bin/chown", "-R", user + ":" + user, dir_.path().string(), log.path().string()};
  ASSERT_EQ(RunProcess(chown).exit_code, 0);
  // Places the user may read but not write: a directory, and a cache file.
  using std::filesystem::perms;
  const perms readable = perms::owner_all | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
  std::filesystem::permissions(cache_.path(), readable);
  const std::string directory = cache_.File("directory");
  const std::string with_file = cache_.File("with-file");
  for (const std::string& place : {directory, with_file}) {
    MakeDirectory(place);
    std::filesystem::permissions(place, readable);
  }
  WriteFile(with_file + "/optimised.v1", "shrinkdir result cache 1\n");

  for (const std::string& place : {directory, with_file}) {
    SCOPED_TRACE(place);
    ProcessOptions process;
    process.argv = as_user;
    for (const std::string& word :
         ShrinkdirCommand({"--cache=" + place, dir_.Prefix(), "1", "2"})) {
      process.argv.push_back(word);
    }
    process.environment = StandinEnvironment(log, "keep");
    const ProcessResult result = RunProcess(process);
    std::filesystem::remove(dir_.File(kBmp + ".png"));
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.exit_code, plain.exit_code);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("shrinkdir: cannot use the cache: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Permission denied; running without it"), std::string::npos)
        << lines[0];
  }
  EXPECT_EQ(ReadToolCalls(log).size(), 2 * kAllImages.size());
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  EXPECT_EQ(ReadFile(with_file + "/optimised.v1"), "shrinkdir result cache 1\n");
}

// Without a directory, --cache keeps its cache in the user's cache place.
TEST_F(CacheRun, DefaultPlaceIsTheUsersCacheDirectory) {
  MakeImages();
  const std::string place = cache_.path().string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string file;
    bool posix_only;
  };
  const std::vector<Case> cases = {
      {"XDG_CACHE_HOME, or LOCALAPPDATA on Windows",
       {{"XDG_CACHE_HOME", place + "/xdg"}, {"LOCALAPPDATA", place + "/xdg"}},
       place + "/xdg/shrinkdir/optimised.v1",
       false},
      {"HOME when XDG_CACHE_HOME is empty",
       {{"XDG_CACHE_HOME", ""}, {"HOME", place + "/home"}},
       place + "/home/.cache/shrinkdir/optimised.v1",
       true},
      {"HOME when XDG_CACHE_HOME is relative",
       {{"XDG_CACHE_HOME", "relative"}, {"HOME", place + "/home2"}},
       place + "/home2/.cache/shrinkdir/optimised.v1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows has its own place only.
    if (c.posix_only && PathListSeparator() == ';') continue;
    Options options;
    options.environment = c.environment;
    const ProcessResult result = Run({"--cache", dir_.Prefix(), "1", "2"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(Exists(c.file));
    Run({"--cache", dir_.Prefix(), "1", "2"}, options);
    EXPECT_EQ(calls_, std::set<std::string>{kBmp});
  }
}

// --cache is an option like the others: before the three arguments, and
// "--" lets a prefix that begins with it through.
TEST_F(CacheRun, OptionComesBeforeTheArguments) {
  ProcessOptions process;
  TempDir log;
  process.argv = ShrinkdirCommand({"--", "--cache", "1", "2"});
  process.environment = StandinEnvironment(log, "keep");
  process.working_directory = dir_.path().string();
  const ProcessResult prefix = RunProcess(process);
  EXPECT_EQ(prefix.exit_code, 0) << prefix.err;
  EXPECT_EQ(prefix.out, Native(Echo("--cache") + Banner("1")));
  EXPECT_FALSE(Exists(dir_.File("optimised.v1")));

  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"--cache=", dir_.Prefix(), "1", "2"},
            "shrinkdir: option '--cache=' needs a directory"},
           {{"--cache", "1", "2"}, "shrinkdir: missing LEVEL after '2'"},
           {{dir_.Prefix(), "1", "2", "--cache"},
            "shrinkdir: too many arguments: '--cache' follows LEVEL"},
           {{"--cached", dir_.Prefix(), "1", "2"}, "shrinkdir: unrecognized option '--cached'"}}) {
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exit_code, 2) << c.arguments[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Native(c.error + "\nTry 'shrinkdir --help' for more information.\n"));
  }
}

}  // namespace
