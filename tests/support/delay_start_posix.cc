// Preloaded into the program (LD_PRELOAD) to hold up its first start of a
// tool, as a slow file system or a busy machine can, at a point before the
// program's last check for a stop: in posix_spawnattr_init. It creates
// "reached" in $SHRINKDIR_DELAY_DIR, then waits until "go" appears there
// (30 seconds at most).
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) {
  using Init = int (*)(posix_spawnattr_t*);
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "posix_spawnattr_init"));
  static std::atomic<bool> held{false};
  const char* dir = std::getenv("SHRINKDIR_DELAY_DIR");
  if (dir != nullptr && !held.exchange(true)) {
    std::ofstream(std::string(dir) + "/reached") << "reached";
    const std::string go = std::string(dir) + "/go";
    for (int i = 0; i < 3000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  return real(attributes);
}
