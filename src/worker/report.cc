#include "worker/report.h"

#include <iostream>
#include <limits>

#include "platform/platform.h"

double Ratio(std::uint64_t before, std::uint64_t after) {
  if (before == 0) return after == 0 ? 100.0 : std::numeric_limits<double>::infinity();
  const long double ratio =
      static_cast<long double>(after) / static_cast<long double>(before) * 100.0L;
  return static_cast<double>(ratio);
}

std::string ShownName(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

void WriteHeaderLine(std::ostream& out, unsigned int number, unsigned int total,
                     const std::string& name) {
  out << " (" << number << '/' << total << " file) " << ShownName(name) << std::endl;
}

void WriteResultLine(std::ostream& out, std::uint64_t before, std::uint64_t after) {
  out << before << " \x81\xA8 " << after << " byte (" << Ratio(before, after) << " %)\n"
      << std::endl;
}

void WriteFailureLine(std::ostream& out) { out << "Can't open file.\n" << std::endl; }

bool ReportsUndeliverable() { return !std::cout || platform::StdoutReaderGone(); }
