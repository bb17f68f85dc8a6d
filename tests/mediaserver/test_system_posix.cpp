/*
 * Computes the reference HMAC in one OpenSSL call and opens the log with O_APPEND, so that a write
 * lands at the file's end.
 */
#include <fcntl.h>
#include <openssl/hmac.h>

#include "test_system.h"

namespace relaytest {

void referenceHmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[32]) {
  unsigned outLen = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keyLen), data, len, out, &outLen);
}

int openLogFile(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace relaytest
