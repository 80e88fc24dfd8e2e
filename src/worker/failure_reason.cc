#include "worker/failure_reason.h"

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
