/*
 * Hashes a whole string in one Sha256 pass and spells digests as hexadecimal text.
 */
#include "platform/sha256.h"

Digest Sha256Of(const std::string& data) {
  Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.Finish();
}

std::string HexDigest(const Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    // High nibble first: byte 0xa5 gives "a5".
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}
