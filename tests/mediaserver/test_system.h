// What the relay's unit tests need of the system, on either system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace relaytest {

// HMAC-SHA-256 from a library other than the relay's own, to check the
// relay's handshake against: OpenSSL's libcrypto on Linux, the system's CNG
// (BCrypt) on Windows.
void referenceHmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[32]);

// A descriptor appending to the file, created private to its owner, as the
// engine opens the relay's log (on Windows: shared for reading, writing and
// renaming, without which the relay could not rotate it). -1 on failure.
int openLogFile(const std::filesystem::path& file);

}  // namespace relaytest
