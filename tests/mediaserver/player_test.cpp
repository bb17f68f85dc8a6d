// The relay with real players on loopback: VLC, driven through its remote
// control interface, and GStreamer's playbin play what ffmpeg publishes.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>

#include "harness.h"

using namespace relaytest;

namespace {

// VLC (cvlc) playing a URL without video or audio output, with its remote
// control interface on a loopback port. VLC refuses to run as root: as root
// it runs as nobody, with a home folder of its own (setpriv, which becomes
// VLC, so that stopping the process stops VLC).
class Vlc {
 public:
  Vlc(const std::string& url, const fs::path& log) : rcPort_(orvelo::testing::freePort()) {
    fs::permissions(home_.path(), fs::perms::all);
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    std::vector<std::string> vlc = {"env", "HOME=" + home_.path().string(), "cvlc", "-I", "rc",
                                    "--rc-host=127.0.0.1:" + std::to_string(rcPort_), "--vout=dummy",
                                    "--aout=dummy", url};
    argv.insert(argv.end(), vlc.begin(), vlc.end());
    proc_.start(argv, log);
  }
  ~Vlc() {
    if (fd_ >= 0) {
      send("quit");
      ::close(fd_);
    }
    proc_.stop(SIGTERM);
  }
  Vlc(const Vlc&) = delete;
  Vlc& operator=(const Vlc&) = delete;

  // Connects to the remote control once VLC listens; false when VLC ends or
  // does not listen within `limit`.
  bool connect(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && proc_.running()) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(rcPort_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
        return true;
      }
      ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool send(const std::string& command) {
    std::string line = command + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }

  // A figure of `stats` ("frames displayed", "video decoded", ...), or -1.
  long stat(const std::string& name) {
    if (!send("stats")) return -1;
    std::string text;
    const std::string end = "end of statistical info";
    auto limit = Clock::now() + 10s;
    while (text.find(end) == std::string::npos && Clock::now() < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      text.append(buf, static_cast<size_t>(n));
    }
    auto at = text.find(name + " ");
    if (at == std::string::npos || text.find(end) == std::string::npos) return -1;
    at = text.find(':', at);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 1, nullptr, 10);
  }

  bool running() { return proc_.running(); }
  std::string output() const { return proc_.output(); }

 private:
  TempDir home_{"vlc-home"};
  int rcPort_;
  Proc proc_;
  int fd_ = -1;
};

// GStreamer's playbin playing a URL in this process, as a GStreamer player
// does (rtmp2src for rtmp://), its pictures counted by fpsdisplaysink into a
// fake sink and its sound going to another, both at the pipeline's clock; it
// can be paused and played again.
class Gst {
 public:
  explicit Gst(const std::string& url) {
    gst_init(nullptr, nullptr);
    playbin_ = gst_element_factory_make("playbin", nullptr);
    counter_ = gst_element_factory_make("fpsdisplaysink", nullptr);
    GstElement* audio = gst_element_factory_make("fakesink", nullptr);
    if (!playbin_ || !counter_ || !audio) {
      log_ = "GStreamer lacks playbin, fpsdisplaysink or fakesink";
      return;
    }
    g_object_set(counter_, "video-sink", gst_element_factory_make("fakesink", nullptr), "text-overlay", FALSE,
                 "sync", TRUE, nullptr);
    g_object_set(audio, "sync", TRUE, nullptr);
    g_object_set(playbin_, "uri", url.c_str(), "video-sink", counter_, "audio-sink", audio, nullptr);
    gst_object_ref(counter_);
    play();
  }
  ~Gst() {
    if (playbin_) {
      gst_element_set_state(playbin_, GST_STATE_NULL);
      gst_object_unref(playbin_);
    }
    if (counter_) gst_object_unref(counter_);
  }
  Gst(const Gst&) = delete;
  Gst& operator=(const Gst&) = delete;

  void play() { gst_element_set_state(playbin_, GST_STATE_PLAYING); }
  void pause() { gst_element_set_state(playbin_, GST_STATE_PAUSED); }

  // Pictures shown so far.
  long rendered() const {
    guint n = 0;
    if (counter_) g_object_get(counter_, "frames-rendered", &n, nullptr);
    return static_cast<long>(n);
  }
  // Whether it still plays: no error has ended the pipeline.
  bool running() {
    output();
    return failed_.empty();
  }
  // The errors and warnings that the pipeline posted.
  std::string output() {
    if (!playbin_) return log_;
    GstBus* bus = gst_element_get_bus(playbin_);
    while (GstMessage* m = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR |
                                                                                  GST_MESSAGE_WARNING |
                                                                                  GST_MESSAGE_EOS))) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &error, &debug);
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) gst_message_parse_warning(m, &error, &debug);
      std::string line = std::string(GST_MESSAGE_TYPE_NAME(m)) + ": " + (error ? error->message : "") + " (" +
                         (debug ? debug : "") + ")\n";
      if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_WARNING) failed_ += line;
      log_ += line;
      if (error) g_error_free(error);
      g_free(debug);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return log_;
  }

 private:
  GstElement* playbin_ = nullptr;
  GstElement* counter_ = nullptr;
  std::string log_;
  std::string failed_;
};

// Seconds until a player goes on at the stream's pace, within `limit`: new
// pictures in each of five seconds in a row, at least 10 of the stream's 25
// in each (a player that shows a few pictures at once and then waits does not
// count); -1 when it does not.
double secondsUntilPlaying(const std::function<long()>& shown, std::chrono::seconds limit) {
  auto start = Clock::now();
  long at = shown();
  int steady = 0;
  while (Clock::now() - start < limit) {
    std::this_thread::sleep_for(1s);
    long now = shown();
    steady = now - at >= 10 ? steady + 1 : 0;
    at = now;
    if (steady == 5) return std::chrono::duration<double>(Clock::now() - start).count() - 5;
  }
  return -1;
}

class PlayerTest : public ClipTest {
 protected:
  void SetUp() override {
    key_ = randomKey();
    std::string config = engineConfig(key_);
    config.replace(config.find("logLevel: info"), 14, "logLevel: debug");
    relay_ = std::make_unique<RelayProcess>(config);
    ASSERT_GT(relay_->port, 0) << relay_->output();
  }
  std::string streamUrl() const { return relay_->url("live/" + key_); }
  fs::path file(const std::string& name) const { return relay_->dir.path() / name; }

  // ffmpeg publishing the clip in real time, over and over.
  std::unique_ptr<Proc> publish() {
    return std::make_unique<Proc>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                 clip_, "-c", "copy", "-f", "flv", streamUrl()},
        file("publisher.log"));
  }

  // Plays, pauses for 30 s, plays again: the player stays connected, shows
  // next to nothing while paused and then goes on at the stream's pace.
  void playsOnAfterAPause(const std::string& player, const std::function<long()>& shown,
                          const std::function<bool()>& pause, const std::function<bool()>& play,
                          const std::function<std::string()>& output) {
    auto end = Clock::now() + 30s;
    while (shown() < 25 && Clock::now() < end) std::this_thread::sleep_for(200ms);
    ASSERT_GE(shown(), 25) << player << " shows no pictures:\n" << output() << relay_->output();

    ASSERT_TRUE(pause());
    std::this_thread::sleep_for(2s);
    long held = shown();
    std::this_thread::sleep_for(28s);
    EXPECT_LE(shown() - held, 5) << player << " went on while paused";
    EXPECT_EQ(relay_->output().find("closed"), std::string::npos) << relay_->output();

    ASSERT_TRUE(play());
    long at = shown();
    for (int window = 0; window < 2; ++window) {
      std::this_thread::sleep_for(3s);
      long now = shown();
      EXPECT_GT(now - at, 30) << player << ": pictures shown in 3 s, " << 3 * window << " s after the unpause\n"
                              << output();
      at = now;
    }
  }

  // The publisher leaves and comes back after each of these absences in turn
  // (a drone's app reconnecting) while a player that already plays stays on:
  // each time, within 15 s, it goes on showing new pictures at the stream's
  // pace. (When the relay's times went on by the time the publisher was
  // away, VLC and GStreamer, whose clocks stood still meanwhile, waited that
  // long again before showing anything new.)
  void playsOnAcrossAbsences(const std::string& player, std::unique_ptr<Proc>& pub,
                             const std::function<long()>& shown, const std::function<std::string()>& output) {
    ASSERT_GE(secondsUntilPlaying(shown, 40s), 0) << player << " does not play:\n" << output() << relay_->output();
    const std::chrono::seconds absences[] = {2s, 12s, 60s};
    for (size_t i = 0; i < std::size(absences); ++i) {
      SCOPED_TRACE("publisher away for " + std::to_string(absences[i].count()) + " s");
      pub->stop();
      ASSERT_TRUE(relay_->waitForLog("stopped publishing", 20s, i + 1)) << relay_->output();
      std::this_thread::sleep_for(absences[i]);
      pub = publish();
      ASSERT_TRUE(relay_->waitForLog("is publishing to path", 20s, i + 2)) << relay_->output();
      double back = secondsUntilPlaying(shown, 15s);
      std::printf("figures: %s plays on %.0f s after the publisher came back from %lld s away\n", player.c_str(),
                  back, static_cast<long long>(absences[i].count()));
      EXPECT_GE(back, 0) << player << " shows no new pictures at the stream's pace:\n"
                         << output() << relay_->output();
    }
    EXPECT_EQ(relay_->output().find("stopped reading"), std::string::npos) << relay_->output();
  }

  std::string key_;
  std::unique_ptr<RelayProcess> relay_;
};

// A player's clock stops while it is paused: paused on a live stream, it
// stays connected and, unpaused, goes on showing pictures at the stream's
// pace. VLC says pause and unpause to the relay (it was dropped by the write
// time-out, and once unpaused froze, the stream being live time ahead of its
// clock).
TEST_F(PlayerTest, VlcPlaysOnAfterAPause) {
  auto pub = publish();
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Vlc vlc(streamUrl(), file("vlc.log"));
  ASSERT_TRUE(vlc.connect(30s)) << "VLC did not start:\n" << vlc.output();
  playsOnAfterAPause(
      "VLC", [&] { return vlc.stat("frames displayed"); }, [&] { return vlc.send("pause"); },
      [&] { return vlc.send("pause"); }, [&] { return vlc.output(); });
  EXPECT_TRUE(relay_->waitForLog("command pause", 5s, 2)) << "VLC paused and unpaused the stream:\n"
                                                          << relay_->output();
  EXPECT_TRUE(vlc.running()) << vlc.output();
  EXPECT_TRUE(pub->running()) << pub->output();
}

// GStreamer's RTMP source says nothing to the relay: it goes on reading while
// the pipeline is paused.
TEST_F(PlayerTest, GstreamerPlaysOnAfterAPause) {
  auto pub = publish();
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Gst gst(streamUrl());
  playsOnAfterAPause(
      "GStreamer", [&] { return gst.rendered(); }, [&] { return gst.pause(), true; },
      [&] { return gst.play(), true; }, [&] { return gst.output(); });
  EXPECT_TRUE(gst.running()) << gst.output();
  EXPECT_TRUE(pub->running()) << pub->output();
}

TEST_F(PlayerTest, VlcPlaysOnWhenThePublisherComesBack) {
  auto pub = publish();
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Vlc vlc(streamUrl(), file("vlc.log"));
  ASSERT_TRUE(vlc.connect(30s)) << "VLC did not start:\n" << vlc.output();
  playsOnAcrossAbsences("VLC", pub, [&] { return vlc.stat("frames displayed"); }, [&] { return vlc.output(); });
  EXPECT_TRUE(vlc.running()) << vlc.output();
}

TEST_F(PlayerTest, GstreamerPlaysOnWhenThePublisherComesBack) {
  auto pub = publish();
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Gst gst(streamUrl());
  playsOnAcrossAbsences("GStreamer", pub, [&] { return gst.rendered(); }, [&] { return gst.output(); });
  EXPECT_TRUE(gst.running()) << gst.output();
}

// VLC plays the stream of a drone's app that mixes in tags no player decodes
// (the relay drops them): pictures and sound at the stream's pace.
TEST_F(PlayerTest, VlcPlaysTheStreamOfADroneWithOddTags) {
  OddTagPublisher pub(relay_->port, key_, clip_);
  ASSERT_TRUE(pub.publishing());
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Vlc vlc(streamUrl(), file("vlc.log"));
  ASSERT_TRUE(vlc.connect(30s)) << "VLC did not start:\n" << vlc.output();
  EXPECT_GE(secondsUntilPlaying([&] { return vlc.stat("frames displayed"); }, 40s), 0)
      << "VLC does not play:\n" << vlc.output() << relay_->output();
  EXPECT_GT(vlc.stat("audio decoded"), 100) << vlc.output();
  EXPECT_TRUE(pub.everyKindSent()) << pub.oddSent();
  EXPECT_TRUE(vlc.running()) << vlc.output();
}

// An app that sends an onTextData message before each video frame: ffmpeg's
// reader, VLC and GStreamer play its stream at once. (Given the captions,
// ffmpeg's reader gave up within a second and VLC showed next to nothing.)
TEST_F(PlayerTest, PlayersTakeTheStreamOfAnAppThatSendsTextData) {
  ClipPublisher pub(relay_->port, key_, clip_, withTextData);
  ASSERT_TRUE(pub.publishing());
  ASSERT_TRUE(relay_->waitForLog("is publishing to path")) << relay_->output();
  Proc ffmpeg({"ffmpeg", "-hide_banner", "-v", "error", "-rw_timeout", "15000000", "-i", streamUrl(), "-t", "8",
               "-map", "0:v", "-f", "framecrc", file("frames.txt").string()},
              file("ffmpeg.log"));
  Vlc vlc(streamUrl(), file("vlc.log"));
  Gst gst(streamUrl());
  ASSERT_TRUE(vlc.connect(30s)) << "VLC did not start:\n" << vlc.output();
  EXPECT_GE(secondsUntilPlaying([&] { return vlc.stat("frames displayed"); }, 40s), 0)
      << "VLC does not play:\n" << vlc.output() << relay_->output();
  EXPECT_GE(secondsUntilPlaying([&] { return gst.rendered(); }, 20s), 0)
      << "GStreamer does not play:\n" << gst.output() << relay_->output();
  EXPECT_TRUE(vlc.running()) << vlc.output();
  EXPECT_TRUE(gst.running()) << gst.output();

  EXPECT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.output();
  EXPECT_EQ(ffmpeg.output(), "");
  std::istringstream frames(readFile(file("frames.txt")));
  size_t decoded = 0;
  for (std::string line; std::getline(frames, line);) decoded += line.rfind("0,", 0) == 0;
  EXPECT_GE(decoded, 190u) << "8 s at 25 fps";
  EXPECT_TRUE(relay_->waitForLog("(the latest: the data message 'onTextData')")) << relay_->output();
}

}  // namespace
