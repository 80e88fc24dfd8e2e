#include "worker/failure_reason.h"

#include "worker/tool_command.h"

bool LooksLikePngOrBmp(const std::string& head) {
  static const std::string kPng("\x89PNG\r\n\x1a\n", 8);
  static const std::string kBmp("BM");
  return head.compare(0, kPng.size(), kPng) == 0 || head.compare(0, kBmp.size(), kBmp) == 0;
}

std::string ToolFailureReason(const platform::CommandResult& result, const std::string& head) {
  if (!result.started) return "the optimiser could not be started: " + result.error;
  if (!result.error.empty()) return "how the optimiser ended is unknown: " + result.error;
  if (platform::ToolNotFound(result)) return "optipng could not be found on PATH";
  if (const int signal = platform::ToolSignal(result); signal != 0) {
    return "the optimiser was killed by " + platform::SignalName(signal);
  }
  if (!LooksLikePngOrBmp(head)) return "not a PNG or BMP file by its content";
  return "the optimiser exited with status " + std::to_string(result.exit_code);
}

std::string FirstToolError(const std::string& output) {
  static const std::string kError = "Error: ";
  static const std::string kWarning = "Warning: ";
  // A defect it could mend with -fix is named in a warning, and the error
  // that follows only says it was not mended: then both are told.
  std::string warning;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.compare(0, kError.size(), kError) == 0) {
      return warning.empty() ? line.substr(kError.size())
                             : warning + "; " + line.substr(kError.size());
    }
    if (warning.empty() && line.compare(0, kWarning.size(), kWarning) == 0) {
      warning = line.substr(kWarning.size());
    }
    at = end + 1;
  }
  return "";
}

std::string ToolSaysWhy(const platform::CommandResult& result, const std::string& directory,
                        const std::string& work_name) {
  if (!result.started || result.refused || !result.error.empty() || result.interrupted ||
      result.exit_code == 0 || platform::ToolNotFound(result) ||
      platform::ToolSignal(result) != 0) {
    return "";
  }
  // Work names end in .png or .bmp, so this one is no copy's.
  const std::string log_name = work_name + ".said";
  // -o0: the reading, where a file is refused, comes before any trial.
  std::vector<std::string> arguments = {kToolName, "-simulate", "-np", "-nb", "-nc", "-i0", "-o0"};
  if (!work_name.empty() && work_name[0] == '-') arguments.push_back("--");
  arguments.push_back(work_name);
  // Made first, so that the interpreter never has to say it cannot make it
  // (a tool may have left its place unwritable).
  std::string error;
  if (!platform::WriteNewFile(platform::JoinPath(directory, log_name), "", &error)) return "";
  // Both interpreters read this redirection alike; the names are plain.
  const platform::CommandResult again =
      platform::RunCommand(ToolCommandLine(arguments) + " >\"" + log_name + "\" 2>&1", directory);
  if (!again.started || again.refused) return "";
  std::string output;
  platform::ReadFileContent(
      platform::JoinPath(directory, log_name),
      [&output](const char* data, std::size_t size) {
        // The first lines are all that is wanted.
        if (output.size() < 4096) output.append(data, size);
      },
      &error);
  const std::string said = FirstToolError(output);
  return said.empty() ? "" : " (optipng: " + said + ")";
}
