#include "worker/safety_net.h"

#include <atomic>

namespace {

// Each net of this process gets a number of its own.
std::atomic<unsigned long> next_net{0};

// Names left by an earlier run that had this process number are skipped;
// this many in a row mean something else is wrong.
constexpr int kNameAttempts = 100;

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
// An IEND chunk: length 0, type, CRC.
const char kIendChunk[] = "\0\0\0\0IEND\xAE\x42\x60\x82";

bool IsCompletePng(const platform::FileMeasure& measure) {
  return measure.head == std::string(kPngSignature, 8) &&
         measure.tail == std::string(kIendChunk, 12);
}

}  // namespace

SafetyNet::SafetyNet(const std::string& path) : path_(path) {
  const std::string directory = platform::DirectoryPart(path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = directory + ".shrinkdir-" +
                                  std::to_string(platform::ProcessNumber()) + "-" +
                                  std::to_string(next_net++) + ".keep";
    bool taken = false;
    reason_.clear();
    if (platform::LinkFile(path, candidate, &reason_, &taken)) {
      link_ = candidate;
      held_ = true;
      return;
    }
    if (!taken) return;
  }
}

SafetyNet::~SafetyNet() {
  std::string ignored;
  if (held_) Release(&ignored);
}

bool SafetyNet::Restore(std::string* error) {
  if (!platform::RenameReplacing(link_, path_, error)) return false;
  held_ = false;
  // Where the tool wrote the file in place, both names are one file and the
  // rename leaves both: the second name must still go.
  std::string gone;
  platform::RemoveFile(link_, &gone);
  return true;
}

bool SafetyNet::Release(std::string* error) {
  if (!platform::RemoveFile(link_, error)) return false;
  held_ = false;
  return true;
}

std::string Damage(const platform::FileMeasure& before, const platform::FileMeasure& after) {
  if (!after.ok) return "the optimiser left no readable file (" + after.error + ")";
  if (after.size == 0 && before.size != 0) return "the optimiser left it empty";
  if (IsCompletePng(before) && after.tail != std::string(kIendChunk, 12)) {
    return "the optimiser left it without a complete IEND chunk";
  }
  return "";
}
