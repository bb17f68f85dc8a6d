// The relay against careless and hostile peers: descriptor exhaustion,
// replies that nobody reads, unfinished messages, AMF messages made costly to
// decode, key-less connections that keep talking or come and go by the
// thousand, floods of log lines, a publisher with the key that floods the
// cache and its readers' queues, and a peer with the key that wants the
// stream for itself. Every load is bounded in count and time and stays on
// loopback; the floods come from 127.0.0.2 and up, the honest clients
// (ffmpeg, ffprobe) from 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <memory>

#include "harness.h"

using namespace relaytest;
using orvelo::mediaserver::AmfValue;
namespace ms = orvelo::mediaserver;

namespace {

// Under AddressSanitizer the relay carries shadow memory and a quarantine,
// where freed memory waits before it can go back.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryScale = 4;
constexpr long kQuarantineMiB = 64;
#else
constexpr long kMemoryScale = 1;
constexpr long kQuarantineMiB = 0;
#endif

std::string chunk(uint8_t type, uint32_t csid, const std::string& body, uint32_t chunkSize = 128) {
  std::string out;
  ms::writeChunks(out, csid, type, 0, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(), chunkSize);
  return out;
}
// Sends `count` video messages of `body` on stream 1 for a publisher whose
// chunks hold 1 MiB: the first with a full header, the others each behind a
// one-byte header, as an encoder sends a run of like messages.
bool sendVideoRun(RawClient& c, const std::string& body, size_t count) {
  std::string first;
  ms::writeChunks(first, 6, ms::kVideo, 0, 1, reinterpret_cast<const uint8_t*>(body.data()), body.size(), 1u << 20);
  if (!c.sendAll(first)) return false;
  const size_t perPiece = std::max<size_t>(1, (1u << 20) / (1 + body.size()));
  std::string piece;
  for (size_t i = 0; i < perPiece; ++i) {
    piece += '\xC6';
    piece += body;
  }
  for (size_t sent = 1; sent < count; sent += perPiece) {
    size_t n = std::min(perPiece, count - sent);
    if (!c.sendAll(n == perPiece ? piece : piece.substr(0, n * (1 + body.size())))) return false;
  }
  return true;
}

class HostileTest : public ClipTest {
 protected:
  void startRelay(std::vector<std::string> wrapper = {}) {
    key_ = randomKey();
    publishers_ = 0;
    relay_ = std::make_unique<RelayProcess>(engineConfig(key_), std::move(wrapper));
    ASSERT_GT(relay_->port, 0) << relay_->output();
  }
  std::string streamUrl() const { return relay_->url("live/" + key_); }
  pid_t pid() const { return relay_->proc.pid(); }
  fs::path file(const std::string& name) const { return relay_->dir.path() / name; }

  // ffmpeg publishing the clip in a loop, as the drone does.
  std::unique_ptr<Proc> publish() {
    ++publishers_;
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                 clip_, "-c", "copy", "-f", "flv", streamUrl()},
        file("publisher-" + std::to_string(publishers_) + ".log"));
    EXPECT_TRUE(relay_->waitForLog("is publishing to path", 20s, publishers_)) << relay_->output();
    return p;
  }
  // A reader as OBS is one: true when ffprobe finds the H.264 video.
  bool readerGetsVideo() {
    fs::path out = file("probe.txt");
    int st = runCommand({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries", "stream=codec_name",
                         "-of", "csv=p=0", streamUrl()},
                        out, 30s);
    return st == 0 && readFile(out).find("h264") != std::string::npos;
  }
  // A new publisher: true when ffmpeg sends 1 s of the clip and ends well.
  bool publisherGetsIn() {
    return runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip_, "-t", "1", "-c", "copy", "-f",
                       "flv", streamUrl()},
                      file("new-publisher.log"), 30s) == 0;
  }
  // The drone and OBS, one after the other.
  bool publisherAndReaderWork() {
    auto pub = publish();
    bool ok = readerGetsVideo() && pub->running();
    pub->stop(SIGKILL);
    return ok;
  }
  double cpuOver(std::chrono::milliseconds span) {
    double before = procCpuSeconds(pid());
    std::this_thread::sleep_for(span);
    return procCpuSeconds(pid()) - before;
  }
  // The relay's peak resident memory, scaled down where a sanitizer adds to it.
  long peakMiB() { return procStatusKb(pid(), "VmHWM") / 1024 / kMemoryScale; }
  long rssMiB() { return procStatusKb(pid(), "VmRSS") / 1024; }
  size_t logBytes() { return relay_->output().size(); }

  // Connections from 127.0.0.(2 + i % addresses), optionally through the handshake.
  std::vector<std::unique_ptr<RawClient>> flood(size_t count, int addresses, bool handshake) {
    std::vector<std::unique_ptr<RawClient>> out;
    for (size_t i = 0; i < count; ++i) {
      std::string source = "127.0.0." + std::to_string(2 + i % static_cast<size_t>(addresses));
      auto c = std::make_unique<RawClient>(relay_->port, 0, false, source.c_str());
      if (handshake) c->handshake();
      out.push_back(std::move(c));
    }
    return out;
  }

  // A raw publisher with the key, its chunks up to 1 MiB (see sendVideoRun).
  std::unique_ptr<RawClient> rawPublisher() {
    ++publishers_;
    auto p = std::make_unique<RawClient>(relay_->port);
    EXPECT_TRUE(p->handshake() && p->publish("live", key_));
    EXPECT_TRUE(relay_->waitForLog("is publishing to path", 20s, publishers_)) << relay_->output();
    EXPECT_TRUE(p->sendAll(chunk(ms::kSetChunkSize, 2, std::string("\x00\x10\x00\x00", 4))));
    return p;
  }
  // Readers that play and never read.
  std::vector<std::unique_ptr<RawClient>> stalledReaders(size_t count) {
    std::vector<std::unique_ptr<RawClient>> out;
    for (size_t i = 0; i < count; ++i) {
      auto r = std::make_unique<RawClient>(relay_->port, 4096);
      EXPECT_TRUE(r->handshake() && r->play("live", key_));
      out.push_back(std::move(r));
    }
    EXPECT_TRUE(relay_->waitForLog("is reading from path", 20s, count)) << relay_->output();
    return out;
  }

  std::unique_ptr<RelayProcess> relay_;
  std::string key_;
  size_t publishers_ = 0;
};

// What an attack cost the relay, for the reader of the test's output.
void figures(const std::string& what) { std::printf("figures: %s\n", what.c_str()); }
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


// Connections from `addresses` addresses from 127.0.0.2 on (127.0.0.2,
// 127.0.0.3, ... 127.0.1.0, ...), `perSecond` a second while it lives, each
// sending the first `bytes` of C0+C1 and nothing more; the newest 1,500 are
// held open, more than the relay keeps of such connections.
class Churn {
 public:
  Churn(int port, uint32_t addresses, size_t bytes, int perSecond = 14000) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &rl);
    thread_ = std::thread([=, this] { run(port, addresses, bytes, perSecond); });
  }
  ~Churn() { stop(); }
  // Ends the churn; the connections it opened a second.
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return rate_;
  }

 private:
  void run(int port, uint32_t addresses, size_t bytes, int perSecond) {
    std::string head(bytes, '\0');
    head[0] = 3;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> open;
    auto start = Clock::now();
    uint32_t n = 0;
    while (!stop_) {
      if (n >= std::chrono::duration<double>(Clock::now() - start).count() * perSecond) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd >= 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + n % addresses);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        open.push_back(fd);
      }
      if (open.size() > 1500 || (fd < 0 && !open.empty())) {
        ::close(open.front());
        open.pop_front();
      }
      ++n;
    }
    for (int fd : open) ::close(fd);
    rate_ = n / std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double rate_ = 0;
};

const std::string kPingRequest = chunk(ms::kUserControl, 2, std::string("\x00\x06\x00\x00\x00\x2A", 6));

// Whether the relay answers a ping on `c`: then it has handled everything
// that `c` sent before.
bool pingAnswered(RawClient& c) {
  return c.sendAll(kPingRequest) && c.readUntil(
                                        [](const ms::Message& m) {
                                          return m.type == ms::kUserControl && m.payload.size() >= 2 &&
                                                 m.payload[1] == 7;
                                        },
                                        30s);
}

// Whether the peer sends anything within `limit`.
bool answersWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

TEST_F(HostileTest, DescriptorLimitRefusesWithoutSpinningAndRecovers) {
  startRelay({"prlimit", "--nofile=64:64"});
  auto peers = flood(200, 2, false);
  std::this_thread::sleep_for(500ms);
  double cpu = cpuOver(2s);
  EXPECT_LT(cpu, 0.5) << "the relay spins at the descriptor limit";
  EXPECT_LT(logBytes(), 64u << 10);

  peers.clear();  // the peers leave
  auto left = Clock::now();
  EXPECT_TRUE(publisherAndReaderWork()) << relay_->output();
  double back = secondsSince(left);
  double idle = cpuOver(1s);
  EXPECT_LT(idle, 0.3);
  EXPECT_LT(logBytes(), 64u << 10);
  figures("descriptor limit 64, 200 connects: CPU " + std::to_string(cpu) + " s in 2 s, then " +
          std::to_string(idle) + " s in 1 s; log " + std::to_string(logBytes()) + " bytes; publisher and reader " +
          "served " + std::to_string(back) + " s after the peers left; peak RSS " +
          std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");

  peers = flood(200, 2, false);  // SIGTERM is read whatever the load
  EXPECT_EQ(relay_->proc.stop(SIGTERM, 5s), 0) << relay_->output().substr(0, 4000);
}

TEST_F(HostileTest, RepliesNobodyReadsAreBoundedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    size_t readPerSecond;  // 0: never reads
  };
  std::string createStream;
  ms::amf0Encode(createStream, AmfValue::str("createStream"));
  ms::amf0Encode(createStream, AmfValue::num(2));
  ms::amf0Encode(createStream, AmfValue::null());
  const Case cases[] = {
      {"pings, never read", kPingRequest, 0},
      {"createStream, never read", chunk(ms::kCommandAmf0, 3, createStream), 0},
      {"pings, read at 2 MB/s while sending 4 MB/s", kPingRequest, 2u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRelay();
    RawClient client(relay_->port, 4096);
    ASSERT_TRUE(client.handshake());
    // Before connect nothing but the handshake is answered.
    std::string early;
    for (int i = 0; i < 10; ++i) early += kPingRequest;
    ASSERT_TRUE(client.sendAll(early));
    EXPECT_FALSE(answersWithin(client.fd(), 300ms)) << "a ping was answered before connect";
    ASSERT_TRUE(client.command({AmfValue::str("connect"), AmfValue::num(1),
                                AmfValue::object({{"app", AmfValue::str("live")}})}));

    // 4 MB/s of requests in 16 ms steps, for at most 8 s or until the relay closes.
    std::string burst;
    while (burst.size() < (4u << 20) / 60) burst += c.request;
    char sink[65536];
    bool closed = false;
    auto began = Clock::now(), end = began + 8s;
    while (!closed && Clock::now() < end) {
      ssize_t n = ::send(client.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      for (size_t want = c.readPerSecond / 60; want > 0 && !closed;) {
        ssize_t r = ::recv(client.fd(), sink, std::min(want, sizeof sink), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        if (r <= 0) break;
        want -= static_cast<size_t>(r);
      }
      std::this_thread::sleep_for(16ms);
    }
    if (!closed) closed = client.closedWithin(3s);
    EXPECT_TRUE(closed) << relay_->output().substr(0, 4000);
    EXPECT_LT(peakMiB(), 32) << "peak resident memory in MiB";
    figures(std::string(c.name) + ": closed after " + std::to_string(secondsSince(began)) + " s; peak RSS " +
            std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");
    EXPECT_TRUE(relay_->proc.running());
  }
}

TEST_F(HostileTest, UnfinishedMessagesOfKeylessPeersAreBoundedAndThePublisherGoesOn) {
  startRelay();
  auto pub = publish();
  // Each peer announces a 16 MiB message in one chunk and sends 4 MiB of it.
  std::string header = chunk(ms::kSetChunkSize, 2, std::string("\x7F\xFF\xFF\xFF", 4));
  header += std::string("\x06\x00\x00\x00\xFF\xFF\xFF\x09\x01\x00\x00\x00", 12);
  auto peers = flood(40, 4, true);
  const std::string piece(64 << 10, 'v');
  for (auto& p : peers) {
    if (!p->sendAll(header)) continue;
    for (size_t sent = 0; sent < (4u << 20); sent += piece.size()) {
      if (::send(p->fd(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
  }
  for (auto& p : peers) EXPECT_TRUE(p->closedWithin(5s));
  EXPECT_LT(peakMiB(), 48) << "peak resident memory in MiB";
  figures("40 key-less peers with 4 MiB of a 16 MiB message each: peak RSS " +
          std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");
  EXPECT_TRUE(pub->running()) << pub->output();
  EXPECT_TRUE(readerGetsVideo()) << relay_->output().substr(0, 4000);
}

TEST_F(HostileTest, HugeMetadataWithTheKeyIsRelayedAsItCameAtLittleCost) {
  startRelay();
  // onMetaData whose first property is a strict array of 4 million nulls
  // (3.8 MiB; decoded whole, some 400 MiB of values), then the frame width.
  std::string meta;
  ms::amf0Encode(meta, AmfValue::str("onMetaData"));
  meta += std::string("\x08\x00\x00\x00\x02\x00\x05index\x0A\x00\x3D\x09\x00", 17) + std::string(4000000, '\x05');
  meta += std::string("\x00\x05width", 7);
  ms::amf0Encode(meta, AmfValue::num(320));
  meta += std::string("\x00\x00\x09", 3);
  auto tags = flvTags(clip_);
  ASSERT_FALSE(tags.empty());

  RawClient watcher(relay_->port);
  ASSERT_TRUE(watcher.handshake() && watcher.play("live", key_));
  RawClient pub(relay_->port);
  ASSERT_TRUE(pub.handshake() && pub.publish("live", key_));
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  double cpu = procCpuSeconds(pid());
  ASSERT_TRUE(pub.message(ms::kDataAmf0, 0, meta, 4));
  // Then the clip in a loop, half a second ahead of real time.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    auto start = Clock::now();
    uint32_t offset = 0;
    while (!stop) {
      for (const auto& t : tags) {
        if (t.type != ms::kAudio && t.type != ms::kVideo) continue;
        uint32_t ts = offset + t.timestamp;
        while (!stop && Clock::now() + 500ms < start + std::chrono::milliseconds(ts)) std::this_thread::sleep_for(10ms);
        if (stop || !pub.message(t.type, ts, t.payload)) return;
      }
      offset += tags.back().timestamp + 40;
    }
  });

  // Readers get the message as it was sent, and the video.
  bool same = false;
  EXPECT_TRUE(watcher.readUntil([&](const ms::Message& m) {
    same = m.payload == meta;
    return m.type == ms::kDataAmf0 && m.payload.find("onMetaData") == 3;
  })) << relay_->output().substr(0, 4000);
  EXPECT_TRUE(same) << "the metadata was not relayed as it came";
  EXPECT_TRUE(readerGetsVideo()) << relay_->output().substr(0, 4000);
  stop = true;
  feeder.join();
  cpu = procCpuSeconds(pid()) - cpu;
  EXPECT_LT(peakMiB(), 40) << "peak resident memory in MiB";
  figures("onMetaData of 3.8 MiB (4M nulls) with the key, relayed to two readers: peak RSS " +
          std::to_string(procStatusKb(pid(), "VmHWM")) + " kB; CPU " + std::to_string(cpu) + " s with the stream");
}

TEST_F(HostileTest, KeylessCommandsOfManyValuesAreRefusedAtLittleCost) {
  startRelay();
  // Commands of 64 KiB, each a strict array of 65,000 nulls: connect itself,
  // or FCPublish (let pass without an answer) after a small connect.
  auto huge = [](std::vector<AmfValue> head) {
    std::string body;
    for (const auto& v : head) ms::amf0Encode(body, v);
    body += std::string("\x0A\x00\x00\xFD\xE8", 5) + std::string(65000, '\x05');
    return chunk(ms::kCommandAmf0, 3, body);
  };
  const std::string hugeConnect = huge({AmfValue::str("connect"), AmfValue::num(1),
                                        AmfValue::object({{"app", AmfValue::str("live")}})});
  const std::string hugeAfterConnect = huge({AmfValue::str("FCPublish"), AmfValue::num(0), AmfValue::null()});
  // 4 connections, two of each kind, each connecting again when closed.
  std::atomic<bool> stop{false};
  std::atomic<size_t> connections{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 4; ++i) {
    attackers.emplace_back([&, i] {
      std::string source = "127.0.0." + std::to_string(2 + i);
      auto end = Clock::now() + 30s;
      while (!stop && Clock::now() < end) {
        RawClient c(relay_->port, 0, false, source.c_str());
        if (!c.handshake()) continue;
        ++connections;
        if (i % 2 && !c.command({AmfValue::str("connect"), AmfValue::num(1),
                                 AmfValue::object({{"app", AmfValue::str("live")}})})) {
          continue;
        }
        while (!stop && c.sendAll(i % 2 ? hugeAfterConnect : hugeConnect)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  size_t before = connections;
  double cpu = cpuOver(2s);
  size_t made = connections - before;
  auto served = Clock::now();
  EXPECT_TRUE(publisherAndReaderWork()) << relay_->output().substr(0, 4000);
  double wait = secondsSince(served);
  stop = true;
  for (auto& t : attackers) t.join();
  // Each connection had at least one command decoded (some 7 ms each when
  // decoded whole); refused early, one cost up to 2.1 ms under Wine on a loaded machine.
  ASSERT_GT(made, 0u);
  EXPECT_LT(cpu / double(made), 0.0035) << cpu << " s of CPU for " << made << " connections";
  figures("4 key-less connections sending 64 KiB commands of 65,000 nulls: CPU " + std::to_string(cpu) +
          " s in 2 s for " + std::to_string(made) + " connections; publisher and reader served in " +
          std::to_string(wait) + " s; peak RSS " + std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");
}

TEST_F(HostileTest, KeylessKeepAliveFloodNeitherStaysNorLocksOutTheDrone) {
  // 300 key-less connections against a cap of 224 (256 descriptors), each
  // sending an Acknowledgement every 2 s.
  startRelay({"prlimit", "--nofile=256:256"});
  auto peers = flood(300, 10, true);
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread keepAlive([&] {
    const std::string ack = chunk(ms::kAck, 2, std::string("\x00\x00\x10\x00", 4));
    while (!stop && Clock::now() - start < 16s) {
      for (auto& p : peers) ::send(p->fd(), ack.data(), ack.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  auto served = Clock::now();
  EXPECT_TRUE(publisherAndReaderWork()) << relay_->output().substr(0, 4000);
  figures("300 key-less keep-alive connections, cap 224: publisher and reader served in " +
          std::to_string(secondsSince(served)) + " s; CPU so far " + std::to_string(procCpuSeconds(pid())) +
          " s; peak RSS " + std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");
  // The time-out counts from accept, whatever the peers keep sending.
  std::this_thread::sleep_for(start + 13s - Clock::now());
  size_t open = 0;
  for (auto& p : peers) open += !p->closedWithin(0ms);
  stop = true;
  keepAlive.join();
  EXPECT_EQ(open, 0u);
}

TEST_F(HostileTest, ConnectionChurnWritesFewLinesAndClientBytesAreEscaped) {
  startRelay();
  size_t before = logBytes();
  auto end = Clock::now() + 10s;
  for (int i = 0; i < 3000 && Clock::now() < end; ++i) RawClient churn(relay_->port, 0, false, "127.0.0.2");
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(logBytes() - before, 16u << 10) << "log bytes for 3000 connections";
  figures("3000 connections opened and closed: " + std::to_string(logBytes() - before) + " log bytes, CPU " +
          std::to_string(procCpuSeconds(pid())) + " s");

  RawClient hostile(relay_->port);
  ASSERT_TRUE(hostile.handshake());
  ASSERT_TRUE(hostile.publish(std::string("li\x1b[2J\0ve", 9), key_));
  ASSERT_TRUE(relay_->waitForLog("refused: path not allowed")) << relay_->output();
  std::string log = relay_->output();
  EXPECT_NE(log.find("li\\x1b[2J\\x00ve/"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_TRUE(relay_->waitForLog("more lines about 127.0.0.2 left out", 15s)) << log;
}

// A publisher with the key floods the cache with a key frame and 2.5 million
// 1-byte frames; readers that never read join and get a key frame and 8 MiB
// of frames. The cache and every queue hold no more than their bounds, the
// drone and a player get in once the attacker has left, and the memory goes
// back when the readers leave.
TEST_F(HostileTest, PublisherFloodingTheCacheAndReadersIsBoundedAndTheMemoryGoesBack) {
  startRelay();
  auto attacker = rawPublisher();
  const std::string key = std::string("\x17\x01\x00\x00\x00", 5) + std::string(1000, 'K');
  auto began = Clock::now();
  ASSERT_TRUE(sendVideoRun(*attacker, key, 1) && sendVideoRun(*attacker, "\x27", 2500000));
  ASSERT_TRUE(pingAnswered(*attacker)) << relay_->output().substr(0, 4000);
  double flooded = secondsSince(began);
  long before = rssMiB();
  auto readers = stalledReaders(4);
  ASSERT_TRUE(sendVideoRun(*attacker, key, 1) &&
              sendVideoRun(*attacker, std::string("\x27\x01\x00\x00\x00", 5) + std::string(4091, 'F'), 2000));
  ASSERT_TRUE(pingAnswered(*attacker)) << relay_->output().substr(0, 4000);
  long peak = peakMiB();
  EXPECT_LT(peak, 64) << "peak resident memory in MiB";
  double cpu = procCpuSeconds(pid());

  attacker.reset();
  ASSERT_TRUE(relay_->waitForLog("stopped publishing")) << relay_->output().substr(0, 4000);
  auto served = Clock::now();
  EXPECT_TRUE(publisherAndReaderWork()) << relay_->output().substr(0, 4000);
  double serving = secondsSince(served);
  long withReaders = rssMiB();

  // What the readers held goes back to the system.
  readers.clear();
  auto left = Clock::now();
  long rss = withReaders;
  while (rss > before + 2 + kQuarantineMiB && Clock::now() - left < 5s) {
    std::this_thread::sleep_for(100ms);
    rss = rssMiB();
  }
  EXPECT_LE(rss, before + 2 + kQuarantineMiB) << "resident memory in MiB after the readers left";
  figures("key frame and 2.5 M 1-byte frames in " + std::to_string(flooded) + " s, 4 readers that never read: " +
          "peak RSS " + std::to_string(peak * kMemoryScale) + " MiB, CPU " + std::to_string(cpu) +
          " s; publisher and reader served in " + std::to_string(serving) + " s; RSS " + std::to_string(before) +
          " MiB before the readers, " + std::to_string(withReaders) + " MiB with them, " + std::to_string(rss) +
          " MiB after");
}

// A publisher with the key sends runs of video sequence headers to a reader
// that takes 4 KiB a second. The reader's queue keeps only the latest header
// and stays bounded, trimming it costs no more than the headers it drops (the
// relay stays nearly idle and new clients get in meanwhile), and the "too
// slow" warning is limited like the other lines about one address: 50 in
// each window of 10 s.
TEST_F(HostileTest, CodecRecordsToASlowReaderAreTrimmedCheaply) {
  struct Case {
    const char* name;
    size_t size;  // of each header
    size_t count;
  };
  const Case cases[] = {
      {"400,000 4-byte headers", 4, 400000},
      {"2,000 64 KiB headers", 64u << 10, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRelay();
    auto started = Clock::now();
    RawClient reader(relay_->port, 4096);
    ASSERT_TRUE(reader.handshake() && reader.play("live", key_));
    ASSERT_TRUE(relay_->waitForLog("is reading from path")) << relay_->output();
    std::atomic<bool> stop{false}, sent{false};
    std::thread slow([&] {
      char buf[4096];
      while (!stop) {
        ::recv(reader.fd(), buf, sizeof buf, MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    auto pub = rawPublisher();
    double cpu = procCpuSeconds(pid());
    auto began = Clock::now();
    std::thread sender([&] {
      EXPECT_TRUE(sendVideoRun(*pub, std::string("\x17\x00", 2) + std::string(c.size - 2, 'H'), c.count));
      sent = true;
    });
    double slowest = 0;
    while (!sent || Clock::now() - began < 2s) {
      auto t = Clock::now();
      RawClient probe(relay_->port);
      EXPECT_TRUE(probe.handshake());
      slowest = std::max(slowest, secondsSince(t));
      std::this_thread::sleep_for(200ms);
    }
    sender.join();
    EXPECT_TRUE(pingAnswered(*pub)) << relay_->output().substr(0, 4000);
    cpu = procCpuSeconds(pid()) - cpu;
    stop = true;
    slow.join();

    EXPECT_LT(slowest, 2.0) << "seconds a new client waited for its handshake";
    EXPECT_LT(cpu, 1.5) << "the relay's CPU seconds for the attack";
    EXPECT_LT(peakMiB(), 48) << "peak resident memory in MiB";
    std::string log = relay_->output();
    size_t warnings = 0;
    for (auto at = log.find("reader too slow"); at != std::string::npos; at = log.find("reader too slow", at + 1)) {
      ++warnings;
    }
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 50 * (1 + static_cast<size_t>(secondsSince(started) / 10)));
    EXPECT_FALSE(reader.closedWithin(0ms)) << "the slow reader is served on";
    figures(std::string(c.name) + " to a slow reader: CPU " + std::to_string(cpu) + " s in " +
            std::to_string(secondsSince(began)) + " s, slowest handshake " + std::to_string(slowest) +
            " s, log " + std::to_string(log.size()) + " bytes, peak RSS " +
            std::to_string(procStatusKb(pid(), "VmHWM")) + " kB");
  }
}

// About 14,000 connections a second from many addresses, each sending part
// of C1 and nothing more: the readers and new publishers of 127.0.0.1, who
// finish their handshake at once, all get in.
TEST_F(HostileTest, ChurnFromManyAddressesLetsHonestClientsIn) {
  for (uint32_t addresses : {500u, 40u}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    startRelay();
    auto drone = publish();
    double cpu = procCpuSeconds(pid());
    Churn churn(relay_->port, addresses, 700);
    std::this_thread::sleep_for(1s);
    int readers = 0, publishers = 0;
    auto began = Clock::now();
    for (int i = 0; i < 4; ++i) readers += readerGetsVideo();
    double readersTook = secondsSince(began);
    drone->stop(SIGKILL);
    began = Clock::now();
    for (int i = 0; i < 4; ++i) publishers += publisherGetsIn();
    double publishersTook = secondsSince(began);
    double rate = churn.stop();
    cpu = procCpuSeconds(pid()) - cpu;
    EXPECT_EQ(readers, 4) << relay_->output().substr(0, 4000);
    EXPECT_EQ(publishers, 4) << readFile(file("new-publisher.log"));
    EXPECT_TRUE(relay_->waitForLog("made room for a new connection")) << "the flood filled the relay";
    std::istringstream log(relay_->output());
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.find("[conn 127.0.0.1:") == std::string::npos || line.find("made room") == std::string::npos)
          << line;
    }
    figures(std::to_string(addresses) + " addresses, " + std::to_string(static_cast<int>(rate)) +
            " connections/s: " + std::to_string(readers) + "/4 readers in " + std::to_string(readersTook) + " s, " +
            std::to_string(publishers) + "/4 publishers in " + std::to_string(publishersTook) + " s; relay CPU " +
            std::to_string(cpu) + " s");
  }
}

// Someone with the key publishing whenever they can, and again at once when
// refused, against the drone's encoder: the path stays the drone's.
TEST_F(HostileTest, KeyHolderPublishingInALoopCannotTakeThePath) {
  startRelay();
  auto drone = publish();
  int attempts = 0, refused = 0, accepted = 0;
  for (auto end = Clock::now() + 6s; Clock::now() < end; ++attempts) {
    RawClient attacker(relay_->port, 0, false, "127.0.0.2");
    ASSERT_TRUE(attacker.handshake() && attacker.publish("live", key_));
    std::string code = attacker.statusCode();
    refused += code == "NetStream.Publish.BadName" && attacker.closedWithin(5s);
    accepted += code == "NetStream.Publish.Start";
  }
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(refused, attempts);
  EXPECT_TRUE(drone->running()) << drone->output();
  EXPECT_EQ(relay_->output().find("replaced by a new publisher"), std::string::npos);
  EXPECT_TRUE(readerGetsVideo()) << relay_->output().substr(0, 4000);
  EXPECT_LT(logBytes(), 64u << 10);
  figures(std::to_string(attempts) + " publishes from a peer with the key in 6 s, " + std::to_string(refused) +
          " refused; log " + std::to_string(logBytes()) + " bytes");
}

}  // namespace
