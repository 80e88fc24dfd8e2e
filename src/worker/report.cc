#include "worker/report.h"

#include <iostream>
#include <limits>
#include <streambuf>
#include <string>

#include "platform/platform.h"

double Ratio(std::uint64_t before, std::uint64_t after) {
  if (before == 0) return after == 0 ? 100.0 : std::numeric_limits<double>::infinity();
  const long double ratio =
      static_cast<long double>(after) / static_cast<long double>(before) * 100.0L;
  return static_cast<double>(ratio);
}

std::string ShownName(const std::string& text) {
  std::string shown = platform::ShownText(text);
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

void WriteNoticeLine(const std::string& text) {
  std::cerr << ("shrinkdir: " + text + "\n") << std::flush;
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

namespace {

// Names a standard output that failed, once, on standard error.
platform::OutputState Named(platform::OutputState state) {
  static bool named = false;  // guarded like standard output (JobLock)
  if (state == platform::OutputState::kFailed && !named) {
    named = true;
    std::cerr << "shrinkdir: cannot write standard output: " << platform::StandardOutputError()
              << std::endl;
  }
  return state;
}

// Hands what std::cout collects to the platform layer at every flush, so
// that each std::endl writes its line at once, as before, and every write's
// result is known.
class PlatformOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<std::size_t>(size));
    return size;
  }
  int sync() override {
    // Taken out first: naming a failure flushes std::cout again (std::cerr
    // is tied to it).
    std::string text;
    text.swap(pending_);
    const platform::OutputState state =
        Named(platform::WriteStandardOutput(text.data(), text.size()));
    return state == platform::OutputState::kOpen ? 0 : -1;
  }

 private:
  std::string pending_;
};

}  // namespace

void SendStandardOutputThroughPlatform() {
  // Never destroyed: std::cout is flushed once more when the process ends.
  static PlatformOutput* const output = new PlatformOutput;
  std::cout.rdbuf(output);
}

bool ReportsUndeliverable() {
  return !std::cout || Named(platform::CheckStandardOutput()) != platform::OutputState::kOpen;
}
