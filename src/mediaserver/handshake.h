// The RTMP handshake, server side: the plain form, and the digest form
// (HMAC-SHA256) for clients whose C1 carries a digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvelo::mediaserver {

constexpr size_t kHandshakeSize = 1536;

struct HandshakeReply {
  std::string bytes;   // S0 + S1 + S2
  bool digest = false; // the client sent a digest C1 and got a digest answer
};

// Answers C0 + C1 (1 + 1536 bytes).
Result<HandshakeReply> answerHandshake(const uint8_t* c0c1, size_t len);

// Where the digest of a 1536-byte handshake packet sits in the given scheme
// (0: offset base 8, 1: offset base 772), and whether it verifies with `key`.
size_t digestOffset(const uint8_t* packet, int scheme);
bool digestValid(const uint8_t* packet, int scheme, const uint8_t* key, size_t keyLen);

// Keys of the digest handshake: the player's (30 bytes used for C1) and the
// server's (36 bytes for S1, all 68 for S2).
extern const uint8_t kFlashPlayerKey[62];
extern const uint8_t kMediaServerKey[68];

}  // namespace orvelo::mediaserver
