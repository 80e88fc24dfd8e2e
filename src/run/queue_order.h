// The order in which the files of a run are handed out (--largest-first).
#ifndef SHRINKDIR_RUN_QUEUE_ORDER_H_
#define SHRINKDIR_RUN_QUEUE_ORDER_H_

#include <string>

#include "shared/shared.h"

// How much work the optimiser will have with the file at path, predicted
// from what its header says: its pixels' bytes as stored (width times height
// times bits per pixel, from a PNG's IHDR or a BMP's header), else, for a
// file whose header cannot be read, its size in bytes; 0 for what cannot be
// opened as a file. Reads only the file's first bytes.
double PredictedCost(const std::string& path);

// Orders queue by predicted cost, the most first, so that the longest job
// is never the last to start; files of equal cost keep their order.
void OrderLargestFirst(JobQueue* queue);

#endif  // SHRINKDIR_RUN_QUEUE_ORDER_H_
