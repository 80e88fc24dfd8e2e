#include "run/cache_option.h"

#include <iostream>
#include <random>

#include "platform/platform.h"
#include "worker/cache.h"
#include "worker/report.h"

namespace {

// What `optipng -v` prints: its version and those of the libraries it
// compresses with, all of which decide what it writes. Run through the
// interpreter, as every file's tool is, so that it is the same program.
bool OptimiserVersion(const std::string& directory, std::string* version, std::string* error) {
  std::random_device random;
  // Started in the directory, as every file's tool is started in its own,
  // so that only a plain name reaches the interpreter.
  const std::string name = ".optipng-version-" + std::to_string(platform::ProcessNumber()) + "-" +
                           std::to_string(random());
  const std::string capture = platform::JoinPath(directory, name);
  const platform::CommandResult result = platform::RunCommand("optipng -v >" + name, directory);
  version->clear();
  std::string read_error;
  const bool read = platform::ReadFileContent(
      capture, [version](const char* data, std::size_t size) { version->append(data, size); },
      &read_error);
  std::string ignored;
  platform::RemoveFile(capture, &ignored);
  if (!result.started) {
    *error = "the optimiser could not be started: " + result.error;
  } else if (!result.Succeeded()) {
    *error = result.error.empty()
                 ? "optipng -v exited with status " + std::to_string(result.exit_code)
                 : result.error;
  } else if (!read) {
    *error = "cannot read what optipng -v printed: " + read_error;
  } else if (version->empty()) {
    *error = "optipng -v printed nothing";
  } else {
    return true;
  }
  return false;
}

}  // namespace

std::string DefaultCacheDirectory(std::string* error) {
  const std::string place = platform::UserCacheDirectory(error);
  return place.empty() ? place : platform::JoinPath(place, "shrinkdir");
}

std::unique_ptr<ResultCache> OpenCacheForRun(const CacheOption& option) {
  if (!option.enabled) return nullptr;
  std::string error;
  const std::string directory =
      option.directory.empty() ? DefaultCacheDirectory(&error) : option.directory;
  std::string warning;
  std::unique_ptr<ResultCache> cache;
  if (!directory.empty()) cache = ResultCache::Open(directory, &error, &warning);
  if (cache == nullptr) {
    std::cerr << "shrinkdir: cannot use the cache: " << ShownName(error) << "; running without it"
              << std::endl;
    return nullptr;
  }
  if (!warning.empty()) std::cerr << "shrinkdir: " << ShownName(warning) << std::endl;
  std::string version;
  if (!OptimiserVersion(directory, &version, &error)) {
    std::cerr << "shrinkdir: cannot learn the optimiser's version (" << ShownName(error)
              << "); running without the cache" << std::endl;
    return nullptr;
  }
  cache->SetOptimiserVersion(version);
  return cache;
}
