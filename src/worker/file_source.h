// An open file's bytes, read in pieces of bounded size, for the checks and
// the hashes that look at a whole file without holding it.
#ifndef SHRINKDIR_WORKER_FILE_SOURCE_H_
#define SHRINKDIR_WORKER_FILE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_check.h"
#include "platform/platform.h"
#include "platform/sha256.h"

// Reads file from its start to its end, in order. Each byte read is also
// given to hash, when there is one. The file and the hash must outlive it.
// One thread.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const platform::OpenFile& file, Sha256* hash = nullptr);
  bool Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) override;
  // The bytes read so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  const platform::OpenFile& file_;
  Sha256* hash_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // what is left in buffer_ runs from start_ to end_
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;  // of the file, where buffer_ ends
  std::uint64_t consumed_ = 0;
};

// The SHA-256 of all of file, read in pieces. False, with the reason in
// *error, when it cannot be read.
bool DigestOfFile(const platform::OpenFile& file, Digest* digest, std::string* error);

// The first size bytes of file (fewer when it is shorter, none when it
// cannot be read).
std::string HeadOfFile(const platform::OpenFile& file, std::size_t size);

#endif  // SHRINKDIR_WORKER_FILE_SOURCE_H_
