// Preloaded into the program (LD_PRELOAD) to hold up one of its steps, as a
// slow file system or a busy machine can. $SHRINKDIR_HOLD_UP names the step:
//   start    its first start of a tool, before its last check for a stop: in
//            posix_spawnattr_init
//   release  its first removal of a kept second name (".shrinkdir-*.keep"),
//            a step after the tool has ended
// The first time the step comes, it creates "reached" in $SHRINKDIR_HOLD_UP_DIR,
// then waits until "go" appears there (30 seconds at most).
#include <dlfcn.h>
#include <spawn.h>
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
  if (which == nullptr || dir == nullptr || std::strcmp(which, step) != 0 || held.exchange(true)) return;
  std::ofstream(std::string(dir) + "/reached") << "reached";
  const std::string go = std::string(dir) + "/go";
  for (int i = 0; i < 3000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
}

bool IsKeptName(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  const std::size_t length = std::strlen(base);
  return std::strncmp(base, ".shrinkdir-", 11) == 0 && length > 5 &&
         std::strcmp(base + length - 5, ".keep") == 0;
}

}  // namespace

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) {
  using Init = int (*)(posix_spawnattr_t*);
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "posix_spawnattr_init"));
  HoldUp("start");
  return real(attributes);
}

extern "C" int unlink(const char* path) {
  using Unlink = int (*)(const char*);
  static const Unlink real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
  if (IsKeptName(path)) HoldUp("release");
  return real(path);
}
