// The relay's read-only control API with real publishers and readers: what a
// live stream looks like in it, from ffmpeg and from an Enhanced RTMP HEVC
// publisher; and the codec records it reads, made by ffmpeg's encoders.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "mediaserver/codec_info.h"

using namespace relaytest;
using nlohmann::json;
namespace ms = orvelo::mediaserver;

namespace {

// One GET on 127.0.0.1:port with the given Host; the status line and body.
std::pair<std::string, std::string> httpGet(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto body = got.find("\r\n\r\n");
  return {got.substr(0, got.find("\r\n")), body == std::string::npos ? "" : got.substr(body + 4)};
}

// The Annex B NAL units of an elementary stream that ffmpeg encodes.
std::vector<std::string> encodeNals(const fs::path& dir, const std::vector<std::string>& codecArgs,
                                    const std::string& size, const std::string& format) {
  fs::path out = dir / ("nals." + format);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=30", "-frames:v", "1", "-pix_fmt", "yuv420p"};
  argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
  argv.insert(argv.end(), {"-f", format, out.string()});
  EXPECT_EQ(runCommand(argv, dir / "encode.log"), 0) << readFile(dir / "encode.log");
  std::string es = readFile(out);
  std::vector<std::string> nals;
  size_t at = es.find(std::string("\0\0\1", 3));
  while (at != std::string::npos) {
    size_t start = at + 3, next = es.find(std::string("\0\0\1", 3), start);
    std::string nal = es.substr(start, next == std::string::npos ? std::string::npos : next - start);
    while (!nal.empty() && nal.back() == '\0') nal.pop_back();
    nals.push_back(nal);
    at = next;
  }
  return nals;
}

std::string u16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// An Enhanced RTMP HEVC SequenceStart body around the encoder's SPS.
std::string hevcSequenceStart(const std::vector<std::string>& nals) {
  std::string record(23, '\0');
  record[0] = 1;
  record[22] = 1;  // one array
  for (const auto& nal : nals) {
    if (!nal.empty() && (nal[0] >> 1 & 0x3F) == 33) record += std::string("\x21\x00\x01", 3) + u16(nal.size()) + nal;
  }
  return std::string("\x90hvc1", 5) + record;
}

// A legacy AVC sequence header body around the encoder's SPS.
std::string avcSequenceHeader(const std::vector<std::string>& nals) {
  std::string record = std::string("\x01\x64\x00\x1F\xFF\xE1", 6);
  for (const auto& nal : nals) {
    if (!nal.empty() && (nal[0] & 0x1F) == 7) record += u16(nal.size()) + nal;
  }
  return std::string("\x17\x00\x00\x00\x00", 5) + record;
}

TEST(CodecInfo, FrameSizeAndRateFromTheEncodersParameterSets) {
  TempDir dir;
  // Odd sizes need the cropping window; x264 writes the frame rate in its VUI.
  std::string body = avcSequenceHeader(encodeNals(dir.path(), {"-c:v", "libx264"}, "1282x722", "h264"));
  auto avc = ms::videoConfigInfo(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_TRUE(avc);
  EXPECT_EQ(avc->width, 1282);
  EXPECT_EQ(avc->height, 722);
  EXPECT_DOUBLE_EQ(avc->fps, 30);

  body = hevcSequenceStart(encodeNals(dir.path(), {"-c:v", "libx265", "-x265-params", "log-level=error"}, "642x362", "hevc"));
  auto hevc = ms::videoConfigInfo(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->width, 642);
  EXPECT_EQ(hevc->height, 362);

  // Truncated records are refused, never read past their end.
  for (size_t cut = 0; cut < body.size(); cut += 7) {
    std::string part = body.substr(0, cut);
    auto info = ms::videoConfigInfo(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    if (info) {
      EXPECT_EQ(info->width, 642) << cut;
    }
  }

  struct Aac {
    std::string asc;
    int rate, channels;
  } aac[] = {{"\x11\x90", 48000, 2}, {"\x12\x10", 44100, 2}, {"\x13\x08", 24000, 1}, {"\x11\x98", 48000, 3}};
  for (const auto& a : aac) {
    std::string msg = std::string("\xAF\x00", 2) + a.asc;
    auto info = ms::audioConfigInfo(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, a.rate);
    EXPECT_EQ(info->channels, a.channels);
  }
}

class ApiTest : public ::testing::Test {
 protected:
  void startRelay(const std::string& apiHost = "127.0.0.1") {
    key_ = randomKey();
    apiPort_ = orvelo::testing::freePort();
    relay_ = std::make_unique<RelayProcess>(
        engineConfig(key_),
        std::vector<std::string>{"env", "MTX_API=yes", "MTX_APIADDRESS=" + apiHost + ":" + std::to_string(apiPort_)});
  }
  std::string streamUrl() const { return relay_->url("live/" + key_); }
  fs::path file(const std::string& name) const { return relay_->dir.path() / name; }

  // The path of the stream as the API shows it, or null.
  json path() {
    auto [status, body] = httpGet(apiPort_, "/v3/paths/get/live/" + key_);
    if (status.find(" 200 ") == std::string::npos) return nullptr;
    return json::parse(body, nullptr, false);
  }
  // Polls the path until `ok` holds; the last answer either way.
  json waitFor(const std::function<bool(const json&)>& ok, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    json p;
    do {
      p = path();
      if (!p.is_null() && !p.is_discarded() && ok(p)) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return p;
  }
  std::unique_ptr<Proc> publisher(const std::string& log) {
    return std::make_unique<Proc>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                 "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                                 "-t", "60", "-f", "flv", streamUrl()},
        file(log));
  }

  std::unique_ptr<RelayProcess> relay_;
  std::string key_;
  int apiPort_ = 0;
};

TEST_F(ApiTest, LiveStreamShowsItsFormReadersAndEnd) {
  startRelay();
  ASSERT_TRUE(relay_->waitForLog("[API] listener opened on 127.0.0.1:" + std::to_string(apiPort_)))
      << relay_->output();
  auto pub = publisher("pub1.log");
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output() << pub->output();
  auto live = [](const json& p) { return p["ready"] == true && !p["orvelo"]["video"].is_null() && !p["orvelo"]["audio"].is_null(); };
  json p = waitFor(live, 2s);
  ASSERT_TRUE(live(p)) << p.dump();
  EXPECT_EQ(p["name"], "live/" + key_);
  EXPECT_EQ(p["tracks"], json({"H264", "MPEG-4 Audio"}));
  EXPECT_EQ(p["source"]["type"], "rtmpConn");
  EXPECT_TRUE(p["readyTime"].is_string());
  EXPECT_EQ(p["orvelo"]["video"], json({{"width", 1280}, {"height", 720}, {"fps", 25.0}}));
  EXPECT_EQ(p["orvelo"]["audio"], json({{"sampleRate", 48000}, {"channels", 2}}));
  EXPECT_EQ(p["orvelo"]["publisherAddress"].get<std::string>().rfind("127.0.0.1:", 0), 0u);

  Proc r1({"rtmpdump", "-q", "-v", "-r", streamUrl(), "-o", "/dev/null"}, file("r1.log"));
  Proc r2({"rtmpdump", "-q", "-v", "-r", streamUrl(), "-o", "/dev/null"}, file("r2.log"));
  p = waitFor([](const json& p) { return p["orvelo"]["readerCount"] == 2 && p["orvelo"]["bitrateKbps"] > 0; }, 10s);
  EXPECT_EQ(p["orvelo"]["readerCount"], 2) << p.dump();
  EXPECT_EQ(p["readers"].size(), 2u);
  EXPECT_GT(p["bytesReceived"].get<uint64_t>(), 0u);
  EXPECT_GT(p["bytesSent"].get<uint64_t>(), 0u);
  EXPECT_GT(p["orvelo"]["bitrateKbps"].get<double>(), 0);

  // The publisher leaves: not ready at once (the readers keep the path).
  pub->stop(SIGKILL);
  p = waitFor([](const json& p) { return p["ready"] == false; }, 1s);
  EXPECT_EQ(p["ready"], false) << p.dump();
  EXPECT_TRUE(p["source"].is_null());

  // A publisher that goes silent: not ready after the relay's time-out; it
  // counts as a reconnection of the path.
  auto silent = publisher("pub2.log");
  p = waitFor([](const json& p) { return p["ready"] == true; }, 10s);
  EXPECT_EQ(p["orvelo"]["reconnects"], 1) << p.dump();
  silent->signal(SIGSTOP);
  p = waitFor([](const json& p) { return p["ready"] == false; }, 13s);
  EXPECT_EQ(p["ready"], false) << p.dump();
  silent->signal(SIGCONT);
}

TEST_F(ApiTest, HevcEnhancedPublisherReportsItsSize) {
  startRelay();
  ASSERT_TRUE(relay_->waitForLog("[API] listener opened")) << relay_->output();
  std::string body = hevcSequenceStart(
      encodeNals(relay_->dir.path(), {"-c:v", "libx265", "-x265-params", "log-level=error"}, "642x362", "hevc"));
  RawClient pub(relay_->port);
  ASSERT_TRUE(pub.handshake());
  ASSERT_TRUE(pub.publish("live", key_));
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  ASSERT_TRUE(pub.message(ms::kVideo, 0, body));
  json p = waitFor([](const json& p) { return !p["orvelo"]["video"].is_null(); }, 5s);
  EXPECT_EQ(p["tracks"], json({"H265"})) << p.dump();
  EXPECT_EQ(p["orvelo"]["video"]["width"], 642) << p.dump();
  EXPECT_EQ(p["orvelo"]["video"]["height"], 362);
}

// A drone's app that mixes into its H.264/AAC stream, one in 25, audio and
// video tags and data messages no player takes, and sends AAC audio before
// its sequence header: the relay drops and counts them, keeps the publisher, and players
// decode the stream.
TEST_F(ApiTest, OddTagsOfADroneAreDroppedAndCounted) {
  startRelay();
  ASSERT_TRUE(relay_->waitForLog("[API] listener opened")) << relay_->output();
  std::string clip = makeTestClip(relay_->dir.path());
  ASSERT_NE(clip, "");
  OddTagPublisher pub(relay_->port, key_, clip);
  ASSERT_TRUE(pub.publishing());
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  auto began = Clock::now();
  std::this_thread::sleep_for(1s);
  fs::path probeOut = file("probe.txt");
  int st = runCommand({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                       "stream=codec_type,codec_name", "-of", "csv=p=0", streamUrl()},
                      probeOut, 30s);
  std::string streams = readFile(probeOut);
  EXPECT_EQ(st, 0) << streams;
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
  // ffplay plays a live stream until stopped: a few seconds without a word
  // at its error level.
  Proc ffplay({"env", "SDL_AUDIODRIVER=dummy", "ffplay", "-v", "error", "-nodisp", "-autoexit", streamUrl()},
              file("ffplay.log"));
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(ffplay.running()) << ffplay.output();
  ffplay.stop(SIGKILL);
  EXPECT_EQ(ffplay.output(), "");
  pub.stop();
  json p = waitFor([&](const json& p) { return p["orvelo"]["droppedMessages"] == pub.oddSent(); }, 2s);
  EXPECT_EQ(p["orvelo"]["droppedMessages"], pub.oddSent()) << p.dump();
  EXPECT_TRUE(pub.everyKindSent()) << pub.oddSent();
  EXPECT_EQ(p["ready"], true);
  EXPECT_FALSE(pub.client().closedWithin(0ms));
  // Told in the log, not once per message.
  EXPECT_TRUE(relay_->waitForLog("messages that players would not take")) << relay_->output();
  std::string out = relay_->output();
  size_t lines = 0;
  const std::string line = "would not take";
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  EXPECT_LE(lines, size_t(seconds / 10 + 1)) << out;
}

TEST_F(ApiTest, AnswersLoopbackNamesOnlyAndHoldsItsBounds) {
  startRelay();
  ASSERT_TRUE(relay_->waitForLog("[API] listener opened")) << relay_->output();
  EXPECT_NE(httpGet(apiPort_, "/v3/paths/list").first.find(" 200 "), std::string::npos);
  EXPECT_NE(httpGet(apiPort_, "/v3/paths/list", "localhost:" + std::to_string(apiPort_)).first.find(" 200 "),
            std::string::npos);
  // A page that pointed a name of its own at this machine (DNS rebinding).
  EXPECT_NE(httpGet(apiPort_, "/v3/paths/list", "attacker.example:" + std::to_string(apiPort_)).first.find(" 403 "),
            std::string::npos);
  EXPECT_NE(httpGet(apiPort_, "/v3/paths/get/live/nothing").first.find(" 404 "), std::string::npos);

  // Idle connections are dropped after their time-out; an endless request
  // is cut off; the API answers again afterwards.
  RawClient endless(apiPort_);
  endless.sendAll("GET /" + std::string(16 << 10, 'a'));
  EXPECT_TRUE(endless.closedWithin(2s));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(apiPort_));
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(8s));
  EXPECT_NE(httpGet(apiPort_, "/v3/paths/list").first.find(" 200 "), std::string::npos);
}

// The preview: the path's live stream as fragmented MP4 on the API, to
// ffprobe and ffmpeg, from a publisher whose H.264 has B-frames.
class PreviewTest : public ApiTest {
 protected:
  // A heavy stream (about 24 Mbit/s of noise, from a clip made first) fills
  // a stalled client's socket in moments.
  void startPublishing(bool heavy = false) {
    startRelay();
    ASSERT_TRUE(relay_->waitForLog("[API] listener opened")) << relay_->output();
    std::vector<std::string> encode = {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "25", "-pix_fmt",
                                       "yuv420p", "-c:a", "aac"};
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     heavy ? "nullsrc=s=320x240:r=25,geq=random(1)*255:128:128"
                                           : "testsrc=size=320x240:rate=25",
                                     "-f", "lavfi", "-i", "sine=sample_rate=48000"};
    if (heavy) {
      argv.insert(argv.end(), {"-t", "4", "-qp", "0"});
      argv.insert(argv.end(), encode.begin(), encode.end());
      argv.push_back(file("noise.flv").string());
      ASSERT_EQ(runCommand(argv, file("noise.log"), 120s), 0) << readFile(file("noise.log"));
      argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
              file("noise.flv").string(), "-c", "copy"};
    } else {
      argv.insert(argv.begin() + 4, "-re");
      argv.insert(argv.end(), {"-t", "90"});
      argv.insert(argv.end(), encode.begin(), encode.end());
    }
    argv.insert(argv.end(), {"-f", "flv", streamUrl()});
    pub_ = std::make_unique<Proc>(argv, file("pub.log"));
    json p = waitFor([](const json& p) { return !p["orvelo"]["video"].is_null() && !p["orvelo"]["audio"].is_null(); },
                     20s);
    ASSERT_FALSE(p["orvelo"]["video"].is_null()) << p.dump() << pub_->output() << relay_->output();
  }
  std::string previewUrl() const { return "http://127.0.0.1:" + std::to_string(apiPort_) + previewTarget(); }
  std::string previewTarget() const { return "/orvelo/preview/live/" + key_; }

  // Sends a preview request on `c` and reads the answer's head.
  std::string requestPreview(RawClient& c) {
    c.sendAll("GET " + previewTarget() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.fd(), &ch, 1, 0) == 1) head += ch;
    return head;
  }

  std::unique_ptr<Proc> pub_;
};

TEST_F(PreviewTest, FfprobeAndFfmpegReadTheLiveStreamFromAKeyFrame) {
  startPublishing();
  RawClient head(apiPort_);
  std::string h = requestPreview(head);
  EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nContent-Type: video/mp4; codecs=\"avc1."), std::string::npos) << h;
  EXPECT_NE(h.find(",mp4a.40.2\"\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nConnection: close\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Content-Length"), std::string::npos) << h;

  fs::path out = file("streams.txt");
  EXPECT_EQ(runCommand({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                        "stream=codec_name,width,height,sample_rate", "-of", "csv=p=0", previewUrl()},
                       out, 30s),
            0)
      << readFile(out);
  EXPECT_EQ(readFile(out), "h264,320,240\naac,48000\n");

  // Packets: video from a key frame, decode times rising in each track, and
  // the B-frames' composition offsets kept.
  out = file("packets.txt");
  EXPECT_EQ(runCommand({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-read_intervals", "%+3",
                        "-show_entries", "packet=stream_index,pts,dts,flags", "-of", "csv=p=0", previewUrl()},
                       out, 30s),
            0)
      << readFile(out);
  std::istringstream lines(readFile(out));
  std::string line;
  long lastDts[2] = {-1, -1};
  size_t counts[2] = {0, 0}, reordered = 0;
  bool firstKey = false;
  while (std::getline(lines, line)) {
    int stream = 0;
    long pts = 0, dts = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%d,%ld,%ld,%7s", &stream, &pts, &dts, flags) != 4 || stream < 0 || stream > 1) {
      ADD_FAILURE() << line;
      continue;
    }
    if (stream == 0 && counts[0] == 0) firstKey = flags[0] == 'K';
    EXPECT_GT(dts, lastDts[stream]) << line;
    lastDts[stream] = dts;
    ++counts[stream];
    reordered += stream == 0 && pts != dts;
  }
  EXPECT_TRUE(firstKey);
  EXPECT_GE(counts[0], 50u);
  EXPECT_GE(counts[1], 100u);
  EXPECT_GT(reordered, 0u);

  // ffmpeg decodes a few seconds without a word at its error level; the
  // preview shows in the API as one, not as a reader of the stream.
  Proc decode({"ffmpeg", "-hide_banner", "-v", "error", "-rw_timeout", "15000000", "-i", previewUrl(), "-t", "4",
               "-map", "0:v", "-f", "framecrc", file("frames.txt").string()},
              file("decode.log"));
  json p = waitFor([](const json& p) { return p["orvelo"]["previewCount"] == 2; }, 5s);
  EXPECT_EQ(p["orvelo"]["previewCount"], 2) << p.dump();
  EXPECT_EQ(p["orvelo"]["readerCount"], 0);
  EXPECT_EQ(p["readers"].size(), 0u);
  EXPECT_EQ(decode.wait(30s), 0) << decode.output();
  EXPECT_EQ(decode.output(), "");
  std::istringstream frames(readFile(file("frames.txt")));
  size_t decoded = 0;
  while (std::getline(frames, line)) decoded += line.rfind("0,", 0) == 0;
  EXPECT_GE(decoded, 90u) << "4 s at 25 fps";

  auto [status, body] = httpGet(apiPort_, "/orvelo/preview/live/nothing");
  EXPECT_NE(status.find(" 404 "), std::string::npos) << status;
  EXPECT_EQ(json::parse(body, nullptr, false)["error"], "path not publishing") << body;
  EXPECT_NE(httpGet(apiPort_, previewTarget(), "attacker.example").first.find(" 403 "), std::string::npos);
}

// A publisher whose times cross the 32-bit wrap of RTMP times (as they do
// 49.7 days into a stream) a few seconds in: the preview's decode times go
// on rising in each track, past 2^32 ms.
TEST_F(PreviewTest, DecodeTimesGoOnPastTheWrapOfRtmpTimes) {
  startRelay();
  ASSERT_TRUE(relay_->waitForLog("[API] listener opened")) << relay_->output();
  std::string clip = makeTestClip(relay_->dir.path());
  ASSERT_NE(clip, "");
  ClipPublisher pub(relay_->port, key_, clip, [](ms::Message t) { return std::vector{t}; }, 0xFFFFFFFFu - 6000);
  ASSERT_TRUE(pub.publishing());
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  std::this_thread::sleep_for(1s);  // a key frame in the path's cache

  fs::path out = file("packets.txt");
  EXPECT_EQ(runCommand({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-read_intervals", "%+10",
                        "-show_entries", "packet=stream_index,dts", "-of", "csv=p=0", previewUrl()},
                       out, 40s),
            0)
      << readFile(out);
  std::istringstream lines(readFile(out));
  const double kWrapSeconds = 4294967.296;
  double first[2] = {-1, -1}, last[2] = {-1, -1};
  long lastDts[2] = {-1, -1};
  for (std::string line; std::getline(lines, line);) {
    int stream = 0;
    long dts = 0;
    if (std::sscanf(line.c_str(), "%d,%ld", &stream, &dts) != 2 || stream < 0 || stream > 1) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_GT(dts, lastDts[stream]) << "stream " << stream << ": " << line;
    lastDts[stream] = dts;
    double seconds = double(dts) / (stream == 0 ? 1000 : 44100);
    if (first[stream] < 0) first[stream] = seconds;
    last[stream] = seconds;
  }
  for (int stream : {0, 1}) {
    EXPECT_LT(first[stream], kWrapSeconds) << "stream " << stream << " starts before the wrap";
    EXPECT_GT(last[stream], kWrapSeconds + 2) << "stream " << stream << " goes on past it";
  }
}

// A preview that takes nothing is dropped within the write time-out, while
// an RTMP reader of the same path goes on getting frames; previews are
// capped, and a dropped one frees its place.
TEST_F(PreviewTest, StalledPreviewsAreDroppedAndTheReaderGoesOn) {
  startPublishing(true);
  RawClient reader(relay_->port);
  ASSERT_TRUE(reader.handshake() && reader.play("live", key_));
  std::atomic<size_t> frames = 0;
  std::atomic<bool> stop = false;
  std::thread reading([&] {
    while (!stop) {
      reader.readUntil([&](const ms::Message& m) {
        if (m.type == ms::kVideo) ++frames;
        return stop.load();
      }, 500ms);
    }
  });

  std::vector<std::unique_ptr<RawClient>> stalled;
  for (size_t i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawClient>(apiPort_, 4096));
    EXPECT_EQ(requestPreview(*stalled.back()).rfind("HTTP/1.1 200 OK", 0), 0u) << i;
  }
  auto [status, body] = httpGet(apiPort_, previewTarget());
  EXPECT_NE(status.find(" 503 "), std::string::npos) << status;
  EXPECT_EQ(json::parse(body, nullptr, false)["error"], "too many previews") << body;

  auto start = Clock::now();
  EXPECT_TRUE(relay_->waitForLog("closed: the client took no data for 10 s", 30s, 4)) << relay_->output();
  EXPECT_LT(Clock::now() - start, 25s);
  for (auto& c : stalled) EXPECT_TRUE(c->closedWithin(2s));

  size_t before = frames;
  std::this_thread::sleep_for(2s);
  EXPECT_GE(frames - before, 25u) << "2 s at 25 fps after the previews were dropped";
  EXPECT_TRUE(pub_->running());
  RawClient again(apiPort_);
  EXPECT_EQ(requestPreview(again).rfind("HTTP/1.1 200 OK", 0), 0u);
  stop = true;
  reading.join();
}

TEST(ApiProcessTest, OtherThanLoopbackIsRefusedAtStart) {
  TempDir dir;
  writeFile(dir / "mediamtx.yml", engineConfig(randomKey()));
  for (std::string addr : {"0.0.0.0:9997", ":9997", "[::]:9997"}) {
    std::vector<std::string> argv = {"env", "MTX_API=yes", "MTX_APIADDRESS=" + addr};
    for (auto& arg : relayCommand(dir / "mediamtx.yml")) argv.push_back(arg);
    int st = runCommand(argv, dir / "out.log", 30s);
    EXPECT_EQ(st, 1) << addr;
    EXPECT_NE(readFile(dir / "out.log").find("key 'apiAddress': the control API listens on a loopback address only"),
              std::string::npos)
        << readFile(dir / "out.log");
  }
}

}  // namespace
