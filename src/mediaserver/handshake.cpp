/*
 * Answers a client's C0 and C1 with S0, S1 and S2 in one buffer. answerHandshake() looks for a
 * valid digest in C1 under scheme 0, then 1; the scheme that matches also places the digest of S1,
 * and the client's digest yields the key that signs S2. Without a match it sends the plain form.
 * The digest helpers take no packet length and rely on a full 1536 bytes.
 */
#include "mediaserver/handshake.h"

#include "base/sha256.h"

#include "platform/random.h"

#include <cstring>
#include <ctime>

namespace orvelo::mediaserver {

// Both keys end in these 32 bytes, after 30 or 36 characters of text: hence their sizes, 62 and
// 68.
#define KEY_TAIL                                                                               \
  0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, \
      0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE

const uint8_t kFlashPlayerKey[62] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F',
                                     'l', 'a', 's', 'h', ' ', 'P', 'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1',
                                     KEY_TAIL};
const uint8_t kMediaServerKey[68] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b',
                                     'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'M', 'e', 'd', 'i',
                                     'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1',
                                     KEY_TAIL};
#undef KEY_TAIL

namespace {

constexpr size_t kDigestLen = 32;

void hmac(const uint8_t* key, size_t keyLen, const uint8_t* a, size_t aLen, const uint8_t* b,
          size_t bLen, uint8_t out[kDigestLen]) {
  hmacSha256(key, keyLen, a, aLen, b, bLen, out);
}

// The digest of a packet: HMAC of the packet without its 32 digest bytes.
void packetDigest(const uint8_t* packet, size_t at, const uint8_t* key, size_t keyLen,
                  uint8_t out[kDigestLen]) {
  hmac(key, keyLen, packet, at, packet + at + kDigestLen, kHandshakeSize - at - kDigestLen, out);
}

}  // namespace

size_t digestOffset(const uint8_t* packet, int scheme) {
  size_t base = scheme == 0 ? 8 : 772;
  size_t sum = size_t(packet[base]) + packet[base + 1] + packet[base + 2] + packet[base + 3];
  // Bytes 1, 2, 3, 4 at base 8 sum to 10 and give offset 22. The largest offset, 727 + 772 + 4 =
  // 1503, leaves room for the 32 digest bytes within the packet.
  return sum % 728 + base + 4;
}

bool digestValid(const uint8_t* packet, int scheme, const uint8_t* key, size_t keyLen) {
  size_t at = digestOffset(packet, scheme);
  uint8_t d[kDigestLen];
  packetDigest(packet, at, key, keyLen, d);
  return std::memcmp(d, packet + at, kDigestLen) == 0;
}

Result<HandshakeReply> answerHandshake(const uint8_t* c0c1, size_t len) {
  if (len < 1 + kHandshakeSize) return Error("short handshake");
  if (c0c1[0] != 3) {
    return Error("unsupported RTMP version " + std::to_string(c0c1[0]) + " (only plain RTMP is offered)");
  }
  const uint8_t* c1 = c0c1 + 1;
  HandshakeReply reply;
  reply.bytes.resize(1 + 2 * kHandshakeSize);
  auto* out = reinterpret_cast<uint8_t*>(reply.bytes.data());
  out[0] = 3;
  uint8_t* s1 = out + 1;
  uint8_t* s2 = s1 + kHandshakeSize;

  int scheme = -1;
  // A client that writes a version in C1 (bytes 4 to 7) may carry a digest.
  if (c1[4] | c1[5] | c1[6] | c1[7]) {
    // C1 does not say which scheme it uses, so both places are tried. The key is just the text
    // part, without the shared tail.
    if (digestValid(c1, 0, kFlashPlayerKey, 30)) scheme = 0;
    else if (digestValid(c1, 1, kFlashPlayerKey, 30)) scheme = 1;
  }

  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  if (Err err = secureRandom(s1 + 8, kHandshakeSize - 8)) return *err;
  s1[0] = now >> 24 & 0xFF;
  s1[1] = now >> 16 & 0xFF;
  s1[2] = now >> 8 & 0xFF;
  s1[3] = now & 0xFF;
  if (scheme < 0) {
    // Plain: zeros where a digest server puts its version, and S2 echoes C1.
    std::memset(s1 + 4, 0, 4);
    std::memcpy(s2, c1, kHandshakeSize);
    return reply;
  }

  reply.digest = true;
  s1[4] = 0x04;
  s1[5] = 0x05;
  s1[6] = 0x00;
  s1[7] = 0x01;
  // The digest comes last: its place depends on the random bytes, and it covers the time and
  // version too, so a later change to S1 would invalidate it.
  size_t at = digestOffset(s1, scheme);
  uint8_t d[kDigestLen];
  packetDigest(s1, at, kMediaServerKey, 36, d);
  std::memcpy(s1 + at, d, kDigestLen);

  // S2: random bytes signed with a key made from the client's digest.
  const uint8_t* clientDigest = c1 + digestOffset(c1, scheme);
  uint8_t key[kDigestLen];
  hmac(kMediaServerKey, sizeof kMediaServerKey, clientDigest, kDigestLen, nullptr, 0, key);
  if (Err err = secureRandom(s2, kHandshakeSize - kDigestLen)) return *err;
  // The signature fills the last 32 bytes of S2 and covers the 1504 before them.
  hmac(key, kDigestLen, s2, kHandshakeSize - kDigestLen, nullptr, 0, s2 + kHandshakeSize - kDigestLen);
  return reply;
}

}  // namespace orvelo::mediaserver
