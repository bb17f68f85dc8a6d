// Helpers of the relay's end-to-end tests: child processes with time limits,
// a running relay on a fresh port, and a raw RTMP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mediamtx_config.h"
#include "mediaserver/amf.h"
#include "mediaserver/chunk.h"
#include "mediaserver/media.h"
#include "support/test_support.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using orvelo::testing::readFile;
using orvelo::testing::TempDir;
using orvelo::testing::writeFile;

// A child process with standard output and error in a file.
class Proc {
 public:
  Proc() = default;
  Proc(const std::vector<std::string>& argv, const fs::path& out) { start(argv, out); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& argv, const fs::path& out) {
    out_ = out;
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }

  bool running() {
    poll();
    return pid_ > 0 && status_ < 0;
  }

  // The exit status (128 + signal for a signal), or -1 when the process is
  // still running after `limit`.
  int wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return status_;
  }

  // Ends the process (SIGKILL after `grace` if `sig` did not) and returns its status.
  int stop(int sig = SIGTERM, std::chrono::milliseconds grace = 10s) {
    if (!running()) return status_;
    ::kill(pid_, sig);
    if (wait(grace) < 0) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
    return status_;
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return readFile(out_); }

 private:
  void poll() {
    if (pid_ <= 0 || status_ >= 0) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_;
};

// Runs a command to its end (or kills it after `limit`); returns its status.
inline int runCommand(const std::vector<std::string>& argv, const fs::path& out,
                      std::chrono::milliseconds limit = 60s) {
  Proc p(argv, out);
  int st = p.wait(limit);
  if (st < 0) st = p.stop(SIGKILL);
  return st;
}

// The relay under test: the Linux program from ORVELO_BIN_DIR, or, when
// ORVELO_RELAY_EXE names it, the Windows program under Debian's wine64 in the
// Wine prefix ORVELO_WINE_PREFIX. Wine's process is the relay's: the same pid,
// its exit status the program's.
inline const char* windowsRelay() { return std::getenv("ORVELO_RELAY_EXE"); }

// A Linux path as the Windows relay sees it: Wine's drive Z: is the root.
inline std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The command that runs the relay on a configuration file.
inline std::vector<std::string> relayCommand(const fs::path& config) {
  if (const char* exe = windowsRelay()) {
    const char* prefix = std::getenv("ORVELO_WINE_PREFIX");
    return {"env", std::string("WINEPREFIX=") + (prefix ? prefix : ""), "WINEDEBUG=-all", "/usr/lib/wine/wine64", exe,
            windowsPath(config)};
  }
  const char* dir = std::getenv("ORVELO_BIN_DIR");
  return {std::string(dir ? dir : ".") + "/orvelo-relay", config.string()};
}

// The request that stops the relay cleanly: SIGTERM as the engine sends it on
// Linux; for the Windows relay SIGINT, which Wine hands to it as the console's
// Ctrl+C. (Wine ends a process on SIGTERM without telling it, as
// TerminateProcess does on Windows.)
inline int relayStopSignal() { return windowsRelay() ? SIGINT : SIGTERM; }

// A kilobyte figure from /proc/PID/status ("VmRSS", "VmHWM"), or -1.
inline long procStatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// User plus system CPU time of a process so far, in seconds.
inline double procCpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The command lines of the running processes that contain `text`, one a line.
inline std::string processesNaming(const std::string& text) {
  std::string found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found += name + ": " + cmdline + "\n";
  }
  return found;
}

// 4 s of 320x240 H.264 (a key frame each second) with AAC, made by ffmpeg.
inline std::string makeTestClip(const fs::path& dir) {
  std::string clip = (dir / "clip.flv").string();
  int st = runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                       "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                       "-c:a", "aac", "-b:a", "64k", clip},
                      dir / "clip.log", 120s);
  return st == 0 ? clip : "";
}

// Tests whose suite shares one clip made by makeTestClip.
class ClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    clip_ = makeTestClip(media_->path());
    ASSERT_NE(clip_, "") << readFile(media_->path() / "clip.log");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static inline TempDir* media_ = nullptr;
  static inline std::string clip_;
};

// A stream key such as the settings store makes: URL-safe Base64 characters.
inline std::string randomKey(size_t n = 24) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device rd;
  std::string k;
  for (size_t i = 0; i < n; ++i) k += alphabet[rd() % 64];
  return k;
}

// The configuration file the engine writes for the stream key and port (0: any free port).
inline std::string engineConfig(const std::string& key, int port = 0) {
  return orvelo::renderMediaMTXConfig(orvelo::EngineSettings{port, key});
}

// A relay process on a port the system picked, in its own folder; `wrapper`
// comes before the relay's command line (e.g. prlimit and its options).
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& configText, std::vector<std::string> wrapper = {}) {
    fs::path cfg = dir.path() / "mediamtx.yml";
    writeFile(cfg, configText);
    log = dir.path() / "relay.log";
    for (auto& arg : relayCommand(cfg)) wrapper.push_back(arg);
    proc.start(wrapper, log);
    auto end = Clock::now() + (windowsRelay() ? 60s : 20s);  // Wine's start-up, on a loaded machine
    while (Clock::now() < end && proc.running()) {
      std::string text = proc.output();
      auto at = text.find("listener opened on ");
      if (at != std::string::npos) {
        auto eol = text.find(' ', at + 19);
        std::string addr = text.substr(at + 19, eol - at - 19);
        port = std::stoi(addr.substr(addr.rfind(':') + 1));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Stopped as the engine stops it, and nothing of it left running: no
  // process (Wine's included) whose command line names this relay's folder.
  ~RelayProcess() {
    proc.stop(relayStopSignal());
    auto left = processesNaming(dir.path().filename().string());
    EXPECT_TRUE(left.empty()) << "still running: " << left;
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::string url(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
  std::string output() const { return proc.output(); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s, size_t count = 1) {
    auto end = Clock::now() + limit;
    for (;;) {
      std::string out = output();
      size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      if (n >= count) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(25ms);
    }
  }

  TempDir dir;
  fs::path log;
  Proc proc;
  int port = 0;
};

// A minimal RTMP client on a raw socket, for clients that misbehave.
class RawClient {
 public:
  // Connects to 127.0.0.1, or to [::1] when `ipv6` is set; from another
  // loopback address (127.0.0.N) when `source` is given.
  explicit RawClient(int port, int rcvbuf = 0, bool ipv6 = false, const char* source = nullptr) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool sendAll(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool recvExactly(size_t n) {
    std::string buf(n, '\0');
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, buf.data() + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  // A plain handshake: C0 C1, read S0 S1 S2, send C2.
  bool handshake() {
    std::string c0c1(1537, '\x01');
    c0c1[0] = 3;
    for (int i = 1; i < 9; ++i) c0c1[i] = 0;
    return sendAll(c0c1) && recvExactly(3073) && sendAll(std::string(1536, '\x02'));
  }
  bool command(const std::vector<orvelo::mediaserver::AmfValue>& values, uint32_t msid = 0) {
    std::string body;
    for (const auto& v : values) orvelo::mediaserver::amf0Encode(body, v);
    std::string out;
    orvelo::mediaserver::writeChunks(out, 3, orvelo::mediaserver::kCommandAmf0, 0, msid,
                                     reinterpret_cast<const uint8_t*>(body.data()), body.size(), 128);
    return sendAll(out);
  }
  // connect, createStream and play, without reading any answer.
  bool play(const std::string& app, const std::string& name) {
    using orvelo::mediaserver::AmfValue;
    return command({AmfValue::str("connect"), AmfValue::num(1),
                    AmfValue::object({{"app", AmfValue::str(app)}})}) &&
           command({AmfValue::str("createStream"), AmfValue::num(2), AmfValue::null()}) &&
           command({AmfValue::str("play"), AmfValue::num(3), AmfValue::null(), AmfValue::str(name)}, 1);
  }
  // connect, createStream and publish, without reading any answer.
  bool publish(const std::string& app, const std::string& name) {
    using orvelo::mediaserver::AmfValue;
    return command({AmfValue::str("connect"), AmfValue::num(1),
                    AmfValue::object({{"app", AmfValue::str(app)}})}) &&
           command({AmfValue::str("createStream"), AmfValue::num(2), AmfValue::null()}) &&
           command({AmfValue::str("publish"), AmfValue::num(3), AmfValue::null(), AmfValue::str(name),
                    AmfValue::str("live")},
                   1);
  }
  // One message on stream 1 (chunk size 128, as a client starts).
  bool message(uint8_t type, uint32_t ts, const std::string& body, uint32_t csid = 6) {
    std::string out;
    orvelo::mediaserver::writeChunks(out, csid, type, ts, 1, reinterpret_cast<const uint8_t*>(body.data()),
                                     body.size(), 128);
    return sendAll(out);
  }
  // Reads the server's messages, handing each to `done` until it returns true.
  // False when the connection ends or `limit` passes first.
  bool readUntil(const std::function<bool(const orvelo::mediaserver::Message&)>& done,
                 std::chrono::milliseconds limit = 15s) {
    auto end = Clock::now() + limit;
    char buf[65536];
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (Clock::now() < end) {
      bool finished = false;
      size_t used = 0;
      auto err = reader_.feed(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), used,
                              [&](orvelo::mediaserver::Message&& m) -> orvelo::Err {
                                if (!finished && done(m)) finished = true;
                                return {};
                              });
      if (err) return false;
      in_.erase(0, used);
      if (finished) return true;
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return false;
      if (r > 0) in_.append(buf, static_cast<size_t>(r));
    }
    return false;
  }

  // The code of the next onStatus the server sends ("NetStream.Publish.Start",
  // ...), or "" when none comes within `limit`.
  std::string statusCode(std::chrono::milliseconds limit = 15s) {
    std::string code;
    readUntil(
        [&](const orvelo::mediaserver::Message& m) {
          if (m.type != orvelo::mediaserver::kCommandAmf0) return false;
          auto values = orvelo::mediaserver::amf0DecodeAll(reinterpret_cast<const uint8_t*>(m.payload.data()),
                                                           m.payload.size(), {.values = 256, .depth = 8});
          if (!values || values.value().size() < 4 || values.value()[0].text() != "onStatus") return false;
          const auto* c = values.value()[3].get("code");
          code = c ? c->text() : "";
          return true;
        },
        limit);
    return code;
  }

  // True when the server closes the connection within `limit` (input is
  // drained); a limit of 0 looks once.
  bool closedWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[65536];
    do {
      ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) return true;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
      if (r < 0 && Clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 50);
      }
    } while (Clock::now() < end);
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  orvelo::mediaserver::ChunkReader reader_;
  std::string in_;
};

// A video key frame, such as a reader starts at.
inline bool isKeyFrame(const orvelo::mediaserver::Message& m) {
  return m.type == orvelo::mediaserver::kVideo &&
         orvelo::mediaserver::classifyVideo(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()) ==
             orvelo::mediaserver::MediaRole::KeyFrame;
}

// The tags of an FLV file, in order: type, timestamp and body.
inline std::vector<orvelo::mediaserver::Message> flvTags(const std::string& path) {
  const std::string f = readFile(path);
  const auto* d = reinterpret_cast<const uint8_t*>(f.data());
  std::vector<orvelo::mediaserver::Message> tags;
  if (f.size() < 9) return tags;
  size_t at = (uint32_t(d[5]) << 24 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 8 | d[8]) + 4;
  while (at <= f.size() && f.size() - at >= 11) {
    const uint8_t* p = d + at;
    size_t size = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (f.size() - at - 11 < size) break;
    orvelo::mediaserver::Message m;
    m.type = p[0] & 0x1F;
    m.timestamp = uint32_t(p[7]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
    m.payload = f.substr(at + 11, size);
    tags.push_back(std::move(m));
    at += 11 + size + 4;
  }
  return tags;
}

// A drone's app that publishes a clip (from makeTestClip) again and again in
// real time, its times going on from `firstTs` (past 2^32 they wrap, as RTMP
// times do). `mix` gives what is sent for each of the clip's tags, already at
// its time: the tag itself and whatever the app sends with it.
class ClipPublisher {
 public:
  using Mix = std::function<std::vector<orvelo::mediaserver::Message>(orvelo::mediaserver::Message tag)>;

  ClipPublisher(int port, const std::string& key, const std::string& clip, Mix mix, uint32_t firstTs = 0)
      : tags_(flvTags(clip)), client_(port), mix_(std::move(mix)), firstTs_(firstTs) {
    if (tags_.size() < 100 || !client_.handshake() || !client_.publish("live", key)) return;
    thread_ = std::thread([this] { run(); });
  }
  ~ClipPublisher() { stop(); }
  ClipPublisher(const ClipPublisher&) = delete;
  ClipPublisher& operator=(const ClipPublisher&) = delete;

  bool publishing() const { return thread_.joinable(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  RawClient& client() { return client_; }

 private:
  void run() {
    const auto start = Clock::now();
    // A round lasts until the latest tag of either track and a video frame
    // more, so that neither track's times go back at the next round.
    uint32_t length = 0;
    for (const auto& t : tags_) length = std::max(length, t.timestamp + 40);
    for (uint32_t round = 0; !stop_; ++round) {
      for (auto t : tags_) {
        if (stop_) return;
        const uint32_t elapsed = t.timestamp + round * length;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(elapsed));
        t.timestamp = firstTs_ + elapsed;
        for (const auto& m : mix_(std::move(t))) {
          client_.message(m.type, m.timestamp, m.payload, m.type == orvelo::mediaserver::kAudio ? 4 : 6);
        }
      }
    }
  }

  const std::vector<orvelo::mediaserver::Message> tags_;
  RawClient client_;
  const Mix mix_;
  const uint32_t firstTs_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// An app that sends an onTextData data message before each video frame, as
// some streaming apps do: by turns a caption (its text) and its clock (a
// number).
inline std::vector<orvelo::mediaserver::Message> withTextData(orvelo::mediaserver::Message tag) {
  namespace ms = orvelo::mediaserver;
  std::vector<ms::Message> out;
  if (tag.type == ms::kVideo) {
    ms::AmfValue text;
    text.type = ms::AmfValue::Type::EcmaArray;
    if (tag.timestamp / 40 % 2) {
      text.props = {{"type", ms::AmfValue::str("Text")}, {"text", ms::AmfValue::str("caption")}};
    } else {
      text.props = {{"type", ms::AmfValue::str("Clock")}, {"time", ms::AmfValue::num(tag.timestamp)}};
    }
    ms::Message m;
    m.type = ms::kDataAmf0;
    m.timestamp = tag.timestamp;
    ms::amf0Encode(m.payload, ms::AmfValue::str("onTextData"));
    ms::amf0Encode(m.payload, text);
    out.push_back(std::move(m));
  }
  out.push_back(std::move(tag));
  return out;
}

// A drone's app (see ClipPublisher) that mixes in, one in 25 audio and video
// tags, tags that no player decodes (a sound format or video codec of no
// H.264/AAC stream, an extended header with no known FourCC, a data message
// other than metadata), and AAC audio before its sequence header.
class OddTagPublisher {
 public:
  OddTagPublisher(int port, const std::string& key, const std::string& clip)
      : publisher_(port, key, clip, [this](orvelo::mediaserver::Message t) { return mix(std::move(t)); }) {}

  bool publishing() const { return publisher_.publishing(); }
  void stop() { publisher_.stop(); }
  // The odd tags sent so far, and whether every kind was among them.
  uint64_t oddSent() const { return oddSent_; }
  bool everyKindSent() const { return oddSent_ > std::size(kOdd); }
  RawClient& client() { return publisher_.client(); }

 private:
  static constexpr std::pair<uint8_t, std::string_view> kOdd[] = {
      {orvelo::mediaserver::kAudio, std::string_view("\xF2\x01\x02\x03", 4)},        // sound format 15
      {orvelo::mediaserver::kVideo, std::string_view("\x22\x00\x01\x02", 4)},        // video codec id 2 (H.263)
      {orvelo::mediaserver::kVideo, std::string_view("\x23\x00\x01\x02", 4)},        // 3 (screen video)
      {orvelo::mediaserver::kVideo, std::string_view("\x24\x00\x01\x02", 4)},        // 4 (VP6)
      {orvelo::mediaserver::kVideo, std::string_view("\x29\x00\x01\x02", 4)},        // 9
      {orvelo::mediaserver::kVideo, std::string_view("\x2B\x00\x01\x02", 4)},        // 11
      {orvelo::mediaserver::kVideo, std::string_view("\x91xyz\x01\x00\x01\x02", 9)},  // extended header, no known FourCC
      {orvelo::mediaserver::kDataAmf0, std::string_view("\x02\x00\x0AonTextData\x03\x00\x04text\x02\x00\x01x\x00\x00\x09",
                                                        27)},  // a caption
  };

  std::vector<orvelo::mediaserver::Message> mix(orvelo::mediaserver::Message t) {
    using orvelo::mediaserver::kAudio;
    using orvelo::mediaserver::kVideo;
    std::vector<orvelo::mediaserver::Message> out;
    auto odd = [&](uint8_t type, std::string_view body) {
      orvelo::mediaserver::Message m;
      m.type = type;
      m.timestamp = t.timestamp;
      m.payload = std::string(body);
      out.push_back(std::move(m));
      ++oddSent_;
    };
    if (t.type == kAudio && !configured_) {
      odd(kAudio, std::string_view("\xAF\x01\x21\x10\x04", 5));  // AAC before its header
      configured_ = true;
    }
    const bool media = t.type == kAudio || t.type == kVideo;
    out.push_back(t);
    if (media && ++media_ % 25 == 0) {
      const auto& [type, body] = kOdd[media_ / 25 % std::size(kOdd)];
      odd(type, body);
    }
    return out;
  }

  std::atomic<uint64_t> oddSent_ = 0;
  bool configured_ = false;
  size_t media_ = 0;
  ClipPublisher publisher_;  // last: its thread uses the members above
};

}  // namespace relaytest
