/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface: the constructor sets up one context,
 * Update feeds it bytes over any number of calls, and Finish writes the result into a Digest;
 * every failure is thrown as std::bad_alloc.
 */
#include <openssl/evp.h>

#include <new>

#include "platform/sha256.h"

struct Sha256::Impl {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->context = EVP_MD_CTX_new();
  // The context can only fail for want of memory.
  if (impl_->context == nullptr || EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) != 1) {
    // Freeing a null context does nothing, so this covers both failures.
    EVP_MD_CTX_free(impl_->context);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->context); }

void Sha256::Update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(impl_->context, data, size) != 1) throw std::bad_alloc();
}

Digest Sha256::Finish() {
  Digest digest;
  unsigned int length = 0;
  // A length other than the Digest's size is refused like a failed call.
  if (EVP_DigestFinal_ex(impl_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}
