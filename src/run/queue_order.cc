/*
 * Costs every queued path from its file's header, then rebuilds the queue from a sorted copy, so
 * each path is opened once per ordering.
 */
#include "run/queue_order.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "image/image_size.h"
#include "platform/platform.h"
#include "worker/file_source.h"

double PredictedCost(const std::string& path) {
  const platform::OpenFile file(path);
  if (!file.ok()) return 0;
  ImageSize size;
  if (BmpImageSize(HeadOfFile(file, kBmpHeadSize), &size)) return size.PixelBytes();
  FileSource png(file);
  if (PngImageSize(png, &size)) return size.PixelBytes();
  return static_cast<double>(file.identity().size);
}

void OrderLargestFirst(JobQueue* queue) {
  std::vector<std::pair<double, std::string>> costed;
  costed.reserve(queue->size());
  for (std::string& path : *queue) {
    const double cost = PredictedCost(path);
    // Cost is taken before the move; the queue's entries stay emptied until it is refilled.
    costed.emplace_back(cost, std::move(path));
  }
  // Costs 5, 9, 5 become 9, 5, 5.
  std::stable_sort(costed.begin(), costed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  queue->clear();
  for (auto& [cost, path] : costed) queue->push_back(std::move(path));
}
