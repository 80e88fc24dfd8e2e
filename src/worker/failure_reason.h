// Why a file failed, in words a user can act on.
//
// The optimiser runs with -q, so when it fails it says nothing itself. What
// can be told from how it ended and from the file's content is told here,
// and, asked once more, what the optimiser itself says.
// The steps around the tool (measuring, restoring, putting the result in
// place) name their own reasons where they happen, beside these.
#ifndef SHRINKDIR_WORKER_FAILURE_REASON_H_
#define SHRINKDIR_WORKER_FAILURE_REASON_H_

#include <string>

#include "platform/platform.h"

// Why the optimiser's run on a file failed, from how it ended (result, which
// did not succeed) and the file's first bytes, read before it ran (head).
// In this order: it could not be started; its end is unknown; it could not
// be found; a signal killed it (by name); the file is no PNG or BMP by its
// content; else its exit status, which nothing here can explain.
std::string ToolFailureReason(const platform::CommandResult& result, const std::string& head);

// The text of the first "Error: " line in what the optimiser printed
// (output), without that word and its line end, after the text of the
// first "Warning: " line before it and "; " when there is one; "" when
// there is no error line.
std::string FirstToolError(const std::string& output);

// For a run that failed with an exit status of the tool's own (not one of a
// signal, nor the interpreter's "not found"): what the optimiser says of the
// file. -q keeps it silent, so this runs it once more on the working copy
// work_name in the job's place (directory), without -q and with -simulate,
// which writes nothing, its output caught in a file there beside the copy.
// Returns ": " and the first error line as FirstToolError gives it, or ""
// when it said none (or could not be run again). The place must be given up
// after the job, as after any failed one.
std::string ToolSaysWhy(const platform::CommandResult& result, const std::string& directory,
                        const std::string& work_name);

// Whether head, a file's first bytes, begins as a PNG or a BMP file does.
bool LooksLikePngOrBmp(const std::string& head);

#endif  // SHRINKDIR_WORKER_FAILURE_REASON_H_
