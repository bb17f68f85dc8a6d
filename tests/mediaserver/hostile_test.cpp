// The relay against careless and hostile peers: descriptor exhaustion,
// replies that nobody reads, unfinished messages, key-less connections that
// keep talking, and floods of log lines. Every load is bounded in count and
// time and stays on loopback; the floods come from 127.0.0.2 and up, the
// honest clients (ffmpeg, ffprobe) from 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>

#include "harness.h"

using namespace relaytest;
using orvelo::mediaserver::AmfValue;
namespace ms = orvelo::mediaserver;

namespace {

// Under AddressSanitizer the relay carries shadow memory and a quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryScale = 4;
#else
constexpr long kMemoryScale = 1;
#endif

class HostileTest : public ClipTest {
 protected:
  void startRelay(std::vector<std::string> wrapper = {}) {
    key_ = randomKey();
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

  std::unique_ptr<RelayProcess> relay_;
  std::string key_;
  size_t publishers_ = 0;
};

// What an attack cost the relay, for the reader of the test's output.
void figures(const std::string& what) { std::printf("figures: %s\n", what.c_str()); }
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


std::string chunk(uint8_t type, uint32_t csid, const std::string& body, uint32_t chunkSize = 128) {
  std::string out;
  ms::writeChunks(out, csid, type, 0, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(), chunkSize);
  return out;
}
const std::string kPingRequest = chunk(ms::kUserControl, 2, std::string("\x00\x06\x00\x00\x00\x2A", 6));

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

}  // namespace
