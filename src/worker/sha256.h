// SHA-256 (FIPS 180-2) over a stream of bytes, for the result cache.
#ifndef SHRINKDIR_WORKER_SHA256_H_
#define SHRINKDIR_WORKER_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Digest = std::array<std::uint8_t, 32>;

// Feed the bytes in any number of Update calls, then call Finish once.
class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t size);
  // The digest of everything given to Update. The object is spent afterwards.
  Digest Finish();

 private:
  void Block(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes given so far
};

// The digest of one string.
Digest Sha256Of(const std::string& data);

// The digest as 64 lower-case hexadecimal digits.
std::string HexDigest(const Digest& digest);

#endif  // SHRINKDIR_WORKER_SHA256_H_
