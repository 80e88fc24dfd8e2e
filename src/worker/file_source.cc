#include "worker/file_source.h"

#include <algorithm>
#include <cstring>

namespace {

// Large enough that reading costs no more than the reads it makes.
constexpr std::size_t kPieceSize = std::size_t{1} << 17;

}  // namespace

FileSource::FileSource(const platform::OpenFile& file, Sha256* hash) : file_(file), hash_(hash) {}

bool FileSource::Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) {
  *got = 0;
  if (size == 0) return true;
  if (start_ == end_) {
    // A large read goes straight to the caller; a small one fills a piece.
    if (size >= kPieceSize) {
      if (!file_.ReadAt(offset_, buffer, size, got, error)) return false;
      offset_ += *got;
      consumed_ += *got;
      if (hash_ != nullptr) hash_->Update(buffer, *got);
      return true;
    }
    buffer_.resize(kPieceSize);
    std::size_t filled = 0;
    if (!file_.ReadAt(offset_, buffer_.data(), buffer_.size(), &filled, error)) return false;
    offset_ += filled;
    start_ = 0;
    end_ = filled;
    if (filled == 0) return true;
  }
  *got = std::min(size, end_ - start_);
  std::memcpy(buffer, buffer_.data() + start_, *got);
  if (hash_ != nullptr) hash_->Update(buffer_.data() + start_, *got);
  start_ += *got;
  consumed_ += *got;
  return true;
}

bool DigestOfFile(const platform::OpenFile& file, Digest* digest, std::string* error) {
  Sha256 hash;
  FileSource source(file, &hash);
  // A whole piece at a time, read straight into it.
  std::vector<std::uint8_t> piece(kPieceSize);
  for (std::size_t got = 1; got != 0;) {
    if (!source.Read(piece.data(), piece.size(), &got, error)) return false;
  }
  *digest = hash.Finish();
  return true;
}

std::string HeadOfFile(const platform::OpenFile& file, std::size_t size) {
  std::string head(size, '\0');
  std::size_t have = 0;
  std::string ignored;
  while (have < size) {
    std::size_t got = 0;
    if (!file.ReadAt(have, &head[have], size - have, &got, &ignored) || got == 0) break;
    have += got;
  }
  head.resize(have);
  return head;
}
