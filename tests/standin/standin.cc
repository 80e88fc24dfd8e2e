// A stand-in for optipng, built with the tests, that does what the real tool
// cannot be made to do on demand.
//
// The file is the last argument. What the stand-in does with it is the word
// between two '~' in the file's name (so a test can predict it per file), or
// else $SHRINKDIR_STANDIN_ACTION when not empty, or else "shrink":
//   shrink       write a result half its size (exit 0): of a PNG, the same
//                image, its data compressed again and filled up to that size
//                (only as small as it gets, where that is more); of a BMP, a
//                black PNG of its width and height, likewise. Of a file that
//                is neither, a PNG by its chunks (no image in it) from 57
//                bytes, else the file's first half
//   keep         leave it as it is (exit 0)
//   fail-N       leave it, exit N
//   delete       remove it (exit 0)
//   grow         append the file to itself (exit 0)
//   sleep-MS     wait MS milliseconds, then shrink
//   interrupt    send the interrupt to the process group, as Ctrl-C at a
//                terminal does, but survive it: wait, then shrink
//   interrupt-die  send the interrupt to the process group and die of it
//   signal-N     die by signal N
//   vanish-others   remove every entry of the images' directory (where
//                   shrinkdir's room is, above the file) whose name holds
//                   "victim", then keep the file
//   dir-others      replace each of those entries by a directory
// These replace the file by a new one, as optipng does (it renames the
// original away and writes a new file under its name), and exit 0; for a
// file not named .png they make its PNG instead, as optipng does:
//   empty        an empty file
//   truncate     its first half
//   cut-iend     all but its last 6 bytes (a PNG's IEND chunk cut short)
//   shrink-png   its first half followed by its last 12 bytes (for a PNG:
//                shorter, still ending in a complete IEND chunk)
//   fifo         a FIFO (exit 2 where the platform has none)
//   dir          a directory holding one file
//   exclusive-MS    claim the file's output: make the directory "<stem>.running"
//                   beside it (stem: the name without its extension, ASCII
//                   letters in lower case); when it exists already, another
//                   run on the same output is under way: exit 3 and leave
//                   the file. Else hold it MS milliseconds, release it and
//                   shrink
//   exclusive-go    the same, but hold it until the file "go" appears
//                   beside the file; after 30 s without it, exit 4
//   go              make the file "go" beside the file, then shrink
//   hold         wait until a file named "release" appears in
//                $SHRINKDIR_STANDIN_MARK_DIR (a minute at most), then shrink
//   dispositions write how this process found the signals that stop a run,
//                SIGPIPE and SIGCHLD to <pid>.dispositions in
//                $SHRINKDIR_STANDIN_MARK_DIR (POSIX), then shrink
//   hold-reader  wait until standard output is a pipe whose reader has gone
//                (a minute at most; POSIX), then keep the file
//   truncate-N   write a result of exactly N bytes as shrink does (a PNG with
//                no image in it where the image cannot be that small), into
//                the file itself (not a new file) for a PNG (exit 0)
//   priority     write the priority this process runs at, in decimal (its
//                nice value on POSIX, its priority class on Windows), to
//                <pid>.priority in $SHRINKDIR_STANDIN_MARK_DIR; keep the file
//   bad-crc      write a 200-byte PNG whose second chunk fails its CRC (exit 0)
//   link-outside replace the file by a hard link to "outside" in
//                $SHRINKDIR_STANDIN_MARK_DIR (exit 0)
//   swap-dir     rename the images' directory to "<its name>-moved" and put
//                a link to $SHRINKDIR_STANDIN_MARK_DIR in its place, then
//                shrink
//   deep-N       leave a tree N directories deep beside the file, a file in
//                each, then shrink
//   hold-keep    as hold, but then leave the file as it is (exit 0)
//   repixel      of a PNG as MakePng writes them: the same image with one
//                pixel changed, compressed tightly (exit 0; else exit 2)
//   break-stream of such a PNG: the same, the checksum of its compressed data
//                damaged where no CRC shows it (exit 0; else exit 2)
//   palette      of such a PNG of at most 256 colours: the same pixels as a
//                palette image (exit 0; else exit 2)
//   replace-original  put a new file, "replaced", in the place of the image
//                the file is a working copy of (in the images' directory,
//                same name), then shrink
//   edit-original  in the image the file is a working copy of, in place
//                (the same file, its size kept), fill its "shRk" chunk with
//                'e' in place of what it holds, CRC and all, as an editor of
//                a PNG's metadata does: the same pixels, other bytes. Then
//                shrink
//   grow-original  append "grown" to that image in place, then shrink
//   spoil-original  overwrite that image in place, its size kept, with 'x'
//                (no longer an image at all), then shrink
//   fds          fail (exit 5, naming it on standard error) when this process
//                holds open any file of the images' directory or below
//                it, as a
//                descriptor inherited from the program would be (POSIX);
//                else shrink
//   litter       leave a file "litter" and a directory "litter-dir" holding
//                one file beside the file, then shrink
//   alone        fail (exit 6, naming what it found on standard error) when
//                the file's directory holds anything but the file; else
//                shrink
//   seal         remove the file, leave its directory readable but no longer
//                writable, and fail (exit 7)
//   swap-room    as another user who may write in the images' directory
//                could: rename the run's room to "moved-room" beside it and
//                put a link to $SHRINKDIR_STANDIN_MARK_DIR in its place, then
//                shrink
//   plant-room   the same, but put a directory of the room's name in its
//                place, holding a file "planted", then shrink
//   where        write the working directory to <pid>.where in
//                $SHRINKDIR_STANDIN_MARK_DIR, then shrink
//   deaf         ignore the interrupt (SIGINT, Ctrl-C), then as hold
//   orphan       start another stand-in on the file that ignores the
//                interrupt, waits for the release and then shrinks the file,
//                and exit 0 at once, leaving the file to it
//   interrupt-after-N  as interrupt, but only once N calls (this one
//                included) have logged their arguments, or after 10 s
// Called as "optipng -v" it only prints its version, "OptiPNG version
// standin-" followed by $SHRINKDIR_STANDIN_VERSION (or 1), and exits 0,
// without logging or marking anything.
// When $SHRINKDIR_STANDIN_LOG_DIR is set, every call first writes its
// arguments to a file of its own there: each as "<length>:<bytes>\n".
// When $SHRINKDIR_STANDIN_MARK_DIR is set, every call creates <pid>.started
// there first, and <pid>.done when it returns (not when a signal kills it).
#include "standin/standin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tiny_images.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

void LogArguments(int argc, char** argv) {
  const char* dir = std::getenv("SHRINKDIR_STANDIN_LOG_DIR");
  if (dir == nullptr) return;
  std::random_device random;
  const std::string path = std::string(dir) + "/" + std::to_string(ProcessId()) + "-" +
                           std::to_string(random()) + ".args";
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record += std::to_string(argument.size()) + ":" + argument + "\n";
  }
  WriteAll(path, record);
}

std::string ChosenAction(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t open = name.find('~');
  const std::size_t close = open == std::string::npos ? open : name.find('~', open + 1);
  if (close != std::string::npos) return name.substr(open + 1, close - open - 1);
  const char* action = std::getenv("SHRINKDIR_STANDIN_ACTION");
  return action != nullptr && *action != '\0' ? action : "shrink";
}

// Where optipng writes its result: over a PNG, and beside anything else as
// the same stem with ".png".
std::string OutputPath(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".png";
  std::string extension = path.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".png" ? path : path.substr(0, dot) + ".png";
}

void PutChunk(std::string* png, const std::string& type, const std::string& data) {
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      png->push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  const std::string covered = type + data;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : covered) {
    crc ^= static_cast<unsigned char>(byte);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  png->append(covered);
  put32(crc ^ 0xFFFFFFFFu);
}

// A complete PNG (by its chunks; its pixels are not looked at) of exactly
// size bytes, from 57 up: IHDR, a private chunk that fills, IEND. Shorter:
// the first size bytes of data, which is no PNG.
std::string PngOfSize(std::size_t size, const std::string& data) {
  constexpr std::size_t kSmallest = 8 + 25 + 12 + 12;
  if (size < kSmallest) return data.substr(0, size);
  std::string png = "\x89PNG\r\n\x1a\n";
  PutChunk(&png, "IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13));
  PutChunk(&png, "shRk", std::string(size - kSmallest, 'x'));
  PutChunk(&png, "IEND", "");
  return png;
}

// What shrink writes for data (the file at path) to make it size bytes:
// the same image, as near that size as it gets, or, with exact, exactly that
// size, a PNG with no image in it where the image cannot be made so small.
std::string ShrinkTo(const std::string& path, const std::string& data, std::size_t size,
                     bool exact) {
  std::string image;
  if ((OutputPath(path) == path ? ShrunkPng(data, size, &image) : PngOfBmp(data, size, &image)) &&
      (!exact || image.size() == size)) {
    return image;
  }
  return PngOfSize(size, data);
}

// Writes a result half the size of the file.
int Shrink(const std::string& path) {
  const std::string data = ReadAll(path);
  return WriteAll(OutputPath(path), ShrinkTo(path, data, data.size() / 2, false)) ? 0 : 1;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The run's room that the file (a working copy) is in, at whatever depth:
// the nearest directory above it named ".shrinkdir-*.room".
std::filesystem::path Room(const std::string& path) {
  std::filesystem::path at = std::filesystem::absolute(path).parent_path();
  for (;;) {
    const std::string name = at.filename().string();
    if (name.rfind(".shrinkdir-", 0) == 0 || at == at.parent_path()) return at;
    at = at.parent_path();
  }
}

// The images' directory: where the room is.
std::filesystem::path ImagesDirectory(const std::string& path) { return Room(path).parent_path(); }

// The path of name in $SHRINKDIR_STANDIN_MARK_DIR, or "" when it is not set.
std::string MarkPath(const std::string& name) {
  const char* dir = std::getenv("SHRINKDIR_STANDIN_MARK_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/" + name;
}

void Mark(const char* what) {
  const std::string path = MarkPath(std::to_string(ProcessId()) + "." + what);
  if (!path.empty()) WriteAll(path, what);
}

void MarkDone() { Mark("done"); }

// Waits for the release file; a minute at most, so that a test that failed
// leaves nothing behind for long.
void WaitForRelease() {
  const std::string release = MarkPath("release");
  for (int i = 0; i < 6000 && !release.empty() && !std::filesystem::exists(release); ++i)
    SleepMs(10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "-v") {
    const char* version = std::getenv("SHRINKDIR_STANDIN_VERSION");
    std::printf("OptiPNG version standin-%s\n", version != nullptr ? version : "1");
    return 0;
  }
  Mark("started");
  std::atexit(MarkDone);
  // What orphan leaves behind.
  if (argc == 3 && std::string(argv[1]) == "--deaf") {
    IgnoreInterrupt();
    WaitForRelease();
    return Shrink(argv[2]);
  }
  LogArguments(argc, argv);
  if (argc < 2) return 2;
  const std::string path = argv[argc - 1];
  const std::string action = ChosenAction(path);
  auto number = [&](const char* word) {
    return std::atol(action.c_str() + std::char_traits<char>::length(word));
  };

  if (action == "shrink") return Shrink(path);
  if (action == "keep") return 0;
  if (action.rfind("fail-", 0) == 0) return static_cast<int>(number("fail-"));
  if (action == "delete") return std::remove(path.c_str()) == 0 ? 0 : 1;
  if (action == "grow") {
    const std::string data = ReadAll(path);
    return WriteAll(path, data + data + "grown") ? 0 : 1;
  }
  if (action.rfind("sleep-", 0) == 0) {
    SleepMs(number("sleep-"));
    return Shrink(path);
  }
  if (action == "interrupt" || action == "interrupt-die") {
    InterruptGroup(action == "interrupt");
    SleepMs(300);
    return Shrink(path);
  }
  if (action.rfind("signal-", 0) == 0) DieBySignal(static_cast<int>(number("signal-")));
  if (action == "vanish-others" || action == "dir-others") {
    const std::filesystem::path directory = ImagesDirectory(path);
    std::vector<std::filesystem::path> victims;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.path().filename().string().find("victim") != std::string::npos) {
        victims.push_back(entry.path());
      }
    }
    for (const auto& victim : victims) {
      std::filesystem::remove_all(victim);
      if (action == "dir-others") std::filesystem::create_directory(victim);
    }
    return 0;
  }
  if (action == "empty" || action == "truncate" || action == "cut-iend" || action == "shrink-png" ||
      action == "fifo" || action == "dir") {
    const std::string data = ReadAll(path);
    const std::string out = OutputPath(path);
    if (std::remove(out.c_str()) != 0 && out == path) return 1;
    if (action == "fifo") return MakeFifo(out) ? 0 : 2;
    if (action == "dir") {
      std::filesystem::create_directory(out);
      return WriteAll(out + "/inside", "x") ? 0 : 1;
    }
    std::string left;
    if (action == "truncate") left = data.substr(0, data.size() / 2);
    if (action == "cut-iend") left = data.substr(0, data.size() < 6 ? 0 : data.size() - 6);
    if (action == "shrink-png") {
      left = data.substr(0, data.size() / 2) + data.substr(data.size() < 12 ? 0 : data.size() - 12);
    }
    return WriteAll(out, left) ? 0 : 1;
  }
  if (action.rfind("exclusive-", 0) == 0) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string stem = path.substr(directory.size());
    stem = stem.substr(0, stem.rfind('.'));
    for (char& c : stem) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string marker = directory + stem + ".running";
    if (!MakeDirectoryOnce(marker)) {
      std::fprintf(stderr, "standin: another run on %s is under way\n", stem.c_str());
      return 3;
    }
    const bool await_go = action == "exclusive-go";
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(await_go ? 30000 : number("exclusive-"));
    bool go = false;
    while (std::chrono::steady_clock::now() < until &&
           !(go = await_go && std::ifstream(directory + "go").is_open())) {
      SleepMs(10);
    }
    RemoveEmptyDirectory(marker);
    if (await_go && !go) {
      std::fprintf(stderr, "standin: no go for %s\n", stem.c_str());
      return 4;
    }
    return Shrink(path);
  }
  if (action == "go") {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return WriteAll(directory + "go", "") ? Shrink(path) : 1;
  }
  if (action == "hold") {
    WaitForRelease();
    return Shrink(path);
  }
  if (action == "deaf") {
    IgnoreInterrupt();
    WaitForRelease();
    return Shrink(path);
  }
  if (action == "orphan") return StartAgain("--deaf", path) ? 0 : 8;
  if (action == "dispositions") {
    const std::string record = MarkPath(std::to_string(ProcessId()) + ".dispositions");
    if (!record.empty()) WriteAll(record, SignalDispositions());
    return Shrink(path);
  }
  if (action == "hold-reader") {
    WaitUntilOutputReaderGone();
    return 0;
  }
  if (action.rfind("truncate-", 0) == 0) {
    const std::string data = ReadAll(path);
    return WriteAll(OutputPath(path),
                    ShrinkTo(path, data, static_cast<std::size_t>(number("truncate-")), true))
               ? 0
               : 1;
  }
  if (action == "bad-crc") {
    // A PNG complete in every way but one CRC.
    std::string png = PngOfSize(200, "");
    png[60] = static_cast<char>(png[60] ^ 1);
    return WriteAll(OutputPath(path), png) ? 0 : 1;
  }
  if (action == "link-outside") {
    std::error_code failed;
    std::filesystem::remove(path, failed);
    std::filesystem::create_hard_link(MarkPath("outside"), path, failed);
    return failed ? 1 : 0;
  }
  if (action == "swap-dir") {
    const std::filesystem::path images = ImagesDirectory(path);
    std::filesystem::path moved = images;
    moved += "-moved";
    std::error_code failed;
    std::filesystem::rename(images, moved, failed);
    if (!failed) std::filesystem::create_directory_symlink(MarkPath(""), images, failed);
    return failed ? 1 : Shrink(path);
  }
  if (action.rfind("deep-", 0) == 0) {
    std::filesystem::path at = std::filesystem::absolute(path).parent_path();
    for (long level = 0; level < number("deep-"); ++level) {
      at /= "d";
      std::filesystem::create_directory(at);
      if (!WriteAll((at / "f").string(), "x")) return 1;
    }
    return Shrink(path);
  }
  if (action == "hold-keep") {
    WaitForRelease();
    return 0;
  }
  if (action == "repixel" || action == "break-stream" || action == "palette") {
    const std::string data = ReadAll(path);
    std::string image;
    const bool made = action == "repixel"        ? RepixelledPng(data, &image)
                      : action == "break-stream" ? BrokenStreamPng(data, &image)
                                                 : PalettePng(data, &image);
    if (!made) {
      std::fprintf(stderr, "standin: cannot %s %s\n", action.c_str(), path.c_str());
      return 2;
    }
    return WriteAll(OutputPath(path), image) ? 0 : 1;
  }
  if (action == "seal") {
    const std::filesystem::path here = std::filesystem::absolute(path).parent_path();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::permissions(
        here, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ignored);
    return 7;
  }
  if (action == "litter" || action == "alone") {
    const std::filesystem::path here = std::filesystem::absolute(path).parent_path();
    if (action == "litter") {
      std::filesystem::create_directory(here / "litter-dir");
      if (!WriteAll((here / "litter").string(), "x") ||
          !WriteAll((here / "litter-dir" / "inside").string(), "x")) {
        return 1;
      }
      return Shrink(path);
    }
    for (const auto& entry : std::filesystem::directory_iterator(here)) {
      if (entry.path().filename() != std::filesystem::path(path).filename()) {
        std::fprintf(stderr, "found %s beside the file\n",
                     entry.path().filename().string().c_str());
        return 6;
      }
    }
    return Shrink(path);
  }
  if (action == "replace-original") {
    // The copy has the image's name when the name is plain: put a new file
    // in the image's place.
    const std::filesystem::path original =
        ImagesDirectory(path) / std::filesystem::path(path).filename();
    const std::filesystem::path fresh = ImagesDirectory(path) / "fresh.tmp";
    if (!WriteAll(fresh.string(), "replaced")) return 1;
    std::filesystem::rename(fresh, original);
    return Shrink(path);
  }
  if (action == "edit-original" || action == "grow-original" || action == "spoil-original") {
    // Another program writes to the image itself, not to a new file, while
    // the tool works on its copy.
    const std::filesystem::path original =
        ImagesDirectory(path) / std::filesystem::path(path).filename();
    std::string data = ReadAll(original.string());
    std::fstream image;
    if (action == "edit-original") {
      const std::size_t type = data.find("shRk");
      if (type == std::string::npos || type < 4) return 1;
      std::size_t length = 0;
      for (std::size_t i = type - 4; i < type; ++i)
        length = length << 8 | static_cast<unsigned char>(data[i]);
      data = data.substr(0, type - 4) + PngChunk("shRk", std::string(length, 'e')) +
             data.substr(type + 4 + length + 4);
      image.open(original, std::ios::binary | std::ios::in | std::ios::out);
      image << data;
    } else if (action == "spoil-original") {
      image.open(original, std::ios::binary | std::ios::in | std::ios::out);
      image << std::string(data.size(), 'x');
    } else {
      image.open(original, std::ios::binary | std::ios::out | std::ios::app);
      image << "grown";
    }
    image.close();
    if (!image) return 1;
    return Shrink(path);
  }
  if (action == "swap-room" || action == "plant-room") {
    // As another user who may write in the images' directory would: the
    // room's name moved aside, and a link to $SHRINKDIR_STANDIN_MARK_DIR,
    // or a directory, put in its place.
    const std::filesystem::path room = Room(path);
    std::filesystem::rename(room, room.parent_path() / "moved-room");
    if (action == "swap-room") {
      std::filesystem::create_directory_symlink(MarkPath(""), room);
    } else if (!std::filesystem::create_directory(room) ||
               !WriteAll((room / "planted").string(), "theirs")) {
      return 1;
    }
    return Shrink(path);
  }
  if (action == "where") {
    const std::string record = MarkPath(std::to_string(ProcessId()) + ".where");
    return !record.empty() && WriteAll(record, std::filesystem::current_path().string())
               ? Shrink(path)
               : 1;
  }
  if (action == "priority") {
    const std::string record = MarkPath(std::to_string(ProcessId()) + ".priority");
    return !record.empty() && WriteAll(record, std::to_string(Priority())) ? 0 : 1;
  }
  if (action == "fds") {
    const std::string directory = std::filesystem::canonical(ImagesDirectory(path)).string() + "/";
    for (const std::string& open : OpenFilePaths()) {
      if (open.compare(0, directory.size(), directory) == 0) {
        std::fprintf(stderr, "standin: inherited %s\n", open.c_str());
        return 5;
      }
    }
    return Shrink(path);
  }
  if (action.rfind("interrupt-after-", 0) == 0) {
    const char* log = std::getenv("SHRINKDIR_STANDIN_LOG_DIR");
    const long calls = number("interrupt-after-");
    for (int waited = 0; log != nullptr && waited < 10000; waited += 5) {
      long logged = 0;
      for (const auto& entry : std::filesystem::directory_iterator(log))
        logged += entry.is_regular_file();
      if (logged >= calls) break;
      SleepMs(5);
    }
    InterruptGroup(true);
    SleepMs(300);
    return Shrink(path);
  }
  std::fprintf(stderr, "standin: unknown action '%s'\n", action.c_str());
  return 2;
}
