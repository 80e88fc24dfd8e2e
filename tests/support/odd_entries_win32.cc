#include "support/odd_entries.h"

#include <windows.h>

std::string MakeEntry(const std::string& kind, const std::string& path, const std::string&) {
  if (kind == "directory") {
    return CreateDirectoryA(path.c_str(), nullptr) ? "" : "CreateDirectory failed";
  }
  return "no " + kind + " can be made in a directory here";
}

SmallDisk::SmallDisk(const std::string& directory, unsigned long) : directory_(directory) {
  why_not_ = "no small file system can be mounted from a test on Windows";
}

SmallDisk::~SmallDisk() = default;

std::string RunShortOfDescriptors(const std::function<bool()>&, bool*) {
  return "a process has no small limit of open handles to reach on Windows";
}

// Never mounted here, so there is nothing to fill.
void SmallDisk::Fill(const std::string&) const {}
