// The few platform-specific steps of the stand-in tool.
#ifndef SHRINKDIR_TESTS_STANDIN_STANDIN_H_
#define SHRINKDIR_TESTS_STANDIN_STANDIN_H_

#include <string>
#include <vector>

// Sends the user's interrupt (SIGINT, or Ctrl-C on a console) to the whole
// process group, as a terminal does. With survive, this process ignores it;
// without, it dies of it as a tool normally does.
void InterruptGroup(bool survive);

// From now on the user's interrupt (SIGINT, Ctrl-C) does not end this
// process: a tool that ignores it.
void IgnoreInterrupt();

// Starts this program again with the two arguments, without waiting for it:
// a process that the tool leaves running behind it. False when it cannot.
bool StartAgain(const std::string& first, const std::string& second);

// Ends this process by the given signal where the platform has signals; by
// exit status 128 + sig elsewhere.
[[noreturn]] void DieBySignal(int sig);

// How this process found SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGCHLD, as
// "INT=default TERM=ignored ..." (each "default", "ignored" or "blocked"
// when it is in the signal mask), or "" where there are no signals.
std::string SignalDispositions();

// Returns once standard output is a pipe whose reader has gone, or after a
// minute; at once where that cannot be seen.
void WaitUntilOutputReaderGone();

// The paths of the files this process has open, where the platform can
// list them (empty elsewhere).
std::vector<std::string> OpenFilePaths();

// A number unique to this process, for naming its log.
unsigned long ProcessId();

// Makes a FIFO at path; false where the platform has none.
bool MakeFifo(const std::string& path);
// Makes the directory path and returns true; false when it exists already
// or cannot be made. path is in the platform's narrow encoding.
bool MakeDirectoryOnce(const std::string& path);

// Removes the empty directory path, if it can.
void RemoveEmptyDirectory(const std::string& path);

// The priority this process runs at: its nice value on POSIX, its priority
// class on Windows.
long Priority();

#endif  // SHRINKDIR_TESTS_STANDIN_STANDIN_H_
