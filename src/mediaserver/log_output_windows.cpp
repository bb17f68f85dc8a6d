// The log on Windows: the C runtime's descriptor stands for a file handle,
// which is written with WriteFile (no text-mode translation: lines end in
// "\n" as on Linux). A file is rotated by its handle's path; renaming an open
// file needs every handle on it opened with FILE_SHARE_DELETE (the engine
// opens the log so, and so does the rotation here).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "mediaserver/log_output.h"

namespace orvelo::mediaserver {
namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(a, &x) &&
         ::GetFileInformationByHandle(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

bool regularFile(int fd, uint64_t& size) {
  HANDLE h = handleOf(fd);
  LARGE_INTEGER li{};
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &li)) return false;
  size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

size_t writeOut(int fd, const char* data, size_t len) {
  HANDLE h = handleOf(fd);
  size_t done = 0;
  while (done < len && h != INVALID_HANDLE_VALUE) {
    DWORD n = 0;
    if (!::WriteFile(h, data + done, static_cast<DWORD>(len - done), &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

bool rotateFile(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return false;
  std::wstring path(n, L'\0');
  n = ::GetFinalPathNameByHandleW(h, path.data(), n, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= path.size()) return false;
  path.resize(n);
  if (!::MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  HANDLE fresh = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fresh == INVALID_HANDLE_VALUE) return false;
  int freshFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(fresh), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (freshFd < 0) {
    ::CloseHandle(fresh);
    return false;
  }
  bool sameAsStderr = fd != 2 && sameFile(h, handleOf(2));
  // _dup2 also makes the new handle the process's standard output or error.
  ::_dup2(freshFd, fd);
  if (sameAsStderr) ::_dup2(freshFd, 2);
  ::_close(freshFd);
  return true;
}

}  // namespace orvelo::mediaserver
