// rtmp_load URL READERS SECONDS: many RTMP readers of one stream from one
// process and one epoll loop, each checking what it receives.
//
// Readers connect a few dozen at a time (so that the server's limits on
// connections that have not played yet are not hit) from source addresses
// spread over 127.0.0.2-127.0.0.254, and play. Each reader checks that its
// audio and video timestamps never go back and that every H.264 message is
// whole (its NAL units fill it exactly); a reader that fails a check is
// closed and counted as faulty. When every reader has had audio or video
// (or failed), the tool prints "ready joined=N failed=N". SIGUSR1 then
// starts the measuring window, SIGUSR2 ends it, and the tool prints one line
//   readers=N joined=N failed=N faults=N behind=N min=X median=X stream_kbps=X cpu=X
// and exits. min and median are over every reader of its rate against the
// stream's rate (1.000 is full rate), the product of two parts:
//  - completeness: the payload bytes the reader got between two key frames
//    that the window spans, against the most any reader got between them;
//  - pace: stream time received per second of wall time over the window
//    (the slope of a least-squares fit of the stream timestamps against
//    their arrival), so that a reader falling behind shows even when it
//    loses nothing.
// behind: readers without the window's last key frame 2 s after its end.
// stream_kbps: the stream's rate between those key frames; cpu: this tool's
// own CPU seconds per second over the window (near 1.0: the figures measure
// the tool, not the server). It gives up after SECONDS in all.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mediaserver/media.h"
#include "rtmp_client.h"

using namespace orvelo::bench;
using orvelo::Err;
using orvelo::Error;
using namespace orvelo::mediaserver;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

namespace {

constexpr size_t kOpening = 48;     // readers connecting at once
constexpr auto kJoinTimeout = 20s;  // for a reader's first audio or video message
constexpr auto kGrace = 2s;         // after the window, for the last key frame to reach everyone
constexpr uint64_t kSignalId = ~0ull;

struct KeyMark {
  uint32_t ts;
  uint64_t bytes;  // received up to and including this key frame
  Clock::time_point at;
};

// Least-squares fit of arrival time (s) against stream time (s).
struct Fit {
  double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  void add(double x, double y) {
    n += 1;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  // Stream seconds per wall second; 0 without enough points.
  double pace() const {
    double den = n * sxx - sx * sx, num = n * sxy - sx * sy;
    return n < 10 || den <= 0 || num <= 0 ? 0 : den / num;
  }
};

struct Reader {
  int fd = -1;
  enum class Phase { Connecting, Hello, Playing, Closed } phase = Phase::Connecting;
  Clock::time_point opened;
  std::string in;
  ChunkReader chunks;
  AckKeeper acks;
  bool joined = false;
  bool faulty = false;
  uint64_t bytes = 0;
  int64_t lastTs[2] = {-1, -1};  // audio, video
  std::vector<KeyMark> keys;
  Fit fit;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Whether an H.264 message's NAL units (each behind a 4-byte length) fill it
// exactly; other video passes.
bool avcWhole(const std::string& payload) {
  auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  size_t n = payload.size();
  if (n < 5 || (p[0] & 0x80) || (p[0] & 0x0F) != 7 || p[1] != 1) return true;
  size_t pos = 5;
  while (n - pos >= 4) {
    size_t len = be32(p + pos);
    pos += 4;
    if (len > n - pos) return false;
    pos += len;
  }
  return pos == n;
}

class Load {
 public:
  Load(const RtmpUrl& url, size_t count) : url_(url), readers_(count) {}
  int run(Clock::time_point deadline);

 private:
  void openMore();
  void close(size_t i, const char* why, bool fault);
  void onEvent(size_t i, uint32_t events);
  void onData(size_t i, const char* data, size_t n);
  Err onMessage(Reader& r, Message&& m);
  bool send(size_t i, const std::string& bytes);
  bool allJoined() const { return opened_ == readers_.size() && joining_ == 0; }
  void report();

  RtmpUrl url_;
  std::vector<Reader> readers_;
  int ep_ = -1;
  size_t opened_ = 0, joining_ = 0, failed_ = 0, faults_ = 0;
  bool inWindow_ = false;
  Clock::time_point now_, t0_, t1_;
  double cpu0_ = 0, cpu1_ = 0;
  char buf_[1 << 18];
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Load::openMore() {
  while (opened_ < readers_.size() && joining_ < kOpening) {
    size_t i = opened_++;
    Reader& r = readers_[i];
    ++joining_;
    r.opened = now_;
    r.fd = dialTcp(url_, "127.0.0." + std::to_string(2 + i % 253), true);
    if (r.fd < 0) {
      close(i, "cannot connect", false);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &ev);
  }
}

void Load::close(size_t i, const char* why, bool fault) {
  Reader& r = readers_[i];
  if (r.phase == Reader::Phase::Closed) return;
  if (!r.joined) --joining_;
  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
  r.phase = Reader::Phase::Closed;
  r.faulty = fault;
  ++failed_;
  if (fault) ++faults_;
  if (failed_ <= 5) std::fprintf(stderr, "reader %zu: %s\n", i, why);
}

bool Load::send(size_t i, const std::string& bytes) {
  ssize_t n = ::send(readers_[i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  close(i, "cannot send", false);
  return false;
}

void Load::onEvent(size_t i, uint32_t events) {
  Reader& r = readers_[i];
  if (r.phase == Reader::Phase::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return close(i, std::strerror(err), false);
    if (!send(i, handshakeHello())) return;
    r.phase = Reader::Phase::Hello;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, r.fd, &ev);
    return;
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  ssize_t n = ::recv(r.fd, buf_, sizeof buf_, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    const char* why = n == 0 ? "closed by the server" : std::strerror(errno);
    return close(i, why, r.chunks.pending() > 0);  // a message cut short is a fault
  }
  std::string ack = r.acks.received(static_cast<size_t>(n));
  if (!ack.empty() && !send(i, ack)) return;
  onData(i, buf_, static_cast<size_t>(n));
}

void Load::onData(size_t i, const char* data, size_t n) {
  Reader& r = readers_[i];
  if (r.phase == Reader::Phase::Hello) {
    r.in.append(data, n);
    if (r.in.size() < kServerHelloSize) return;
    if (!send(i, r.in.substr(1, 1536) + playRequest(url_))) return;
    r.in.erase(0, kServerHelloSize);
    r.phase = Reader::Phase::Playing;
    data = nullptr;
    n = 0;
  }
  // Fed straight from the receive buffer unless a header is left over.
  if (!r.in.empty() || data == nullptr) {
    r.in.append(data ? data : "", n);
    data = r.in.data();
    n = r.in.size();
  }
  size_t used = 0;
  Err e = r.chunks.feed(reinterpret_cast<const uint8_t*>(data), n, used,
                        [&](Message&& m) -> Err { return onMessage(r, std::move(m)); });
  if (e) return close(i, e->message().c_str(), true);
  if (data == r.in.data()) {
    r.in.erase(0, used);
  } else {
    r.in.assign(data + used, n - used);
  }
}

Err Load::onMessage(Reader& r, Message&& m) {
  r.acks.onMessage(m);
  if (m.type == kUserControl && m.payload.size() >= 6 && m.payload[0] == 0 && m.payload[1] == 6) {
    std::string pong = controlMessage(kUserControl, std::string("\x00\x07", 2) + m.payload.substr(2, 4));
    if (::send(r.fd, pong.data(), pong.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pong.size())) {
      return Error("cannot answer a ping");
    }
  }
  if (m.type != kAudio && m.type != kVideo && m.type != kDataAmf0) return {};
  r.bytes += m.payload.size();
  if (m.type == kDataAmf0) return {};
  if (!r.joined) {
    r.joined = true;
    --joining_;
  }
  int64_t& last = r.lastTs[m.type == kVideo];
  if (int64_t(m.timestamp) < last) {
    return Error((m.type == kVideo ? "video" : "audio") + std::string(" timestamp went back from ") +
                 std::to_string(last) + " to " + std::to_string(m.timestamp));
  }
  last = m.timestamp;
  if (inWindow_) r.fit.add(m.timestamp / 1000.0, Seconds(now_ - t0_).count());
  if (m.type == kVideo) {
    if (!avcWhole(m.payload)) return Error("an H.264 message whose NAL units do not fill it");
    if (classifyVideo(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()) == MediaRole::KeyFrame) {
      r.keys.push_back(KeyMark{m.timestamp, r.bytes, now_});
    }
  }
  return {};
}

int Load::run(Clock::time_point deadline) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < readers_.size() + 16) {
    std::fprintf(stderr, "descriptor limit %llu is below %zu readers\n",
                 static_cast<unsigned long long>(rl.rlim_cur), readers_.size());
    return 1;
  }
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  sigset_t marks;
  sigemptyset(&marks);
  sigaddset(&marks, SIGUSR1);
  sigaddset(&marks, SIGUSR2);
  sigprocmask(SIG_BLOCK, &marks, nullptr);
  int sfd = ::signalfd(-1, &marks, SFD_NONBLOCK | SFD_CLOEXEC);
  epoll_event sev{};
  sev.events = EPOLLIN;
  sev.data.u64 = kSignalId;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, sfd, &sev);

  std::vector<epoll_event> evs(1024);
  bool ready = false, ended = false;
  now_ = Clock::now();
  auto lastScan = now_;
  while (now_ < deadline) {
    openMore();
    int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
    now_ = Clock::now();
    for (int k = 0; k < n; ++k) {
      uint64_t id = evs[k].data.u64;
      if (id != kSignalId) {
        onEvent(static_cast<size_t>(id), evs[k].events);
        continue;
      }
      signalfd_siginfo si{};
      while (::read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1 && !inWindow_ && !ended) {
          inWindow_ = true;
          t0_ = now_;
          cpu0_ = cpuSeconds();
        } else if (si.ssi_signo == SIGUSR2 && inWindow_) {
          inWindow_ = false;
          ended = true;
          t1_ = now_;
          cpu1_ = cpuSeconds();
        }
      }
    }
    if (joining_ > 0 && now_ - lastScan >= 1s) {
      lastScan = now_;
      for (size_t i = 0; i < opened_; ++i) {
        Reader& r = readers_[i];
        if (!r.joined && r.phase != Reader::Phase::Closed && now_ - r.opened > kJoinTimeout) {
          close(i, "no media in time", false);
        }
      }
    }
    if (!ready && allJoined()) {
      ready = true;
      std::printf("ready joined=%zu failed=%zu\n", readers_.size() - failed_, failed_);
      std::fflush(stdout);
    }
    if (ended && now_ - t1_ >= kGrace) {
      report();
      return 0;
    }
  }
  std::fprintf(stderr, "no measuring window (SIGUSR1, then SIGUSR2) within the time given\n");
  return 1;
}

void Load::report() {
  // The window's key frames: the first that the most advanced reader got
  // within it, and the last.
  const Reader* best = nullptr;
  for (const Reader& r : readers_) {
    if (!r.keys.empty() && (!best || r.keys.back().ts > best->keys.back().ts)) best = &r;
  }
  const KeyMark *first = nullptr, *last = nullptr;
  for (size_t i = 0; best && i < best->keys.size(); ++i) {
    const KeyMark& k = best->keys[i];
    if (k.at < t0_ || k.at >= t1_) continue;
    if (!first) first = &k;
    last = &k;
  }
  size_t joined = 0;
  for (const Reader& r : readers_) joined += r.joined;
  if (!first || last->ts <= first->ts) {
    std::printf("readers=%zu joined=%zu failed=%zu faults=%zu error=no-two-key-frames-in-the-window\n",
                readers_.size(), joined, failed_, faults_);
    return;
  }
  auto mark = [](const Reader& r, uint32_t ts) -> const KeyMark* {
    for (auto it = r.keys.rbegin(); it != r.keys.rend(); ++it) {
      if (it->ts == ts) return &*it;
    }
    return nullptr;
  };
  uint64_t most = 0;
  for (const Reader& r : readers_) {
    const KeyMark *a = mark(r, first->ts), *b = mark(r, last->ts);
    if (a && b) most = std::max(most, b->bytes - a->bytes);
  }
  std::vector<double> rates;
  size_t behind = 0;
  for (const Reader& r : readers_) {
    const KeyMark *a = mark(r, first->ts), *b = mark(r, last->ts);
    if (r.phase == Reader::Phase::Closed || !a || most == 0) {
      rates.push_back(0);
      continue;
    }
    behind += b == nullptr;
    double got = static_cast<double>((b ? b->bytes : r.bytes) - a->bytes);
    rates.push_back(got / static_cast<double>(most) * r.fit.pace());
  }
  std::sort(rates.begin(), rates.end());
  double span = (last->ts - first->ts) / 1000.0;
  std::printf("readers=%zu joined=%zu failed=%zu faults=%zu behind=%zu min=%.3f median=%.3f stream_kbps=%.0f cpu=%.2f\n",
              readers_.size(), joined, failed_, faults_, behind, rates.front(), rates[rates.size() / 2],
              static_cast<double>(most) * 8 / span / 1000, (cpu1_ - cpu0_) / Seconds(t1_ - t0_).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rtmp_load rtmp://HOST:PORT/APP/NAME READERS SECONDS\n");
    return 2;
  }
  auto url = parseRtmpUrl(argv[1]);
  long count = std::atol(argv[2]);
  if (!url || count <= 0) return 2;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(std::atof(argv[3])));
  Load load(*url, static_cast<size_t>(count));
  return load.run(deadline);
}
