// Running the tool on Windows: cmd.exe, started in the job's directory, in
// a job object with everything it starts.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/retry.h"
#include "platform/start_gate.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

CommandResult FromExitCode(DWORD code) {
  CommandResult result;
  result.started = true;
  result.exit_code = static_cast<int>(code);
  result.interrupted = code == win32::kControlCExit;
  if (result.interrupted) win32::NoteStop();
  return result;
}

// In UTF-8, like every path of the program.
std::string Environment(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::string();
  std::wstring value(needed, L'\0');
  value.resize(GetEnvironmentVariableW(name, &value[0], needed));
  return win32::Utf8Text(value);
}

// The entries of a ';'-separated list, without quotes, empty ones left out.
std::vector<std::string> ListEntries(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else if (list[i] != '"') {
      entry += list[i];
    }
  }
  return entries;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// cmd.exe's rule: where it says when it names a directory, else in the
// current directory and then in each directory of PATH in turn; in each, the
// name as it is when it has an extension, then the name with each extension
// of PATHEXT in turn.
std::string FindProgram(const std::string& program) {
  std::vector<std::string> directories;
  if (program.find_first_of("\\/:") != std::string::npos) {
    directories.push_back("");
  } else {
    directories.push_back(".\\");
    for (std::string directory : ListEntries(Environment(L"PATH"))) {
      if (directory.back() != '\\' && directory.back() != '/') directory += '\\';
      directories.push_back(directory);
    }
  }
  std::string extensions = Environment(L"PATHEXT");
  // cmd.exe's own list when the variable is not set.
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> endings = ListEntries(extensions);
  const std::size_t name_start = program.find_last_of("\\/:");
  const std::string name =
      name_start == std::string::npos ? program : program.substr(name_start + 1);
  if (name.find('.') != std::string::npos) endings.insert(endings.begin(), "");
  for (const std::string& directory : directories) {
    for (const std::string& ending : endings) {
      const std::string candidate = directory + program + ending;
      if (IsFile(candidate)) return candidate;
    }
  }
  return std::string();
}

namespace {

// Our environment for a child started in another directory, with this
// process's working directory first on PATH: cmd.exe looks in its own
// working directory first, which was that one.
std::wstring EnvironmentFromHere() {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring here(length, L'\0');
  here.resize(GetCurrentDirectoryW(length, &here[0]));
  std::wstring block;
  bool had_path = false;
  const LPWCH strings = GetEnvironmentStringsW();
  for (const wchar_t* variable = strings; variable != nullptr && *variable != L'\0';
       variable += std::wcslen(variable) + 1) {
    std::wstring text = variable;
    if (_wcsnicmp(text.c_str(), L"PATH=", 5) == 0) {
      text = text.substr(0, 5) + here + L";" + text.substr(5);
      had_path = true;
    }
    block += text;
    block.push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  if (!had_path) {
    block += L"PATH=" + here;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The completion ports of the tools' jobs being waited for, so that a stop
// wakes their waiters at once. Never destroyed: the console's handler thread
// may post to them while the process exits.
Lock& g_ports_lock = *new Lock;
std::vector<HANDLE>& g_ports GUARDED_BY(g_ports_lock) = *new std::vector<HANDLE>;

// The completion key of a job's own messages; a stop's wake-up has another.
constexpr ULONG_PTR kJobKey = 1;
constexpr ULONG_PTR kStopKey = 2;

// How often a waiter looks at the job's count of processes itself: the
// system does not promise to deliver every message of a job.
constexpr DWORD kJobLookMs = 1000;

// A job holding one tool's interpreter and every process started from it.
// Closing it ends whatever still runs in it (kill on close), so no tool
// outlives the run however the run ends.
class ToolJob {
 public:
  ToolJob() {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_.valid()) {
      error_ = "cannot make a job for it: " + win32::ErrorText(GetLastError());
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      error_ = "cannot limit its job: " + win32::ErrorText(GetLastError());
      return;
    }
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = reinterpret_cast<void*>(kJobKey);
    association.CompletionPort = port_.get();
    if (!port_.valid() ||
        !SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation,
                                 &association, sizeof association)) {
      error_ = "cannot watch its job: " + win32::ErrorText(GetLastError());
      return;
    }
    LockGuard guard(g_ports_lock);
    g_ports.push_back(port_.get());
    registered_ = true;
  }
  ~ToolJob() {
    if (registered_) {
      LockGuard guard(g_ports_lock);
      g_ports.erase(std::find(g_ports.begin(), g_ports.end(), port_.get()));
    }
  }
  ToolJob(const ToolJob&) = delete;
  ToolJob& operator=(const ToolJob&) = delete;

  // Empty when the job is ready, else why not.
  const std::string& error() const { return error_; }
  HANDLE job() const { return job_.get(); }

  // Returns once no process of the job runs any more. After a stop (or at
  // once, when one came before), the tools have kToolStopGraceMs to end by
  // the console's Ctrl-C, which reached them with the run; then the job is
  // ended. Returns whether it had to be ended.
  bool AwaitEmpty() {
    bool ended = false;
    bool stopping = false;
    ULONGLONG give_up = 0;
    ULONGLONG ended_at = 0;
    for (;;) {
      if (!AnyRunning()) return ended;
      // Every process of an ended job has been ended by the system. Should
      // its count still not fall (Wine's can stay above 0 for a process
      // that Ctrl-C reached while it started), it is not waited for long.
      if (ended && GetTickCount64() - ended_at >= win32::kToolStopGraceMs) return ended;
      if (!stopping && StopRequested()) {
        stopping = true;
        give_up = GetTickCount64() + win32::kToolStopGraceMs;
      }
      DWORD wait = ended ? 50 : kJobLookMs;
      if (stopping && !ended) {
        const ULONGLONG now = GetTickCount64();
        if (now >= give_up) {
          // Ended with the status of a process that Ctrl-C ended.
          TerminateJobObject(job_.get(), win32::kControlCExit);
          ended = true;
          ended_at = now;
        } else {
          wait = static_cast<DWORD>(std::min<ULONGLONG>(give_up - now, wait));
        }
      }
      DWORD message = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      if (GetQueuedCompletionStatus(port_.get(), &message, &key, &overlapped, wait)) {
        if (key == kJobKey && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return ended;
      } else if (GetLastError() != WAIT_TIMEOUT) {
        // The port cannot be waited on: look at the count now and then.
        Sleep(std::min<DWORD>(wait, 50));
      }
    }
  }

 private:
  // Whether a process of the job still runs: by the job's count, checked
  // against the processes it lists, since Wine's count can stay above 0 for
  // a process that has ended. A list that cannot be read leaves the count.
  bool AnyRunning() const {
    if (ActiveProcesses() == 0) return false;
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids{};
    if (!QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, &ids, sizeof ids,
                                   nullptr) ||
        ids.list.NumberOfProcessIdsInList < ids.list.NumberOfAssignedProcesses) {
      return true;
    }
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
      const win32::UniqueHandle process(
          OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ids.list.ProcessIdList[i])));
      // (An id that a new process has taken meanwhile only makes the wait
      // longer.)
      if (process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) return true;
    }
    return false;
  }

  // The processes of the job still running; 0 also when that cannot be
  // learnt (a job that cannot be asked cannot be waited for either).
  DWORD ActiveProcesses() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
      return 0;
    }
    return accounting.ActiveProcesses;
  }

  win32::UniqueHandle job_{nullptr};
  win32::UniqueHandle port_{nullptr};
  bool registered_ = false;
  std::string error_;
};

// Starts command_line (application, when not empty, is the program to run)
// in working_directory (empty: ours, with our environment; else with
// EnvironmentFromHere), retried while the system has no process to spare,
// and waits for it and for every process it starts (see ToolJob). what
// names it in messages.
CommandResult StartAndWait(const std::wstring& application, std::wstring command_line,
                           const std::wstring& working_directory, const std::string& what) {
  std::wstring environment;
  if (!working_directory.empty()) environment = EnvironmentFromHere();
  ToolJob job;
  if (!job.error().empty()) {
    CommandResult result;
    result.error = job.error();
    return result;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  DWORD error = 0;
  std::string failed_step;
  bool created = false;
  std::string refused;
  RetryWhileTransient(
      [&] {
        // The gate's check and the start are one step. The process starts
        // suspended, so that it is in the job before it can start another.
        refused = gate::StartUnlessClosed([&] {
          created = CreateProcessW(application.empty() ? nullptr : application.c_str(),
                                   &command_line[0], nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                                   environment.empty() ? nullptr : &environment[0],
                                   working_directory.empty() ? nullptr : working_directory.c_str(),
                                   &startup, &process) != FALSE;
          error = created ? 0 : GetLastError();
          if (!created) return false;
          failed_step.clear();
          if (!AssignProcessToJobObject(job.job(), process.hProcess)) {
            failed_step = "cannot put " + what + " in its job: ";
          } else if (::ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
            failed_step = "cannot let " + what + " run: ";
          }
          if (failed_step.empty()) return true;
          error = GetLastError();
          TerminateProcess(process.hProcess, 1);
          WaitForSingleObject(process.hProcess, INFINITE);
          CloseHandle(process.hThread);
          CloseHandle(process.hProcess);
          created = false;
          return false;
        });
        return created;
      },
      [&](bool ok) {
        // The errors the C runtime reports as EAGAIN, and the internal error
        // that Wine now and then gives when many threads start processes at
        // once (the process never started, so starting it again is safe).
        return !ok && refused.empty() && failed_step.empty() &&
               (error == ERROR_NO_PROC_SLOTS || error == ERROR_MAX_THRDS_REACHED ||
                error == ERROR_NESTING_NOT_ALLOWED || error == ERROR_INTERNAL_ERROR);
      },
      true);
  if (!refused.empty()) {
    CommandResult result;
    result.refused = true;
    result.error = refused;
    return result;
  }
  if (!created) {
    CommandResult result;
    result.error = failed_step + win32::ErrorText(error);
    return result;
  }
  const gate::RunningTool running;
  const win32::UniqueHandle thread(process.hThread);
  const win32::UniqueHandle child(process.hProcess);
  // Every process of the job, the interpreter among them, has ended when
  // this returns.
  const bool ended_by_stop = job.AwaitEmpty();
  CommandResult result;
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
    // Unable to wait, it must not outlive the run: end it.
    result.started = true;
    result.error = "cannot wait for " + what + ": " + win32::ErrorText(GetLastError());
    TerminateProcess(child.get(), 1);
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) {
    // It has ended, but how is unknown: no success.
    result.started = true;
    result.error = "cannot read the exit status of " + what + ": " + win32::ErrorText(GetLastError());
    return result;
  }
  // The interpreter may have returned 0 before the tool it started was
  // ended: the tool's work was cut off all the same.
  if (ended_by_stop) code = win32::kControlCExit;
  return FromExitCode(code);
}

}  // namespace

CommandResult RunCommand(const std::string& command_line, const std::string& working_directory) {
  // As system() would: cmd.exe from COMSPEC, given "/c " and the line; but
  // started here, so that it can run elsewhere and in a job.
  std::string interpreter = Environment(L"COMSPEC");
  if (interpreter.empty()) interpreter = "cmd.exe";
  return StartAndWait(std::wstring(), win32::WidePath("\"" + interpreter + "\" /c " + command_line),
                      win32::WidePath(working_directory), interpreter);
}

namespace win32 {

void WakeToolWaiters() {
  LockGuard guard(g_ports_lock);
  for (const HANDLE port : g_ports) PostQueuedCompletionStatus(port, 0, kStopKey, nullptr);
}

}  // namespace win32

bool ToolNotFound(const CommandResult& result) {
  // cmd.exe's status for a command it cannot find.
  return result.started && result.error.empty() && result.exit_code == 9009;
}

int ToolSignal(const CommandResult&) { return 0; }

std::string SignalName(int signal) { return "signal " + std::to_string(signal); }

}  // namespace platform
