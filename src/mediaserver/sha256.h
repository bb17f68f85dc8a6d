// SHA-256 and HMAC-SHA256, for the digest handshake. Kept here rather than
// taken from libcrypto so that the relay does not map a large library for
// two small functions (it counts against the relay's resident memory).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvelo::mediaserver {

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

}  // namespace orvelo::mediaserver
