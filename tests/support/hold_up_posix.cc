// Preloaded into the program (LD_PRELOAD) to hold up some of its steps, as a
// slow file system or a busy machine can. $SHRINKDIR_HOLD_UP names the
// steps, separated by commas:
//   start       its first start of a tool, before its last check for a stop:
//               in posix_spawnattr_init
//   after-tool  the first change it makes to a file or directory (unlink,
//               rename, fsync and the like) once it has waited for a tool:
//               one of a job's steps after its tool
//   rename      its first rename once it has waited for a tool: a result
//               put in place, once every check before it has passed
//   result-sync its first fsync of a plain file once it has waited for a
//               tool: a checked result on its way to the disk
//   directory-sync  its first fsync of a directory once it has waited for
//               a tool: the directory a result was renamed in, on its way
//               to the disk
//   listed      its first closedir: the images' directory has been listed
//   room        its making of a run's room (mkdir of ".shrinkdir-*.room"):
//               before any worker starts
//   receiver    the thread that receives the stop signals, before it first
//               waits for one (in poll on its signalfd): a signal that comes
//               meanwhile stays pending, for the program's own checks to take
// The first time a step comes, it creates "<step>.reached" in
// $SHRINKDIR_HOLD_UP_DIR, then waits until "<step>.go" appears there (30
// seconds at most).
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Holds up the calling thread the first time the step named comes, when
// it is one of the steps asked for.
void HoldUp(const char* step) {
  static const char* const kSteps[] = {"start", "after-tool",  "rename",         "receiver",
                                       "room",  "result-sync", "directory-sync", "listed"};
  constexpr int kCount = sizeof kSteps / sizeof kSteps[0];
  static std::atomic<bool> held[kCount];
  const char* which = std::getenv("SHRINKDIR_HOLD_UP");
  const char* dir = std::getenv("SHRINKDIR_HOLD_UP_DIR");
  if (which == nullptr || dir == nullptr) return;
  bool asked = false;
  const std::string steps = std::string(",") + which + ",";
  if (steps.find(std::string(",") + step + ",") != std::string::npos) asked = true;
  int index = 0;
  while (index < kCount && std::strcmp(kSteps[index], step) != 0) ++index;
  if (!asked || index == kCount || held[index].exchange(true)) return;
  std::ofstream(std::string(dir) + "/" + step + ".reached") << "reached";
  const std::string go = std::string(dir) + "/" + step + ".go";
  for (int i = 0; i < 3000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
}

// Set once the program has waited for a tool.
std::atomic<bool> g_tool_waited{false};

void AfterTool() {
  if (g_tool_waited.load()) HoldUp("after-tool");
}

// The next definition of name after this library: the C library's.
template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) {
  using Init = int (*)(posix_spawnattr_t*);
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "posix_spawnattr_init"));
  HoldUp("start");
  return real(attributes);
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  static const auto real = Real<pid_t (*)(pid_t, int*, int)>("waitpid");
  const pid_t waited = real(pid, status, options);
  if (waited > 0) g_tool_waited = true;
  return waited;
}

extern "C" int unlink(const char* path) {
  static const auto real = Real<int (*)(const char*)>("unlink");
  AfterTool();
  return real(path);
}

extern "C" int unlinkat(int directory, const char* path, int flags) {
  static const auto real = Real<int (*)(int, const char*, int)>("unlinkat");
  AfterTool();
  return real(directory, path, flags);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  AfterTool();
  if (g_tool_waited.load()) HoldUp("rename");
  return real(from, to);
}

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  AfterTool();
  return real(from_directory, from, to_directory, to);
}

extern "C" int rmdir(const char* path) {
  static const auto real = Real<int (*)(const char*)>("rmdir");
  AfterTool();
  return real(path);
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  AfterTool();
  struct stat st;
  if (g_tool_waited.load() && fstat(fd, &st) == 0) {
    HoldUp(S_ISDIR(st.st_mode) ? "directory-sync" : "result-sync");
  }
  return real(fd);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto real = Real<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (count == 1) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fds[0].fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::strcmp(target, "anon_inode:[signalfd]") == 0) {
      HoldUp("receiver");
    }
  }
  return real(fds, count, timeout);
}

extern "C" int mkdir(const char* path, mode_t mode) {
  static const auto real = Real<int (*)(const char*, mode_t)>("mkdir");
  const std::string name = path;
  if (name.find(".shrinkdir-") != std::string::npos && name.size() > 5 &&
      name.compare(name.size() - 5, 5, ".room") == 0) {
    HoldUp("room");
  }
  return real(path, mode);
}

extern "C" int closedir(DIR* directory) {
  static const auto real = Real<int (*)(DIR*)>("closedir");
  const int closed = real(directory);
  HoldUp("listed");
  return closed;
}
