// Preloaded into the program (LD_PRELOAD) to hold up one of its steps, as a
// slow file system or a busy machine can. $SHRINKDIR_HOLD_UP names the step:
//   start       its first start of a tool, before its last check for a stop:
//               in posix_spawnattr_init
//   after-tool  the first change it makes to a file or directory (unlink,
//               rename, fsync and the like) once it has waited for a tool:
//               one of a job's steps after its tool
//   rename      its first rename once it has waited for a tool: a result
//               put in place, once every check before it has passed
// The first time the step comes, it creates "reached" in $SHRINKDIR_HOLD_UP_DIR,
// then waits until "go" appears there (30 seconds at most).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Holds up the calling thread the first time the step named comes.
void HoldUp(const char* step) {
  static std::atomic<bool> held{false};
  const char* which = std::getenv("SHRINKDIR_HOLD_UP");
  const char* dir = std::getenv("SHRINKDIR_HOLD_UP_DIR");
  if (which == nullptr || dir == nullptr || std::strcmp(which, step) != 0 || held.exchange(true))
    return;
  std::ofstream(std::string(dir) + "/reached") << "reached";
  const std::string go = std::string(dir) + "/go";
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
  return real(fd);
}
