/*
 * Gives every call an InterruptedWrite marked untestable, ignoring the path and writing nothing.
 */
#include "support/interrupted_write.h"

InterruptedWrite WriteWhileInterrupted(const std::string&) {
  InterruptedWrite result;
  result.untestable = "not on Windows: no signal interrupts a thread waiting to write";
  return result;
}
