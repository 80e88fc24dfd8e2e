#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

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

long Priority() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : -1000;
}
