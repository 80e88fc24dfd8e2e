/*
 * Writes and reads the one-line text a mark of life holds, and turns a free mark's text into a
 * MarkSeen. MarkRecordText builds the line, ParseMarkRecord checks its prefix, two decimal fields
 * and a machine text, and FreeMarkSeen parses it, asking its callback only about a whole record.
 */
#include "platform/mark_record.h"

#include <cstdlib>

namespace platform {

namespace {

const char kStart[] = "shrinkdir ";

// Reads the decimal number at text[*at] up to a space, moving *at past it.
bool Number(const std::string& text, std::size_t* at, std::string* digits) {
  const std::size_t space = text.find(' ', *at);
  // A field is 1 to 20 digits followed by a space; a missing space or an empty or longer field
  // fails.
  if (space == std::string::npos || space == *at || space - *at > 20) return false;
  *digits = text.substr(*at, space - *at);
  if (digits->find_first_not_of("0123456789") != std::string::npos) return false;
  *at = space + 1;
  return true;
}

}  // namespace

std::string MarkRecordText(const MarkRecord& record) {
  std::string machine = record.machine;
  for (char& c : machine) {
    // A line end inside the machine text would end the record early, and ParseMarkRecord would
    // then reject it.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return kStart + std::to_string(record.process) + " " +
         (record.started.empty() ? std::string("0") : record.started) + " " + machine + "\n";
}

bool ParseMarkRecord(const std::string& text, MarkRecord* record) {
  // sizeof counts kStart's terminating null, hence the minus one.
  const std::size_t start = sizeof kStart - 1;
  if (text.compare(0, start, kStart) != 0 || text.empty() || text.back() != '\n') return false;
  std::size_t at = start;
  std::string process;
  std::string started;
  if (!Number(text, &at, &process) || !Number(text, &at, &started)) return false;
  // Everything up to the final newline: "shrinkdir 42 0 box\n" gives process 42, started "0",
  // machine "box".
  const std::string machine = text.substr(at, text.size() - 1 - at);
  if (machine.empty() || machine.find('\n') != std::string::npos) return false;
  record->process = std::strtoul(process.c_str(), nullptr, 10);
  record->started = started;
  record->machine = machine;
  return true;
}

MarkSeen FreeMarkSeen(const std::string& text, std::int64_t modified,
                      bool (*ended_here)(const MarkRecord&)) {
  MarkSeen seen;
  MarkRecord record;
  seen.state = MarkSeen::State::kFree;
  seen.recorded = ParseMarkRecord(text, &record);
  // The && means ended_here is called only after the record parsed whole.
  seen.process_ended_here = seen.recorded && ended_here(record);
  seen.modification_time = modified;
  return seen;
}

}  // namespace platform
