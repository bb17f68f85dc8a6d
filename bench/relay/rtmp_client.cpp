#include "rtmp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvelo::bench {

using namespace mediaserver;

namespace {

// The relay's replies hold a handful of values.
constexpr AmfLimits kReplyLimits{.values = 256, .depth = 8};

uint32_t be32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<RtmpUrl> parseRtmpUrl(const std::string& url) {
  if (url.rfind("rtmp://", 0) != 0) return std::nullopt;
  std::string rest = url.substr(7);
  size_t slash = rest.find('/'), colon = rest.rfind(':', slash);
  if (slash == std::string::npos || colon == std::string::npos) return std::nullopt;
  RtmpUrl u;
  u.host = rest.substr(0, colon);
  u.port = rest.substr(colon + 1, slash - colon - 1);
  std::string path = rest.substr(slash + 1);
  size_t cut = path.find('/');
  if (cut == std::string::npos) return std::nullopt;
  u.app = path.substr(0, cut);
  u.name = path.substr(cut + 1);
  return u;
}

int dialTcp(const RtmpUrl& url, const std::string& source, bool nonBlocking) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = source.empty() ? AF_UNSPEC : AF_INET;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &res) != 0) {
    std::fprintf(stderr, "cannot resolve %s\n", url.host.c_str());
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd >= 0 && !source.empty()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("bind");
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

std::string handshakeHello() {
  std::string c0c1(1 + 1536, '\0');
  c0c1[0] = 3;
  return c0c1;
}

std::string controlMessage(uint8_t type, const std::string& body) {
  std::string out;
  writeChunks(out, kCsidControl, type, 0, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(), 128);
  return out;
}

std::string commandMessage(const std::vector<AmfValue>& values, uint32_t streamId) {
  std::string body, out;
  for (const auto& v : values) amf0Encode(body, v);
  writeChunks(out, kCsidCommand, kCommandAmf0, 0, streamId, reinterpret_cast<const uint8_t*>(body.data()),
              body.size(), 128);
  return out;
}

std::string playRequest(const RtmpUrl& url) {
  return commandMessage({AmfValue::str("connect"), AmfValue::num(1),
                         AmfValue::object({{"app", AmfValue::str(url.app)}, {"tcUrl", AmfValue::str(url.tcUrl())}})},
                        0) +
         commandMessage({AmfValue::str("createStream"), AmfValue::num(2), AmfValue::null()}, 0) +
         commandMessage({AmfValue::str("play"), AmfValue::num(3), AmfValue::null(), AmfValue::str(url.name)}, 1);
}

void AckKeeper::onMessage(const Message& m) {
  if (m.type == kWindowAckSize && m.payload.size() >= 4) window_ = be32(m.payload, 0);
}

std::string AckKeeper::received(size_t n) {
  received_ += n;
  if (window_ == 0 || received_ - acked_ < window_ / 2) return {};
  acked_ = received_;
  uint32_t v = static_cast<uint32_t>(received_);
  return controlMessage(kAck, {char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
}

Client::Client(const RtmpUrl& url) {
  fd_ = dialTcp(url);
  if (fd_ < 0) {
    error_ = "cannot connect";
    return;
  }
  timeval tv{15, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!send(handshakeHello())) return;
  char buf[4096];
  while (in_.size() < kServerHelloSize) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      error_ = "handshake failed";
      return;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
  std::string c2 = in_.substr(1, 1536);
  in_.erase(0, kServerHelloSize);
  send(c2);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Client::fill(bool wait) {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)))) return false;
  if (n <= 0) {
    error_ = n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  std::string ack = acks_.received(static_cast<size_t>(n));
  if (!ack.empty() && !send(ack)) return false;
  in_.append(buf, static_cast<size_t>(n));
  size_t used = 0;
  Err e = reader_.feed(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), used, [&](Message&& m) -> Err {
    ready_.push_back(std::move(m));
    return {};
  });
  in_.erase(0, used);
  if (e) {
    error_ = "stream error: " + e->message();
    return false;
  }
  return true;
}

bool Client::next(Message& m, bool wait) {
  while (ready_.empty()) {
    if (!ok() || !fill(wait)) {
      if (!wait || !ok()) return false;
    }
  }
  m = std::move(ready_.front());
  ready_.pop_front();
  acks_.onMessage(m);
  if (m.type == kUserControl && m.payload.size() >= 6 && m.payload[0] == 0 && m.payload[1] == 6) {
    send(controlMessage(kUserControl, std::string("\x00\x07", 2) + m.payload.substr(2, 4)));  // ping: answer
  }
  return true;
}

std::optional<std::vector<AmfValue>> Client::await(double txid) {
  Message m;
  while (next(m)) {
    if (m.type != kCommandAmf0) continue;
    auto v = amf0DecodeAll(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size(), kReplyLimits);
    if (!v || v.value().size() < 2) continue;
    const std::string& name = v.value()[0].text();
    bool answer = (name == "_result" || name == "_error") && v.value()[1].number == txid;
    if ((txid != 0 && answer) || (txid == 0 && name == "onStatus")) return std::move(v.value());
  }
  return std::nullopt;
}

void Client::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace orvelo::bench
