// rtmp_probe URL [SECONDS]: plays an RTMP stream and reports, on one line,
// the milliseconds from the start of the TCP connect to the first video key
// frame, and the media bytes received within SECONDS (default: stop at the
// key frame). Used by the relay benchmark to time a reader's start.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "mediaserver/amf.h"
#include "mediaserver/chunk.h"
#include "mediaserver/media.h"

using namespace orvelo;
using namespace orvelo::mediaserver;
using Clock = std::chrono::steady_clock;

namespace {

bool sendAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string command(const std::vector<AmfValue>& values, uint32_t msid) {
  std::string body, out;
  for (const auto& v : values) amf0Encode(body, v);
  writeChunks(out, 3, kCommandAmf0, 0, msid, reinterpret_cast<const uint8_t*>(body.data()), body.size(), 128);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rtmp_probe rtmp://HOST:PORT/APP/NAME [SECONDS]\n");
    return 2;
  }
  std::string url = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 0;
  if (url.rfind("rtmp://", 0) != 0) return 2;
  std::string rest = url.substr(7);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(hostport.size() + 1);
  std::string app = path.substr(0, path.find('/'));
  std::string name = path.substr(app.size() + 1);
  std::string host = hostport.substr(0, hostport.rfind(':'));
  std::string port = hostport.substr(hostport.rfind(':') + 1);

  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return 1;
  auto t0 = Clock::now();
  int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::perror("connect");
    return 1;
  }
  freeaddrinfo(res);
  std::string c0c1(1537, '\0');
  c0c1[0] = 3;
  if (!sendAll(fd, c0c1)) return 1;
  std::string in;
  char buf[65536];
  while (in.size() < 3073) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 1;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string c2 = in.substr(1, 1536);
  in.erase(0, 3073);
  sendAll(fd, c2);
  sendAll(fd, command({AmfValue::str("connect"), AmfValue::num(1),
                       AmfValue::object({{"app", AmfValue::str(app)},
                                         {"tcUrl", AmfValue::str("rtmp://" + hostport + "/" + app)}})},
                      0));
  sendAll(fd, command({AmfValue::str("createStream"), AmfValue::num(2), AmfValue::null()}, 0));
  sendAll(fd, command({AmfValue::str("play"), AmfValue::num(3), AmfValue::null(), AmfValue::str(name)}, 1));

  ChunkReader reader;
  long firstKeyMs = -1;
  uint64_t mediaBytes = 0, received = 0, acked = 0;
  uint32_t window = 0;
  Clock::time_point keyAt;
  for (;;) {
    if (!in.empty()) {
      size_t used = 0;
      Err e = reader.feed(reinterpret_cast<const uint8_t*>(in.data()), in.size(), used, [&](Message&& m) -> Err {
        if (m.type == kWindowAckSize && m.payload.size() >= 4) {
          auto* p = reinterpret_cast<const uint8_t*>(m.payload.data());
          window = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        if (m.type == kAudio || m.type == kVideo) mediaBytes += m.payload.size();
        if (m.type == kVideo && firstKeyMs < 0 &&
            classifyVideo(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()) ==
                MediaRole::KeyFrame) {
          keyAt = Clock::now();
          firstKeyMs = std::chrono::duration_cast<std::chrono::milliseconds>(keyAt - t0).count();
        }
        return {};
      });
      if (e) {
        std::fprintf(stderr, "stream error: %s\n", e->message().c_str());
        return 1;
      }
      in.erase(0, used);
    }
    if (firstKeyMs >= 0 && (seconds <= 0 || Clock::now() - keyAt >= std::chrono::duration<double>(seconds))) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended before the first key frame\n");
      return 1;
    }
    received += static_cast<uint64_t>(n);
    in.append(buf, static_cast<size_t>(n));
    if (window > 0 && received - acked >= window / 2) {
      acked = received;
      std::string ack;
      uint32_t v = static_cast<uint32_t>(received);
      const uint8_t body[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      writeChunks(ack, 2, kAck, 0, 0, body, 4, 128);
      sendAll(fd, ack);
    }
  }
  std::printf("first_key_ms=%ld media_bytes=%llu\n", firstKeyMs, static_cast<unsigned long long>(mediaBytes));
  ::close(fd);
  return 0;
}
