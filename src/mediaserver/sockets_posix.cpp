// BSD sockets on Linux.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mediaserver/socket_api.h"
#include "mediaserver/sockets.h"

namespace orvelo::mediaserver {

void useSockets() {}

void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

// Read this straight after the failing call, as a later library call may overwrite errno.
int socketError() { return errno; }

SocketFault socketFault(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On Linux both names are the same number, and two equal case labels would not compile.
    case EWOULDBLOCK:
#endif
      return SocketFault::WouldBlock;
    case EINTR:
      return SocketFault::Interrupted;
    case ECONNABORTED:
      return SocketFault::Aborted;
    case EMFILE:
    case ENFILE:
      return SocketFault::OutOfDescriptors;
    default:
      return SocketFault::Other;
  }
}

std::string socketErrorText(int err) { return std::strerror(err); }

Socket openStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

Socket acceptSocket(Socket listener, std::string* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The flags apply as the descriptor is created, so a child started by another thread in between
  // cannot inherit it. With a null `peer` the kernel is asked for no address.
  int fd = ::accept4(static_cast<int>(listener), peer ? reinterpret_cast<sockaddr*>(&ss) : nullptr,
                     peer ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0 && peer) *peer = addressText(ss);
  return fd;
}

void tuneConnection(Socket s) {
  int fd = static_cast<int>(s);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // With no traffic, a dead peer is noticed after about 30 + 3 * 10 = 60 seconds.
  int idle = 30, intvl = 10, cnt = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE.
std::ptrdiff_t sendSome(Socket s, const char* data, size_t len) {
  return ::send(static_cast<int>(s), data, len, MSG_NOSIGNAL);
}

std::ptrdiff_t sendBuffers(Socket s, const OutBuffer* buffers, int count) {
  iovec iov[kMaxOutBuffers];
  // Buffers past the limit are left out of this call, and the kernel may take fewer bytes than
  // offered, so the caller must go on from the returned count.
  if (count > kMaxOutBuffers) count = kMaxOutBuffers;
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(buffers[i].data);
    iov[i].iov_len = buffers[i].len;
  }
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(static_cast<int>(s), &mh, MSG_NOSIGNAL);
}

std::ptrdiff_t recvSome(Socket s, char* data, size_t len) { return ::recv(static_cast<int>(s), data, len, 0); }

void shutdownSending(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

Socket spareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

std::optional<size_t> descriptorLimit() {
  rlimit rl{};
  // An unlimited setting and a failed query both come back as nullopt.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace orvelo::mediaserver
