// Files on Windows. Every path is UTF-8 inside the program and goes to the wide (W)
// functions as UTF-16, so that a user folder such as "C:\Users\Usuario Núñez" works
// whatever the system's code page. The mode arguments have no meaning here: the files
// live in the user's own data folder, whose inherited access list (the user, SYSTEM and
// the administrators) keeps them private; nothing here changes that list.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/system_error.h"
#include "base/utf16_windows.h"

namespace orvelo {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isDir(const std::string& p) {
  DWORD a = GetFileAttributesW(widen(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The length of the part of `p` that names a root and cannot be created: "C:\",
// "\\server\share\", or a leading separator.
size_t rootLength(const std::string& p) {
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    size_t seps = 0, i = 2;
    for (; i < p.size() && seps < 2; ++i) seps += isSep(p[i]) ? 1 : 0;
    return i;
  }
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSep(p[2]) ? 3 : 2;
  return isSep(p[0]) ? 1 : 0;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now; false with GetLastError set when closing failed.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
  const std::wstring wide = widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return systemError("", GetLastError());
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0) return systemError("", GetLastError());
  out.resize(n);
  return narrow(out);
}

Err makeDirs(const std::string& dir, unsigned) {
  if (dir.empty() || isDir(dir)) return {};
  // Create from the top down: every prefix that ends before a separator.
  for (size_t i = rootLength(dir) + 1; i <= dir.size(); ++i) {
    if (i != dir.size() && !isSep(dir[i])) continue;
    const std::string p = dir.substr(0, i);
    if (isSep(p.back())) continue;
    if (CreateDirectoryW(widen(p).c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS && isDir(p)) continue;
    return systemError("mkdir " + p, e);
  }
  return {};
}

Err writeFileWhole(const std::string& path, std::string_view data, unsigned, bool durable) {
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return systemError("open " + path, GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.get(), data.data() + off, want, &n, nullptr)) return systemError("write " + path, GetLastError());
    off += n;
  }
  if (durable && !FlushFileBuffers(f.get())) return systemError("sync " + path, GetLastError());
  if (!f.close()) return systemError("close " + path, GetLastError());
  return {};
}

Err replaceFileWhole(const std::string& path, std::string_view data, unsigned newMode) {
  if (pathExists(path)) {
    // Writing in place would have needed write access to the file itself: ask for it.
    Handle f(CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f.ok()) return systemError("open " + path, GetLastError());
  }
  const std::string tmp = path + ".tmp";
  if (auto err = writeFileWhole(tmp, data, newMode, /*durable=*/true)) {
    removeFile(tmp);
    return err;
  }
  if (auto err = renameReplacing(tmp, path)) {
    removeFile(tmp);
    return err;
  }
  return {};
}

Result<std::string> readFileWhole(const std::string& path) {
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f.ok()) return systemError("open " + path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return systemError("read " + path, GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Err renameReplacing(const std::string& from, const std::string& to) {
  // Write-through: the call returns once the new name is on the disk.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return systemError("rename " + from + " " + to, GetLastError());
  }
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

void removePath(const std::string& path) {
  const std::wstring wide = widen(path);
  if (!DeleteFileW(wide.c_str())) RemoveDirectoryW(wide.c_str());
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- AppendFile ----

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned) {
  // Append access alone: every write, the child's included, lands at the end of the file.
  // Not inheritable; the child gets its own copy when it starts.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open " + path, GetLastError());
  return AppendFile(h);
}

Err AppendFile::write(std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(handle_, text.data() + done, n, &written, nullptr) || written == 0) {
      return systemError("write", GetLastError());
    }
    done += written;
  }
  return std::nullopt;
}

// ---- environment ----

std::string envVar(const char* name) {
  const std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

Result<std::string> userConfigDir() {
  std::string dir = envVar("AppData");
  if (dir.empty()) return Error("%AppData% no está definida");
  return dir;
}

}  // namespace orvelo
