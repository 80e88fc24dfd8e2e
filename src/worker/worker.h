// The compression worker: the function every worker thread runs.
#ifndef SHRINKDIR_WORKER_WORKER_H_
#define SHRINKDIR_WORKER_WORKER_H_

#include "shared/shared.h"

// Takes paths from the front of *queue until it is empty (or the user has
// interrupted the run, or reports can no longer be delivered), runs the
// optimiser at `level` on each and prints one numbered report per path on
// standard output. Several workers may run it at once over one queue;
// JobTotal must be set before the first starts.
void CompressWorker(JobQueue* queue, unsigned int level);

#endif  // SHRINKDIR_WORKER_WORKER_H_
