// A helper for the Windows tests: runs a program in a console that the two
// share, and presses Ctrl-C there when the test says so.
//   console_interrupt DIR PROGRAM [ARGUMENT...]
// Makes a console of its own (the tests run without one), starts PROGRAM in
// it with the helper's standard streams, and waits for it. Once the file
// DIR\interrupt appears, sends Ctrl-C (or Ctrl-Break, when the file holds
// "break") to every process in the console (GenerateConsoleCtrlEvent, group
// 0: what a user's key press does), then writes DIR\sent. Exits with the program's exit status, or with 255 after
// a line on standard error when something of its own failed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int Fail(const char* what, HANDLE program = nullptr) {
  std::fprintf(stderr, "console_interrupt: %s: error %lu\n", what, GetLastError());
  // The program must not outlive the helper that the test waits for.
  if (program != nullptr) TerminateProcess(program, 255);
  return 255;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool ReadsBreak(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[5] = {};
  DWORD got = 0;
  const bool read = ReadFile(file, text, 5, &got, nullptr) != FALSE;
  CloseHandle(file);
  return read && got == 5 && std::string(text, 5) == "break";
}

// The helper's own command line from the third word on, as it was written.
const char* ProgramCommandLine() {
  const char* line = GetCommandLineA();
  for (int word = 0; word < 2; ++word) {
    bool quoted = false;
    while (*line == ' ' || *line == '\t') ++line;
    for (; *line != '\0' && (quoted || (*line != ' ' && *line != '\t')); ++line) {
      if (*line == '"') quoted = !quoted;
    }
  }
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

// Swallows the Ctrl-C this helper sends itself. A handler, unlike ignoring
// Ctrl-C, is not handed down to the program.
BOOL WINAPI Survive(DWORD) { return TRUE; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: console_interrupt DIR PROGRAM [ARGUMENT...]\n");
    return 255;
  }
  const std::string dir = argv[1];
  // The console replaces the standard handles: keep the test's.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  if (!AllocConsole()) return Fail("cannot make a console");
  SetStdHandle(STD_ERROR_HANDLE, error);
  if (!SetConsoleCtrlHandler(Survive, TRUE)) return Fail("cannot catch Ctrl-C");

  std::string command_line = ProgramCommandLine();
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[2], &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return Fail("cannot start the program");
  }
  CloseHandle(process.hThread);
  const std::string interrupt = dir + "\\interrupt";
  bool sent = false;
  while (WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
    if (sent || !Exists(interrupt)) continue;
    const DWORD event = ReadsBreak(interrupt) ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    if (!GenerateConsoleCtrlEvent(event, 0)) return Fail("cannot send the event", process.hProcess);
    sent = true;
    const HANDLE mark = CreateFileA((dir + "\\sent").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE) return Fail("cannot write the mark", process.hProcess);
    CloseHandle(mark);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) return Fail("cannot read the exit status");
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
