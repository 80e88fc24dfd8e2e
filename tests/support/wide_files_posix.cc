/*
 * Carries out the Unicode-file helpers on POSIX, where a UTF-8 name is just bytes: the name is
 * appended to directory for the ordinary file helpers, and the Windows-only access, attribute and
 * held-open calls do nothing.
 */
#include "support/files.h"
#include "support/wide_files.h"

unsigned AnsiCodePage() { return 0; }

void WriteUnicodeFile(const std::string& directory, const std::string& utf8_name,
                      const std::string& data) {
  WriteFile(directory + utf8_name, data);
}

void MakeUnicodeDirectory(const std::string& directory, const std::string& utf8_name) {
  MakeDirectory(directory + utf8_name);
}

std::string ReadUnicodeFile(const std::string& directory, const std::string& utf8_name) {
  return ReadFile(directory + utf8_name);
}

std::string AccessList(const std::string&) { return ""; }

void SetAccessList(const std::string&, const std::string&) {}

unsigned long FileAttributeBits(const std::string&) { return 0; }

void SetFileAttributeBits(const std::string&, unsigned long) {}

HeldOpen::HeldOpen(const std::string&) {}
HeldOpen::~HeldOpen() = default;
