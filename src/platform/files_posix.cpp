/*
 * Carries out the file operations with POSIX calls, turning errno into error values that mostly
 * name the step and the path. replaceFileWhole() builds on writeFileWhole() and renameReplacing():
 * the new content is complete and synced under a temporary name before it takes the real one.
 * AppendFile owns its descriptor, with -1 meaning none.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace orvelo {

namespace {

bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  // Works on the text alone, so the path need not exist: "/a/b/../c" gives "/a/c".
  std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Error(ec.message());
  return abs.string();
}

Err makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || isDir(dir)) return {};
  // Create from the top down: every prefix that ends before a '/'.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string p = dir.substr(0, i);
    // Skips the empty names that doubled or trailing slashes make: "/a//b" tries "/a", passes over
    // "/a/", then tries "/a//b".
    if (p.back() == '/') continue;
    if (mkdir(p.c_str(), mode) == 0) {
      chmod(p.c_str(), mode);  // independent of the umask
      continue;
    }
    int e = errno;
    // A folder that is already there, perhaps made by another process meanwhile, is fine and keeps
    // its mode. Anything else in the way is reported as "not a directory".
    if (e == EEXIST && isDir(p)) continue;
    return systemError("mkdir " + p, e == EEXIST ? ENOTDIR : e);
  }
  return {};
}

Err writeFileWhole(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open " + path, errno);
  auto fail = [&](const char* op) {
    // Saved first, because close() may change errno.
    int e = errno;
    close(fd);
    return systemError(std::string(op) + " " + path, e);
  };
  // The mode given to open() is cut by the umask and ignored for an existing file; this sets it in
  // both cases.
  if (fchmod(fd, mode) < 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write() may take only part of the data, so the next round starts after what was taken.
    off += static_cast<size_t>(n);
  }
  if (durable && fsync(fd) < 0) return fail("sync");
  // Does not go through fail(), which would close the descriptor a second time.
  if (close(fd) < 0) return systemError("close " + path, errno);
  return {};
}

Err replaceFileWhole(const std::string& linkPath, std::string_view data, unsigned newMode) {
  std::string path = linkPath;
  struct stat st;
  // Renaming over a link would replace the link itself, so the work moves to the file it points
  // to. A link whose target is missing ends in an error here.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    if (!realpath(linkPath.c_str(), target)) return systemError("open " + linkPath, errno);
    path = target;
  }
  unsigned mode = newMode;
  if (stat(path.c_str(), &st) == 0) {
    // Writing in place would have needed write access to the file itself: ask for it.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Opened without O_TRUNC, so the old content is untouched by this check.
    if (fd < 0) return systemError("open " + path, errno);
    close(fd);
    // Drops the file type bits and keeps the permissions, for example 0100640 becomes 0640.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return systemError("open " + path, errno);
  }
  // Sits in the same folder as the target, as rename() cannot cross file systems.
  const std::string tmp = path + ".tmp";
  if (auto err = writeFileWhole(tmp, data, mode, /*durable=*/true)) {
    unlink(tmp.c_str());
    return err;
  }
  if (auto err = renameReplacing(tmp, path)) {
    unlink(tmp.c_str());
    return err;
  }
  // The rename is an entry of the folder: make it durable too.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  // For a bare "a.txt" the folder part is empty and "." stands in. Failures from here on are not
  // reported, since the new content is already in place.
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

Result<std::string> readFileWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return systemError("read " + path, e);
    }
    // Reading until 0 bytes come back needs no size in advance.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Err renameReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return systemError("rename " + from + " " + to, errno);
  return {};
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

// std::remove() handles both kinds: it unlinks files and calls rmdir() on folders.
void removePath(const std::string& path) { std::remove(path.c_str()); }

bool pathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ---- AppendFile ----

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  // Without this check, a self-move would close the descriptor and lose it.
  if (this != &o) {
    close();
    handle_ = o.handle_;
    // The source gives up ownership, so its destructor does not close the descriptor too.
    o.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
  // O_APPEND puts each write at the current end of the file, even while a child writes to it as
  // well.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open " + path, errno);
  return AppendFile(fd);
}

Err AppendFile::write(std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(handle_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("write", errno);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// ---- environment ----

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, so unset becomes empty.
  return v ? v : "";
}

Result<std::string> userConfigDir() {
  std::string xdg = envVar("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // A relative folder would change with the working directory, so it is refused rather than
    // replaced by $HOME.
    if (xdg.front() != '/') return Error("la ruta de $XDG_CONFIG_HOME es relativa");
    return xdg;
  }
  std::string home = envVar("HOME");
  if (home.empty()) return Error("no están definidas ni $XDG_CONFIG_HOME ni $HOME");
  return joinPath(home, ".config");
}

}  // namespace orvelo
