#include "worker/tool_command.h"

#include "platform/platform.h"

namespace {

// Set before the workers start, only read while they run.
bool reductions_allowed = false;

}  // namespace

void AllowReductions(bool allow) { reductions_allowed = allow; }

std::vector<std::string> ToolArguments(unsigned int level, const std::string& path) {
  // The level goes out as a signed decimal, as the tool has always been given it.
  std::vector<std::string> arguments = {kToolName, "-q"};
  if (!reductions_allowed) arguments.insert(arguments.end(), {"-np", "-nb", "-nc"});
  arguments.insert(arguments.end(), {"-i0", "-o" + std::to_string(static_cast<int>(level))});
  if (!path.empty() && path[0] == '-') arguments.push_back("--");
  arguments.push_back(path);
  return arguments;
}

std::string ToolCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) line += arguments[i] + ' ';
  // The tool is given a plain name (WorkName), which every interpreter
  // passes on as it is between double quotes; unquoted, sh would still read
  // a leading '~' as a home directory.
  return line + '"' + arguments.back() + '"';
}
