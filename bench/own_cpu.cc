// Runs a command and writes to OUT, in seconds, the CPU that its process
// used itself (user, system: all its threads, none of its children) and the
// CPU of the children it waited for (user, system):
//
//   own_cpu OUT COMMAND [ARG...]
//
// GNU time adds the two together. They are told apart here by reading the
// process's /proc/PID/stat once it has ended but before it is reaped, when
// the kernel still holds both sums. Exits with the command's status.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: own_cpu OUT COMMAND [ARG...]\n";
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("own_cpu: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror("own_cpu: exec");
    _exit(127);
  }
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      std::perror("own_cpu: waitid");
      return 2;
    }
  }
  // The name in field 2 may hold spaces and parentheses; the fields after
  // its last ')' are 3 (the state) onwards: utime, stime, cutime and cstime
  // are fields 14 to 17, in clock ticks.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  std::istringstream fields(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
  std::string field;
  double ticks[4] = {};
  bool ok = true;
  for (int number = 3; number <= 17 && ok; ++number) {
    ok = static_cast<bool>(fields >> field);
    if (ok && number >= 14) ticks[number - 14] = std::strtod(field.c_str(), nullptr);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok) {
    std::cerr << "own_cpu: cannot read /proc/" << pid << "/stat\n";
    return 2;
  }
  const double per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ofstream out(argv[1]);
  out << ticks[0] / per_second << ' ' << ticks[1] / per_second << ' ' << ticks[2] / per_second
      << ' ' << ticks[3] / per_second << '\n';
  if (!out) {
    std::cerr << "own_cpu: cannot write " << argv[1] << "\n";
    return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
