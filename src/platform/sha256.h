// SHA-256 (FIPS 180-4), from the platform's own cryptography: OpenSSL's
// libcrypto on POSIX, CNG (BCrypt) on Windows.
#ifndef SHRINKDIR_PLATFORM_SHA256_H_
#define SHRINKDIR_PLATFORM_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using Digest = std::array<std::uint8_t, 32>;

// Feed the bytes in any number of Update calls, then call Finish once. One
// thread at a time. Running out of memory throws std::bad_alloc.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest of everything given to Update. The object is spent afterwards.
  Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of one string.
Digest Sha256Of(const std::string& data);

// The digest as 64 lower-case hexadecimal digits.
std::string HexDigest(const Digest& digest);

#endif  // SHRINKDIR_PLATFORM_SHA256_H_
