// The result cache (--cache): content hashes of the files that optipng, by
// one version of it and at one level, has produced or left unchanged. Such a
// file is a fixed point of the tool at that level and every lower one, so it
// need not be handed to the tool again.
//
// The cache is one append-only text file in a directory of its own,
// "optimised.v1": a header line, then one line per record, each ending in a
// checksum of itself. Runs on one machine or on several that share the
// directory may use it at once: a record is appended in one write, and a
// record that was damaged or interleaved fails its checksum and is dropped.
// When the file holds more than kCacheMaxRecords records, a run that opens
// it keeps only the newest kCacheKeptRecords (oldest recorded go first),
// written aside and renamed into place in one step.
#ifndef SHRINKDIR_WORKER_CACHE_H_
#define SHRINKDIR_WORKER_CACHE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"

constexpr std::size_t kCacheMaxRecords = 100000;  // about 11 MB
constexpr std::size_t kCacheKeptRecords = 50000;
// How long a record is held back before it is written (see Record).
constexpr unsigned kCacheSettleMs = 1000;

// The cache file's name in the cache directory.
constexpr const char* kCacheFileName = "optimised.v1";

class ResultCache {
 public:
  // Opens the cache in directory, making the directory and the file when
  // they are missing. Returns nullptr, with the reason in *error, when the
  // cache cannot be used: the directory cannot be made, the file cannot be
  // read or written, or it is not a cache of this program (then it is left
  // as it is). Damaged records are dropped, the file is rewritten without
  // them, and *warning says so; otherwise *warning is empty.
  static std::unique_ptr<ResultCache> Open(const std::string& directory, std::string* error,
                                           std::string* warning);

  // Sets the optimiser whose results this run looks up and records: its
  // version text, as `optipng -v` prints it. Before any worker starts.
  void SetOptimiserVersion(const std::string& version_text);

  // True when content with this digest was produced or left unchanged by
  // this run's optimiser at level or a higher one. Any thread.
  bool Known(const Digest& digest, unsigned int level) const;

  // Records that this run's optimiser, at level, produced or left content
  // with this digest. Any thread. The record is held back until
  // kCacheSettleMs after it was asked for, and written only if no stop has
  // come by then: a tool that Ctrl-C reached can end as if it had finished
  // before the program has seen the stop (on Windows both get the key at
  // once), and a stop teaches the cache nothing. Returns why a record could
  // not be written, for the first failure only (later ones are silent, since
  // the run goes on without recording); "" otherwise.
  std::string Record(const Digest& digest, unsigned int level);
  // Writes the records still held back, once the youngest has waited
  // kCacheSettleMs, unless a stop has come. After the workers have ended.
  // Returns as Record does.
  std::string Settle();

  // The cache file's path, for messages.
  const std::string& path() const { return path_; }

 private:
  explicit ResultCache(std::string path) : path_(std::move(path)) {}
  // Reads the records in text (the whole file) into known_. Returns false
  // when the header is not this program's. Sets *kept to what the file must
  // be rewritten to (without damaged or the oldest records), or to "" when
  // it can stay as it is.
  bool Load(const std::string& text, std::size_t* damaged, std::string* kept);

  const std::string path_;
  std::string version_;  // the version key of this run's optimiser
  mutable platform::Lock lock_;
  // Digest and version key, to the highest level recorded. Guarded by lock_.
  std::unordered_map<std::string, unsigned int> known_;
  bool record_failed_ = false;  // guarded by lock_
  // Records asked for and held back, oldest first. Guarded by lock_.
  struct Pending {
    std::string key_hex;
    unsigned int level = 0;
    std::chrono::steady_clock::time_point asked;
  };
  std::vector<Pending> pending_ GUARDED_BY(lock_);
  bool stopped_ GUARDED_BY(lock_) = false;  // a stop has come: nothing more is written

  // Takes from pending_ what was asked for at or before until, or all of it;
  // everything, and for good, once a stop has come. The caller holds lock_.
  std::vector<Pending> TakeSettled(std::chrono::steady_clock::time_point until) REQUIRES(lock_);
  // Appends records to the file.
  std::string Write(const std::vector<Pending>& records);
};

// The cache this run uses, or nullptr without --cache. Set before the
// workers start and left alone until they have ended.
extern ResultCache* ActiveCache;

// The digest under which the cache records that the PNG with digest png was
// made from the BMP with digest bmp: the SHA-256 of a fixed tag and the two
// digests, so that it can stand for no file's content.
Digest ConversionDigest(const Digest& bmp, const Digest& png);

// True when path names a BMP (by its extension, as the listing found it):
// the tool writes a new PNG beside it instead of rewriting it, so a known
// BMP still goes to the tool.
bool IsBitmapPath(const std::string& path);

#endif  // SHRINKDIR_WORKER_CACHE_H_
