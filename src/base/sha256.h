// SHA-256 and HMAC-SHA256: the relay's digest handshake and the engine's record of the
// installed media server. Kept here rather than taken from libcrypto so that the relay
// does not map a large library for two small functions (it counts against its resident
// memory), and so that the Windows programs need no crypto library at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvelo {

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t len);
  void final(uint8_t out[32]);

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// HMAC-SHA256 of a || b (b may be empty).
void hmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* a, size_t aLen, const uint8_t* b,
                size_t bLen, uint8_t out[32]);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const unsigned char> data);

}  // namespace orvelo
