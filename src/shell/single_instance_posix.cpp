#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace orvelo {
namespace {

// Every hand-over starts with this tag, so that a stray connection is not taken for a launch.
constexpr char kMagic[] = "orvelo-launch-1";
constexpr size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 3000;

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

std::optional<Address> fileAddress(const std::string& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.addr.sun_path)) return std::nullopt;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::optional<Address> abstractAddress(const std::string& name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(a.addr.sun_path)) return std::nullopt;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// The runtime folder when it is a folder of this user's that only the user can enter.
std::optional<std::string> runtimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return std::nullopt;
  struct stat st{};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return std::string(dir);
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits for fd to become ready for `events`, at most until `deadline`.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, const std::string& data) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    if (!waitFd(fd, POLLOUT, deadline)) return false;
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string encode(const SecondLaunch& launch) {
  std::string out(kMagic, sizeof(kMagic));  // the tag with its terminating NUL
  out += launch.workingDir;
  out.push_back('\0');
  for (const std::string& a : launch.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<SecondLaunch> decode(const std::string& data) {
  if (data.size() < sizeof(kMagic) || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> fields;
  size_t pos = sizeof(kMagic);
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) return std::nullopt;  // cut short
    fields.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  SecondLaunch launch;
  launch.workingDir = fields.front();
  launch.args.assign(fields.begin() + 1, fields.end());
  return launch;
}

int listenAt(const Address& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0 ||
      listen(fd, 16) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Gives this launch to the instance listening at `addr`: true once it has been sent.
bool tryHandOver(const Address& addr, const SecondLaunch& self) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
    close(fd);
    return false;
  }
  bool ok = peerIsSameUser(fd) && writeAll(fd, encode(self));
  if (ok) {
    shutdown(fd, SHUT_WR);
    // The running instance answers once it has taken the launch; a slow answer does
    // not turn this launch into a second window.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    char ack = 0;
    if (waitFd(fd, POLLIN, deadline)) (void)!recv(fd, &ack, 1, 0);
  }
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& id,
                                                    const SecondLaunch& self) {
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  // An instance that holds the lock may not listen yet (starting) or any more (closing):
  // keep trying both sides for a short while.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto pause = [] { usleep(50 * 1000); };

  // In the runtime folder a lock file decides who runs; the kernel drops the lock when
  // its holder dies, so a socket left by a killed instance is simply replaced.
  if (auto dir = runtimeDir()) {
    std::string path = *dir + "/" + id;
    auto addr = fileAddress(path);
    int fd = addr ? open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                  : -1;
    if (fd >= 0) {
      for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
          lock->lockFd_ = fd;
          lock->role_ = Role::Primary;
          unlink(path.c_str());
          lock->listenFd_ = listenAt(*addr);
          if (lock->listenFd_ >= 0) lock->socketPath_ = path;
          return lock;
        }
        if (tryHandOver(*addr, self)) {
          close(fd);
          lock->role_ = Role::HandedOver;
          return lock;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
          close(fd);
          return lock;  // Unlocked: the holder does not answer
        }
        pause();
      }
    }
  }

  // Without a usable runtime folder: an abstract socket, which vanishes with its owner.
  auto addr = abstractAddress(id + "." + std::to_string(getuid()));
  if (!addr) return lock;
  for (;;) {
    lock->listenFd_ = listenAt(*addr);
    if (lock->listenFd_ >= 0) {
      lock->role_ = Role::Primary;
      return lock;
    }
    if (errno != EADDRINUSE) return lock;
    if (tryHandOver(*addr, self)) {
      lock->role_ = Role::HandedOver;
      return lock;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return lock;
    pause();
  }
}

void InstanceLock::listen(std::function<void(const SecondLaunch&)> onSecondLaunch) {
  if (role_ != Role::Primary || listenFd_ < 0 || thread_.joinable()) return;
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) return;
  callback_ = std::move(onSecondLaunch);
  thread_ = std::thread([this] { serve(); });
}

void InstanceLock::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peerIsSameUser(fd)) {
      close(fd);
      continue;
    }
    // Read until the launcher closes its side, within a time limit and a size limit.
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    bool complete = false;
    while (data.size() <= kMaxMessage && waitFd(fd, POLLIN, deadline)) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    std::optional<SecondLaunch> launch;
    if (complete) launch = decode(data);
    if (launch && callback_) callback_(*launch);
    if (launch) (void)!send(fd, "\x01", 1, MSG_NOSIGNAL);
    close(fd);
  }
}

void InstanceLock::stop() {
  if (thread_.joinable()) {
    (void)!write(wakeFd_[1], "x", 1);
    thread_.join();
  }
  for (int& fd : wakeFd_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Refuse further launches at once. The socket file goes while the lock is still held,
  // so it can never remove a successor's.
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
  socketPath_.clear();
}

InstanceLock::~InstanceLock() {
  stop();
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace orvelo
