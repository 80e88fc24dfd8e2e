// Preloaded into the program (LD_PRELOAD) to stand in for file systems whose
// locks are not a local disk's. $SHRINKDIR_LOCKS says which:
//   no-directories  flock on a directory fails with EBADF, as NFS answers it
//                   for a descriptor not open for writing
//   none            every flock fails with ENOLCK, as on a mount without a
//                   lock service
#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  const char* locks = std::getenv("SHRINKDIR_LOCKS");
  struct stat st {};
  if (locks != nullptr && std::strcmp(locks, "none") == 0) {
    errno = ENOLCK;
    return -1;
  }
  if (locks != nullptr && std::strcmp(locks, "no-directories") == 0 && fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
