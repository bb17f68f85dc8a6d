// The relay benchmark's own clients against the relay: the latency tool
// (publisher and measuring reader) and the load client (many readers that
// check what they receive). Their figures are not checked here, only that
// they see every message and that their checks catch a broken stream.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

using namespace relaytest;

namespace {

std::string tool(const std::string& name) {
  const char* dir = std::getenv("ORVELO_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// The number after "name=" in a tool's output, or -1.
long figure(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\\b" + name + "=(-?[0-9]+)"))) return -1;
  return std::stol(m[1]);
}

// One FLV tag; `body` as the message carries it.
std::string flvTag(uint8_t type, uint32_t ts, const std::string& body) {
  std::string t;
  t += static_cast<char>(type);
  for (int s : {16, 8, 0}) t += static_cast<char>(body.size() >> s);
  for (int s : {16, 8, 0}) t += static_cast<char>(ts >> s);
  t += static_cast<char>(ts >> 24);
  t += std::string(3, '\0');
  t += body;
  uint32_t size = static_cast<uint32_t>(body.size() + 11);
  for (int s : {24, 16, 8, 0}) t += static_cast<char>(size >> s);
  return t;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A video message with one NAL unit of `nal` bytes whose length field says
// `declared`.
std::string h264Frame(bool key, size_t nal, size_t declared) {
  return std::string{char(key ? 0x17 : 0x27), 1, 0, 0, 0} + be32(static_cast<uint32_t>(declared)) +
         std::string(nal, char(key ? 0x65 : 0x41));
}

// 3 s of a stream of 10 video frames per second (a key frame each second)
// and 20 audio frames; the message at 1500 ms is spoilt by `spoil`.
enum class Spoil { AudioTimestampBack, VideoCutShort };
std::string brokenClip(Spoil spoil) {
  std::string flv("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  flv += flvTag(9, 0, std::string("\x17\0\0\0\0\x01\x42\xc0\x1e\xff\xe1\0\x04\x67\x42\xc0\x1e\x01\0\x02\x68\xce", 22));
  flv += flvTag(8, 0, std::string("\xaf\0\x12\x10", 4));
  for (uint32_t ts = 0; ts < 3000; ts += 50) {
    bool spoilt = ts == 1500;
    if (ts % 100 == 0) {
      size_t nal = 200 + ts / 10;  // payloads differ from frame to frame
      flv += flvTag(9, ts, h264Frame(ts % 1000 == 0, nal, spoilt && spoil == Spoil::VideoCutShort ? nal + 10 : nal));
    }
    uint32_t ats = spoilt && spoil == Spoil::AudioTimestampBack ? ts - 100 : ts;
    flv += flvTag(8, ats, std::string("\xaf\x01", 2) + std::string(40 + ts / 50, 'a'));
  }
  return flv;
}

class BenchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = randomKey();
    relay_ = std::make_unique<RelayProcess>(engineConfig(key_));
    ASSERT_GT(relay_->port, 0) << relay_->output();
  }
  std::string url() const { return relay_->url("live/" + key_); }
  fs::path file(const std::string& name) const { return relay_->dir.path() / name; }

  // Publishes `clip` with rtmp_latency, opens `readers` load readers, and
  // measures a window of `window`; the outputs of both tools.
  std::pair<std::string, std::string> measure(const std::string& clip, int readers, std::chrono::seconds window) {
    std::string run = std::to_string(runs_++);
    Proc latency({tool("rtmp_latency"), url(), clip, "60"}, file("latency-" + run + ".txt"));
    std::this_thread::sleep_for(1s);
    Proc load({tool("rtmp_load"), url(), std::to_string(readers), "60"}, file("load-" + run + ".txt"));
    auto end = Clock::now() + 40s;
    while (Clock::now() < end && load.running() && load.output().find("ready") == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(load.output().find("ready"), std::string::npos) << load.output();
    latency.signal(SIGUSR1);
    load.signal(SIGUSR1);
    std::this_thread::sleep_for(window);
    latency.signal(SIGUSR2);
    load.signal(SIGUSR2);
    EXPECT_EQ(load.wait(20s), 0) << load.output();
    while (Clock::now() < end + 20s && latency.output().find("matched=") == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(latency.stop(), 0) << latency.output();
    return {latency.output(), load.output()};
  }

  std::string key_;
  std::unique_ptr<RelayProcess> relay_;
  int runs_ = 0;
};

// More readers than the relay lets in unplayed from one address, and a
// clip shorter than the run, so that the publisher loops it.
TEST_F(BenchToolsTest, EveryMessageArrivesAndEveryReaderGetsItAll) {
  TempDir media;
  std::string clip = makeTestClip(media.path());
  ASSERT_NE(clip, "") << readFile(media.path() / "clip.log");
  auto [latency, load] = measure(clip, 40, 5s);
  EXPECT_GT(figure(latency, "matched"), 100) << latency;
  EXPECT_EQ(figure(latency, "lost"), 0) << latency;
  EXPECT_GT(figure(latency, "read_bytes"), 0) << latency;
  EXPECT_EQ(figure(load, "joined"), 40) << load;
  EXPECT_EQ(figure(load, "failed"), 0) << load;
  EXPECT_EQ(figure(load, "faults"), 0) << load;
  EXPECT_EQ(figure(load, "behind"), 0) << load;
}

TEST_F(BenchToolsTest, LoadReadersFailOnABrokenStream) {
  for (Spoil spoil : {Spoil::AudioTimestampBack, Spoil::VideoCutShort}) {
    SCOPED_TRACE(spoil == Spoil::AudioTimestampBack ? "audio timestamp back" : "video cut short");
    fs::path clip = file("broken.flv");
    writeFile(clip, brokenClip(spoil));
    auto [latency, load] = measure(clip.string(), 5, 4s);
    EXPECT_EQ(figure(load, "faults"), 5) << load;
  }
}

}  // namespace
