#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <new>

#include "platform/sha256.h"

namespace {

// The provider, opened once for the process and shared by every hash:
// opening one is slow, and a provider serves any number of threads.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
      return BCRYPT_ALG_HANDLE{};
    return opened;
  }();
  if (provider == nullptr) throw std::bad_alloc();
  return provider;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  // With no object buffer given, CNG allocates the hash's state itself.
  if (BCryptCreateHash(Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw std::bad_alloc();
}

Sha256::~Sha256() {
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
}

void Sha256::Update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes at most 4 GiB at a time.
  while (size > 0) {
    const ULONG now = static_cast<ULONG>(size < 0x40000000u ? size : 0x40000000u);
    if (BCryptHashData(impl_->hash, bytes, now, 0) < 0) throw std::bad_alloc();
    bytes += now;
    size -= now;
  }
}

Digest Sha256::Finish() {
  Digest digest;
  if (BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) {
    throw std::bad_alloc();
  }
  return digest;
}
