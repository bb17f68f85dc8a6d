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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/launch_message.h"

namespace orvelo {
namespace {

constexpr int kIoTimeoutMs = 3000;

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

std::optional<Address> abstractAddress(const std::string& name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(a.addr.sun_path)) return std::nullopt;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// The lock's name: the user's, and the digest (FNV-1a) of the home folder that the launch
// was given, so that launches with private homes (the tests) stay apart. Nothing else of
// the environment counts: every launch of the user meets the same lock.
std::string lockName(const std::string& id) {
  uint64_t h = 14695981039346656037ull;
  const char* home = std::getenv("HOME");
  for (const char* c = home ? home : ""; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return id + "." + std::to_string(getuid()) + "." + hex;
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

enum class HandOver {
  Taken,     // the instance has the launch (or is slow to say so)
  NotTaken,  // the instance refuses launches or dropped this one: it is closing
  Foreign,   // the name belongs to another user's socket
};

// Gives this launch to the instance listening at `addr`.
HandOver tryHandOver(const Address& addr, const SecondLaunch& self) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NotTaken;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
    close(fd);
    return HandOver::NotTaken;
  }
  if (!peerIsSameUser(fd)) {
    close(fd);
    return HandOver::Foreign;
  }
  HandOver result = HandOver::NotTaken;
  if (writeAll(fd, encodeLaunch(self))) {
    shutdown(fd, SHUT_WR);
    // The running instance answers once it has taken the launch; a slow answer does
    // not turn this launch into a second window, but a connection closed without one
    // means the instance is closing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    char ack = 0;
    if (!waitFd(fd, POLLIN, deadline) || recv(fd, &ack, 1, 0) == 1) result = HandOver::Taken;
  }
  close(fd);
  return result;
}

}  // namespace

struct InstanceLock::State {
  int listenFd = -1;  // bound to the name: the lock itself
  int wakeFd[2] = {-1, -1};
};

InstanceLock::InstanceLock() : state_(std::make_unique<State>()) {}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& id,
                                                    const SecondLaunch& self) {
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  auto addr = abstractAddress(lockName(id));
  if (!addr) return lock;
  // An instance that is closing refuses launches but keeps the name until it is gone:
  // wait for that. A name that another user holds is given up on after a while.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    lock->state_->listenFd = listenAt(*addr);
    if (lock->state_->listenFd >= 0) {
      lock->role_ = Role::Primary;
      return lock;
    }
    if (errno != EADDRINUSE) return lock;
    switch (tryHandOver(*addr, self)) {
      case HandOver::Taken:
        lock->role_ = Role::HandedOver;
        return lock;
      case HandOver::Foreign:
        if (std::chrono::steady_clock::now() >= giveUp) return lock;
        break;
      case HandOver::NotTaken:
        break;
    }
    usleep(50 * 1000);
  }
}

void InstanceLock::listen(std::function<void(const SecondLaunch&)> onSecondLaunch) {
  if (role_ != Role::Primary || state_->listenFd < 0 || thread_.joinable()) return;
  if (pipe2(state_->wakeFd, O_CLOEXEC) != 0) return;
  callback_ = std::move(onSecondLaunch);
  thread_ = std::thread([this] { serve(); });
}

void InstanceLock::serve() {
  for (;;) {
    pollfd fds[2] = {{state_->listenFd, POLLIN, 0}, {state_->wakeFd[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peerIsSameUser(fd)) {
      close(fd);
      continue;
    }
    // Read until the launcher closes its side, within a time limit and a size limit.
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    bool complete = false;
    while (data.size() <= kMaxLaunchMessage && waitFd(fd, POLLIN, deadline)) {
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
    if (complete) launch = decodeLaunch(data);
    if (launch && callback_) callback_(*launch);
    if (launch) (void)!send(fd, "\x01", 1, MSG_NOSIGNAL);
    close(fd);
  }
}

void InstanceLock::stop() {
  if (thread_.joinable()) {
    (void)!write(state_->wakeFd[1], "x", 1);
    thread_.join();
  }
  for (int& fd : state_->wakeFd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Refuse further launches at once but keep the name (the lock); launches that were
  // waiting to be taken are dropped, which tells them to wait for the lock.
  if (state_->listenFd >= 0 && !stopped_) {
    stopped_ = true;
    shutdown(state_->listenFd, SHUT_RD);
    int flags = fcntl(state_->listenFd, F_GETFL);
    fcntl(state_->listenFd, F_SETFL, flags | O_NONBLOCK);
    for (int fd; (fd = accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  }
}

InstanceLock::~InstanceLock() {
  stop();
  if (state_->listenFd >= 0) close(state_->listenFd);
}

}  // namespace orvelo
