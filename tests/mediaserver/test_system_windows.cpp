/*
 * Computes the reference HMAC through a CNG provider opened for this one call, and gives the log a
 * C descriptor over a Win32 handle, because the sharing modes have to be set in CreateFileW.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <bcrypt.h>

#include "test_system.h"

namespace relaytest {

void referenceHmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  ::BCryptCreateHash(alg, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(keyLen), 0);
  ::BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(len), 0);
  ::BCryptFinishHash(hash, out, 32, 0);
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
}

int openLogFile(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // On success the descriptor owns the handle, and closing it closes both; on failure the handle
  // still belongs to this function, which closes it.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace relaytest
