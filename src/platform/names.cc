// The text rules every platform shares: wildcard matching for the directory
// search and the report name of a path.
#include <algorithm>

#include "platform/platform.h"

namespace platform {
namespace {

// The longest report name, as the longest file name component.
constexpr std::size_t kMaxNameCharacters = 255;

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string AsciiLowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = FoldCase(c);
  return lower;
}

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  // Greedy matching with one backtrack point: on a mismatch, let the most
  // recent '*' swallow one more character. Linear in practice, and never
  // worse than quadratic, whatever the input.
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t star = std::string::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// Where the last component of path starts, and where its extension starts
// (npos: none).
void FindLastComponent(const std::string& path, std::size_t* start, std::size_t* dot) {
  *start = 0;
  *dot = std::string::npos;
  // Character by character: in a double-byte encoding the second byte of a
  // character may have the value of '\\' and is still no separator.
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = CharacterLength(path.data() + i, path.size() - i);
    if (length == 1) {
      const char c = path[i];
      if (c == '/' || c == '\\' || (c == ':' && i == 1)) {
        *start = i + 1;
        *dot = std::string::npos;
      } else if (c == '.') {
        *dot = i;
      }
    }
    i += length;
  }
}

}  // namespace

std::string FileNamePart(const std::string& path) {
  std::size_t start = 0;
  std::size_t dot = std::string::npos;
  FindLastComponent(path, &start, &dot);
  const std::size_t end = dot == std::string::npos ? path.size() : dot;
  // Whole characters: a Windows name of 255 characters has up to four times
  // as many bytes in UTF-8, and is shown whole, as it always was.
  std::size_t cut = start;
  for (std::size_t characters = 0; cut < end && characters < kMaxNameCharacters; ++characters) {
    cut += std::min(CharacterLength(path.data() + cut, end - cut), end - cut);
  }
  return path.substr(start, cut - start);
}

std::string WithoutExtension(const std::string& path) {
  std::size_t start = 0;
  std::size_t dot = std::string::npos;
  FindLastComponent(path, &start, &dot);
  return path.substr(0, dot);
}

}  // namespace platform
