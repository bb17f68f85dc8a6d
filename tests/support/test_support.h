// Helpers that the test programs of every folder use: temporary folders, whole files,
// loopback ports and waiting for a condition.
// The Windows builds of the tests use them too: sockets as the programs have them
// (platform/socket.h), environment changes that reach child processes, no seccomp.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace orvelo::testing {

// Sets (or, with nullptr, removes) an environment variable of this process, so that
// the child processes it starts see the change.
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  // _putenv_s changes the system's copy of the environment too.
  _putenv_s(name, value ? value : "");
#else
  value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// A fresh folder named orvelo-<tag>-XXXXXX, removed with everything in it at the end
// of the test.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
#ifdef _WIN32
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("orvelo-" + tag + "-" + std::to_string(rng() % 1000000));
      if (std::filesystem::create_directory(path_)) break;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / ("orvelo-" + tag + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of a file (creating it).
inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A port that was free a moment ago on every local address (dual stack). It is drawn
// below the kernel's range for outgoing connections, so that the client sockets of the
// tests running beside this one can never hold it when the program under test binds it.
// Windows draws its outgoing ports from 49152 up; under Wine, Linux's range applies,
// which begins at 32768 unless the system was told otherwise.
inline int freePort() {
#ifdef _WIN32
  int low = 32768;
#else
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
#endif
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(std::max(1024, low - 12000), low - 1);
  for (;;) {
    const int port = pick(rng);
    SocketHandle fd = openTcpSocket(AF_INET6);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(fd);
    if (free) return port;
  }
}

// Whether something accepts TCP connections on 127.0.0.1:port.
// The attempt gives up after two seconds: a blocking connect under Wine was seen to
// hang for minutes once the listener had gone.
inline bool accepting(int64_t port) {
  SocketHandle fd = openTcpSocket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
#ifdef _WIN32
  u_long nonBlocking = 1;
  ::ioctlsocket(fd, FIONBIO, &nonBlocking);
  const bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool inProgress = !done && ::WSAGetLastError() == WSAEWOULDBLOCK;
  WSAPOLLFD p{fd, POLLWRNORM, 0};
  const bool writable = inProgress && ::WSAPoll(&p, 1, 2000) == 1;
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool inProgress = !done && errno == EINPROGRESS;
  pollfd p{fd, POLLOUT, 0};
  const bool writable = inProgress && ::poll(&p, 1, 2000) == 1;
#endif
  int err = 0;
  socklen_t len = sizeof err;
  const bool ok = done || (writable && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                           err == 0);
  closeSocket(fd);
  return ok;
}

// Polls `cond` every 5 ms until it holds or `limit` has passed; returns its last value.
template <class F>
bool waitUntil(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Puts the named environment variables back as they were when it goes out of scope.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) setEnv(n, v ? v->c_str() : nullptr);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

#ifndef _WIN32
// Makes the system call `nr` fail with `err` for the rest of this process (meant for a
// child process of a test).
inline void failSyscall(long nr, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}
#endif

}  // namespace orvelo::testing
