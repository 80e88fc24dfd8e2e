#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin/standin.h"

void InterruptGroup(bool survive) {
  if (survive) signal(SIGINT, SIG_IGN);
  kill(0, SIGINT);
}

void DieBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool MakeDirectoryOnce(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

void RemoveEmptyDirectory(const std::string& path) { rmdir(path.c_str()); }
