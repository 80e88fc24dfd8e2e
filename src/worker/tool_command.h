// How the optimiser is called for one file.
#ifndef SHRINKDIR_WORKER_TOOL_COMMAND_H_
#define SHRINKDIR_WORKER_TOOL_COMMAND_H_

#include <string>
#include <vector>

// The optimiser's name, as the command interpreter looks it up.
constexpr char kToolName[] = "optipng";

// The optimiser's argument vector for one file. A path that begins with '-'
// follows "--" so that the tool cannot take it for an option. Unless
// reductions are allowed, the tool is told to keep the bit depth, the colour
// type and the palette (-nb -nc -np).
std::vector<std::string> ToolArguments(unsigned int level, const std::string& path);

// Lets the optimiser reduce bit depth, colour type and palette (--reduce):
// it does so losslessly, and every result's pixels are checked anyway.
// Before any worker starts; off until then.
void AllowReductions(bool allow);

// The command line handed to the command interpreter for those arguments,
// every argument as it is and the last between double quotes: the path must
// be a plain name (WorkName), which no interpreter gives any meaning there.
std::string ToolCommandLine(const std::vector<std::string>& arguments);

#endif  // SHRINKDIR_WORKER_TOOL_COMMAND_H_
