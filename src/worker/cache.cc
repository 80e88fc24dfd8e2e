#include "worker/cache.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

ResultCache* ActiveCache = nullptr;

namespace {

const std::string kHeader = "shrinkdir result cache 1\n";

// A record's line without its line end, at its shortest: digest, version,
// a one-digit level and the checksum, with a space between each.
constexpr std::size_t kShortestRecord = 64 + 1 + 16 + 1 + 1 + 1 + 16;

// The checksum that ends a record: the first 8 bytes of the SHA-256 of the
// rest of its line.
std::string Checksum(const std::string& body) { return HexDigest(Sha256Of(body)).substr(0, 16); }

std::string RecordLine(const std::string& key_hex, const std::string& version, unsigned int level) {
  const std::string body = key_hex + ' ' + version + ' ' + std::to_string(level);
  return body + ' ' + Checksum(body) + '\n';
}

bool IsLowerHex(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits one record line (without its line end) into digest, version and
// level; false when it is malformed or fails its checksum.
bool ParseRecord(const std::string& line, std::string* digest, std::string* version,
                 unsigned int* level) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t space; (space = line.find(' ', start)) != std::string::npos; start = space + 1) {
    fields.push_back(line.substr(start, space - start));
  }
  fields.push_back(line.substr(start));
  if (fields.size() != 4 || !IsLowerHex(fields[0], 64) || !IsLowerHex(fields[1], 16) ||
      fields[2].empty() || fields[2].size() > 10 ||
      fields[2].find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = std::stoull(fields[2]);
  if (value > 0xFFFFFFFFull) return false;
  if (fields[3] != Checksum(line.substr(0, line.size() - fields[3].size() - 1))) return false;
  *digest = fields[0];
  *version = fields[1];
  *level = static_cast<unsigned int>(value);
  return true;
}

// A name beside the cache file for a new version of it, not taken by any
// other run here or on another machine that shares the directory.
std::string AsideName(const std::string& directory) {
  std::random_device random;
  return platform::JoinPath(directory, std::string(".") + kCacheFileName + ".new-" +
                                           std::to_string(platform::ProcessNumber()) + "-" +
                                           std::to_string(random()));
}

// Puts text in place as the cache file in one step: written aside, flushed,
// then renamed over it. With only_if_missing, a file another run made
// meanwhile is kept instead.
bool ReplaceCacheFile(const std::string& directory, const std::string& path,
                      const std::string& text, bool only_if_missing, std::string* error) {
  const std::string aside = AsideName(directory);
  if (!platform::WriteNewFile(aside, text, error)) {
    *error = "cannot write " + aside + ": " + *error;
    std::string ignored;
    platform::RemoveFile(aside, &ignored);
    return false;
  }
  bool placed = false;
  if (only_if_missing) {
    bool taken = false;
    std::string link_error;
    // Of two runs that make the cache at once, the second keeps the first
    // one's. Where the file system can rename only by replacing (FAT), the
    // rename below may replace it; at worst records are lost.
    placed = platform::RenameNotReplacing(aside, path, &link_error, &taken) || taken;
  }
  if (!placed && !platform::RenameReplacing(aside, path, error)) {
    *error = "cannot rename " + aside + " to " + path + ": " + *error;
    std::string ignored;
    platform::RemoveFile(aside, &ignored);
    return false;
  }
  std::string ignored;
  if (only_if_missing) platform::RemoveFile(aside, &ignored);
  return true;
}

}  // namespace

std::unique_ptr<ResultCache> ResultCache::Open(const std::string& directory, std::string* error,
                                               std::string* warning) {
  warning->clear();
  std::string reason;
  if (!platform::MakeDirectories(directory, &reason)) {
    *error = "cannot make the directory " + directory + ": " + reason;
    return nullptr;
  }
  std::unique_ptr<ResultCache> cache(
      new ResultCache(platform::JoinPath(directory, kCacheFileName)));
  const std::string& path = cache->path_;

  std::string text;
  const auto append = [&text](const char* data, std::size_t size) { text.append(data, size); };
  bool missing = false;
  if (!platform::ReadFileContent(path, append, &reason, &missing)) {
    if (!missing) {
      *error = "cannot read " + path + ": " + reason;
      return nullptr;
    }
    if (!ReplaceCacheFile(directory, path, kHeader, true, &reason)) {
      *error = reason;
      return nullptr;
    }
    text.clear();
    if (!platform::ReadFileContent(path, append, &reason)) {
      *error = "cannot read " + path + ": " + reason;
      return nullptr;
    }
  }
  // Only a cache that can take new records is used at all.
  if (!platform::AppendToFile(path, "", &reason)) {
    *error = "cannot write " + path + ": " + reason;
    return nullptr;
  }

  std::size_t damaged = 0;
  std::string kept;
  if (!cache->Load(text, &damaged, &kept)) {
    *error = path + " is not a cache of this program; it is left as it is";
    return nullptr;
  }
  if (!kept.empty()) {
    if (damaged > 0) {
      *warning = "ignoring " + std::to_string(damaged) + " damaged record" +
                 (damaged == 1 ? "" : "s") + " in the cache " + path;
    }
    // Records that other runs append between the read above and the rename
    // are lost: the tool then merely runs again on their files.
    if (!ReplaceCacheFile(directory, path, kept, false, &reason) && !warning->empty()) {
      *warning += " (" + reason + ")";
    }
  }
  return cache;
}

bool ResultCache::Load(const std::string& text, std::size_t* damaged, std::string* kept) {
  *damaged = 0;
  kept->clear();
  // An empty file holds nothing yet; it is written again with its header.
  if (text.empty()) {
    *kept = kHeader;
    return true;
  }
  if (text.compare(0, kHeader.size(), kHeader) != 0) return false;

  struct Good {
    std::string key;  // digest and version
    unsigned int level;
    std::size_t start, length;  // of its line in text
  };
  std::vector<Good> records;
  std::size_t start = kHeader.size();
  // What follows the last line end is a record another run is appending
  // right now: neither damage nor a record yet.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string digest, version;
    unsigned int level = 0;
    const std::string line = text.substr(start, end - start);
    if (ParseRecord(line, &digest, &version, &level)) {
      records.push_back({digest + version, level, start, end - start + 1});
      continue;
    }
    ++*damaged;
    // A record appended after one that was cut short (a run killed as it
    // wrote, a full disk) shares its line: the longest tail of the line that
    // is a whole record is that record, and is kept.
    for (std::size_t tail = 1; tail + kShortestRecord <= line.size(); ++tail) {
      if (ParseRecord(line.substr(tail), &digest, &version, &level)) {
        records.push_back({digest + version, level, start + tail, end - start - tail + 1});
        break;
      }
    }
  }
  const std::size_t first =
      records.size() > kCacheMaxRecords ? records.size() - kCacheKeptRecords : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    unsigned int& known = known_.emplace(records[i].key, records[i].level).first->second;
    if (records[i].level > known) known = records[i].level;
  }
  if (*damaged > 0 || first > 0) {
    *kept = kHeader;
    for (std::size_t i = first; i < records.size(); ++i) {
      kept->append(text, records[i].start, records[i].length);
    }
  }
  return true;
}

void ResultCache::SetOptimiserVersion(const std::string& version_text) {
  version_ = HexDigest(Sha256Of(version_text)).substr(0, 16);
}

bool ResultCache::Known(const Digest& digest, unsigned int level) const {
  platform::LockGuard guard(lock_);
  const std::string key_hex = HexDigest(digest);
  const auto found = known_.find(key_hex + version_);
  if (found != known_.end() && found->second >= level) return true;
  // This run's own records, held back or not.
  return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& record) {
    return record.key_hex == key_hex && record.level >= level;
  });
}

std::vector<ResultCache::Pending> ResultCache::TakeSettled(
    std::chrono::steady_clock::time_point until) {
  std::vector<Pending> settled;
  if (platform::StopRequested()) stopped_ = true;
  if (stopped_ || record_failed_) {
    pending_.clear();
    return settled;
  }
  std::size_t count = 0;
  while (count < pending_.size() && pending_[count].asked <= until) ++count;
  settled.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  return settled;
}

std::string ResultCache::Record(const Digest& digest, unsigned int level) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Pending> settled;
  {
    platform::LockGuard guard(lock_);
    pending_.push_back({HexDigest(digest), level, now});
    settled = TakeSettled(now - std::chrono::milliseconds(kCacheSettleMs));
  }
  return Write(settled);
}

std::string ResultCache::Settle() {
  std::chrono::steady_clock::time_point youngest;
  {
    platform::LockGuard guard(lock_);
    // After a stop, nothing held back is written, and nothing waited for.
    TakeSettled(std::chrono::steady_clock::time_point::min());
    if (pending_.empty()) return "";
    youngest = pending_.back().asked;
  }
  const auto due = youngest + std::chrono::milliseconds(kCacheSettleMs);
  const auto now = std::chrono::steady_clock::now();
  if (due > now) {
    platform::SleepMilliseconds(static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
  }
  std::vector<Pending> settled;
  {
    platform::LockGuard guard(lock_);
    settled = TakeSettled(std::chrono::steady_clock::time_point::max());
  }
  return Write(settled);
}

std::string ResultCache::Write(const std::vector<Pending>& records) {
  for (const Pending& record : records) {
    {
      platform::LockGuard guard(lock_);
      if (record_failed_) return "";
      const auto found = known_.find(record.key_hex + version_);
      if (found != known_.end() && found->second >= record.level) continue;
    }
    std::string error;
    const bool written =
        platform::AppendToFile(path_, RecordLine(record.key_hex, version_, record.level), &error);
    platform::LockGuard guard(lock_);
    if (written) {
      unsigned int& known = known_.emplace(record.key_hex + version_, record.level).first->second;
      if (record.level > known) known = record.level;
      continue;
    }
    if (record_failed_) return "";
    record_failed_ = true;
    return "cannot add to the cache " + path_ + ": " + error +
           "; no more records are written in this run";
  }
  return "";
}

bool IsBitmapPath(const std::string& path) {
  return platform::AsciiLowerCase(path.substr(platform::WithoutExtension(path).size())) == ".bmp";
}

Digest ConversionDigest(const Digest& bmp, const Digest& png) {
  static const char kTag[] = "shrinkdir: PNG made from BMP";
  Sha256 hash;
  hash.Update(kTag, sizeof kTag);
  hash.Update(bmp.data(), bmp.size());
  hash.Update(png.data(), png.size());
  return hash.Finish();
}
