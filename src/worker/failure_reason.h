// Why a file failed, in words a user can act on.
//
// The optimiser runs with -q, so when it fails it says nothing itself. What
// can be told from how it ended and from the file's content is told here.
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

// Whether head, a file's first bytes, begins as a PNG or a BMP file does.
bool LooksLikePngOrBmp(const std::string& head);

#endif  // SHRINKDIR_WORKER_FAILURE_REASON_H_
