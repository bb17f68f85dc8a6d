// The relay's parts: its limits, connection and path records and the Relay class,
// whose member functions live in the relay_*.cpp files by concern.
#pragma once

#include "mediaserver/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mediaserver/admission.h"
#include "mediaserver/amf.h"
#include "mediaserver/chunk.h"
#include "mediaserver/codec_info.h"
#include "mediaserver/control_api.h"
#include "mediaserver/fmp4_stream.h"
#include "mediaserver/gop_cache.h"
#include "mediaserver/handshake.h"
#include "mediaserver/line_budget.h"
#include "mediaserver/listener.h"
#include "mediaserver/media.h"
#include "mediaserver/out_queue.h"
#include "mediaserver/poller.h"
#include "mediaserver/sockets.h"
#include "mediaserver/unwrapped_time.h"
#include "platform/process_setup.h"
#include "platform/stop_requests.h"

namespace orvelo::mediaserver::relay_detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 10s;   // from accept to a finished handshake
constexpr auto kIdleTimeout = 10s;        // from accept (or the end of its role) to publish or play
constexpr auto kPublisherTimeout = 10s;   // a publisher that sends nothing
constexpr auto kWriteTimeout = 10s;       // a reader whose socket takes nothing
constexpr auto kLingerTimeout = 3s;       // a refused client, to read its error
// A second publisher on a path is refused while the current one is sending:
// audio or video within this time, or its publish as recent. Anyone with the
// key then cannot take a live stream over, and a drone whose old connection
// went silent (a Wi-Fi drop) gets back in as soon as it reconnects.
constexpr auto kPublisherActive = 2s;
// Media for readers: a message goes out to every reader as soon as it
// arrives, unless writing at that pace costs real CPU. Each write to a reader
// (with the wake-up it causes at the reader's end) is most of the relay's
// work, so the load is measured as the writes per second that writing every
// message at once would take (readers times messages, over the last seconds),
// and a batch window grows with it: none up to 1,000 writes a second (a
// drone's stream to a dozen players), 30 ms at 3,650 (50 readers of a 30 fps
// stream with audio), at most 40 ms. Batches leave on a grid of the window, so
// that everything arriving within one window goes out in one write per
// reader and no message waits longer than the window. A reader whose socket is
// still busy gets what arrived meanwhile in one write when the socket drains,
// and one with kFlushNowBytes waiting is written at once whatever the window.
constexpr double kBatchFreeRate = 1000;   // writes per second
constexpr double kBatchRateSpan = 2650;   // writes per second above the free rate for kBatchSpanWindow
constexpr auto kBatchSpanWindow = 30ms;
constexpr auto kBatchMax = 40ms;
constexpr auto kLoadPeriod = 1s;
constexpr size_t kFlushNowBytes = 256 * 1024;
// A reader's media queue, in messages and in cost (see messageCost). The
// cache of the current group is half of it: a reader that joins gets the
// cache in one burst within its bound, with room to catch up.
constexpr size_t kReaderQueueBytes = 8u << 20;
constexpr size_t kReaderQueueMessages = 4096;
constexpr size_t kGopCacheBytes = kReaderQueueBytes / 2;
constexpr size_t kGopCacheMessages = kReaderQueueMessages / 2;
// Freed in bulk (queues of readers that left or were trimmed, groups that
// outgrew the cache) before the memory is handed back to the system, at
// most every sweep of the loop.
constexpr size_t kReleaseAfterBytes = 4u << 20;
constexpr size_t kMaxCommandBytes = 64 * 1024;
// What decoding a message's AMF values may cost. A command (connect, publish,
// play, ...) holds a few dozen values: one over the bounds is a protocol
// error. Of onMetaData only a few properties are read, the rest skipped; an
// index of key frames holds a few thousand values. Over the bounds they are
// left unread, and the message goes on to readers as it came.
constexpr AmfLimits kCommandLimits{.values = 256, .depth = 8};
constexpr AmfLimits kMetadataLimits{.values = 1u << 16, .depth = 16};

// Limits that keep one careless or hostile peer from taking the relay down.
// Connections are capped below the descriptors the process may open. Those
// that have not yet published or played (with a key the path accepts) are
// "unproven", and have a smaller cap of their own (they need a slot for
// milliseconds): when they fill half of it, at most kUnprovenPerAddress more
// come from one address (an IPv6 /64), and when they fill it (or all but
// kKeptSlots of the whole cap) the one with the least progress, from the
// address that holds the most, makes room (see admission.h), so that a
// client with the key gets in during a flood of connections that stop
// somewhere on the way. (Below half their cap any number may come from one
// address: many players behind one router, or a benchmark's readers, start
// at once.)
constexpr size_t kMaxConnections = 16384;
constexpr size_t kMaxUnproven = 1024;
constexpr size_t kSpareDescriptors = 32;  // listener, poller, stop requests, log, standard streams
constexpr size_t kKeptSlots = 8;
constexpr size_t kUnprovenPerAddress = 32;
constexpr int kAcceptsPerTurn = 128;      // then the loop reads signals and sockets again
// Unfinished messages: a small allowance per connection until it publishes,
// drawn from one relay-wide pool; an accepted publisher gets the large one.
constexpr size_t kPendingUnproven = 128 * 1024;
constexpr size_t kPendingPool = 16u << 20;
constexpr size_t kPendingPublisher = ChunkReader::kMaxPendingBytes;
// Replies (control and command messages) queued for a peer, in cost: over the bound
// the relay stops reading that peer until they drain below a quarter of it.
// Requests that need an answer are limited in rate: a few per second, with a
// burst for the start of a session.
constexpr size_t kReplyQueueBytes = 1u << 20;
constexpr double kRequestBurst = 100;
constexpr double kRequestsPerSecond = 10;
// Log lines about connections from one address, per window.
constexpr size_t kLinesPerAddress = 50;
constexpr auto kLineWindow = 10s;
constexpr uint32_t kAckWindow = 2500000;
constexpr uint32_t kMediaStreamId = 1;

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kSignalId = 1;
constexpr uint64_t kApiListenerId = 2;

// The control API: a few short-lived loopback connections, each one request.
constexpr size_t kMaxApiConns = 16;
constexpr size_t kMaxApiRequest = 8 * 1024;
constexpr auto kApiTimeout = 5s;
// Previews of the live stream (see control_api.h) that the relay serves at
// once, to every client of its control API together: the panel's, in a
// window or a browser or two. Each is a reader and counts against the
// connections' cap. The application bounds its own users' previews apart
// (kMaxPreviews in app/preview_stream.h, 2), each one of these; this bound
// leaves it room and keeps the relay's work bounded whoever asks.
constexpr size_t kMaxPreviews = 4;
constexpr int kRateSeconds = 5;  // the publisher's bitrate is measured over this many whole seconds
// A frame's length on the readers' timeline, in ms, where the stream has not
// shown its own (25 fps), and the longest taken as one frame.
constexpr int64_t kDefaultFrameStep = 40;
constexpr int64_t kMaxFrameStep = 1000;

struct Path;

// Per-second sums over the last few whole seconds.
class RateWindow {
 public:
  void add(int64_t second, uint64_t value) { slot(second) += value; }
  double perSecond(int64_t now) {
    uint64_t sum = 0;
    for (int64_t s = now - kRateSeconds; s < now; ++s) sum += slot(s);
    return double(sum) / kRateSeconds;
  }

 private:
  uint64_t& slot(int64_t second) {
    auto i = static_cast<size_t>(second % (kRateSeconds + 1));
    if (at_[i] != second) {
      at_[i] = second;
      sums_[i] = 0;
    }
    return sums_[i];
  }
  int64_t at_[kRateSeconds + 1] = {};
  uint64_t sums_[kRateSeconds + 1] = {};
};

struct ApiConn {
  SocketHandle fd = kNoSocket;
  std::string peer;
  std::string in, out;
  Clock::time_point created;
};

struct Conn {
  uint64_t id = 0;
  SocketHandle fd = kNoSocket;
  std::string peer;  // address and port, as logged
  std::string addr;  // address group (see addressGroup): the key of the per-address limits
  enum class Phase { C0C1, C2, Ready } phase = Phase::C0C1;
  enum class Role { None, Publisher, Reader } role = Role::None;
  std::string in;
  ChunkReader reader;

  OutQueue out;
  bool pollingOut = false, dirty = false, deferred = false;
  uint64_t deferredTurn = 0;  // the loop's turn when media began to wait
  bool paused = false;  // not read until its replies drain
  Clock::time_point pausedSince;
  double requestTokens = kRequestBurst;
  Clock::time_point tokensAt;

  bool proven = false;      // has published or played
  bool publisherAllowance = false;
  size_t poolShare = 0;     // unfinished bytes counted in the relay-wide pool
  bool dead = false;
  bool closing = false, shutDown = false;  // refused: flush, then close
  std::string closeReason;

  Clock::time_point created, lastRecv, lastProgress, closingSince, roleEnded;
  Clock::time_point lastMedia;  // a publisher's: its publish, then its latest audio or video
  uint64_t recvBytes = 0, ackedBytes = 0;
  uint32_t peerWindow = 0;

  bool connected = false;
  std::string app;
  uint32_t sendChunkSize = 128;
  bool amf3Replies = false;

  Path* path = nullptr;
  bool waitKey = true;
  // A reader's RTMP pause: no media goes out until it unpauses, and then
  // nothing older than what it last got.
  bool held = false;
  uint64_t heldAtKey = 0;   // the path's key frames when it paused
  uint32_t lastTs = 0;      // the time of the latest media it was given, on its timeline
  // A player's clock stops while it is paused, so a reader's timeline goes
  // on from where it paused and not from live time: its messages go out this
  // much earlier than the path's, chunked for it alone. The first message
  // after the pause sets it.
  uint32_t tsShift = 0;
  bool resuming = false;
  // A preview reader on the control API: what it is sent is this stream's
  // fMP4 of the messages queued for it; what it sends is not read.
  std::unique_ptr<Fmp4Stream> preview;
  std::string log() const { return (preview ? "[API] [preview " : "[RTMP] [conn ") + peer + "] "; }
};

struct Path {
  std::string name;
  Conn* publisher = nullptr;
  std::vector<Conn*> readers;
  GopCache cache{kGopCacheMessages, kGopCacheBytes};
  uint64_t keyFrames = 0;  // since the path was made
  // Each track's codec, from its sequence header. Audio and video of any
  // other codec, and data messages other than metadata, are dropped,
  // counted, and told in the log now and then.
  std::optional<uint32_t> videoTrack, audioTrack;
  uint64_t dropped = 0, droppedUntold = 0;
  Clock::time_point droppedToldAt;
  bool hasVideo = false;
  std::string videoCodec, audioCodec;
  // What the control API shows of the current publisher's stream.
  std::string confName;
  std::chrono::system_clock::time_point readyAt;
  uint64_t bytesReceived = 0, bytesSent = 0;
  std::optional<VideoInfo> video;
  std::optional<AudioInfo> audio;
  double metaFps = 0;
  int metaWidth = 0, metaHeight = 0;
  RateWindow receivedBytes, videoFrames;
  // The readers' timeline: continuous across publishers. A new publisher's
  // stream goes on a frame after the latest time sent, however long the path
  // had none: a player's clock stands still while nothing comes (VLC reads
  // RTMP as a source it paces itself, and holds the tail of the old stream
  // until more bytes come; GStreamer pauses its pipeline while its buffer is
  // empty), so a timeline that went on by the time without a publisher puts
  // the new stream that far ahead of it, and it waits that long again with
  // nothing to show. Going on a frame later, the new pictures are late ones
  // that players take at once. ffmpeg takes either.
  // The publishers' times are taken on a 64-bit timeline of their own, and
  // the readers' goes on past 2^32 ms as well: RTMP readers get its times
  // as they wrap, previews (fMP4) all of them.
  bool started = false, needBase = true;
  UnwrappedTime in;
  int64_t baseIn = 0, baseOut = 0, lastOut = 0;
  // The latest frame's time (video, or audio in a stream without video) and
  // its distance from the one before: what "a frame later" is.
  int64_t lastFrame = 0;
  int64_t frameStep = kDefaultFrameStep;
  void noteFrame(int64_t t) {
    if (t > lastFrame && t - lastFrame <= kMaxFrameStep) frameStep = t - lastFrame;
    lastFrame = t;
  }

  void clearCache() {
    cache.clear();
    videoTrack.reset();
    audioTrack.reset();
    dropped = droppedUntold = 0;
    hasVideo = false;
    videoCodec.clear();
    audioCodec.clear();
    video.reset();
    audio.reset();
    metaFps = 0;
    metaWidth = metaHeight = 0;
    bytesReceived = 0;
    receivedBytes = videoFrames = RateWindow{};
  }
};

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline std::string u32be(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// "app" plus "/" plus the stream name, without query strings.
inline std::string stripQuery(const std::string& s) { return s.substr(0, s.find('?')); }

// How far an unproven connection has come.
inline Admission::Stage stageOf(const Conn& c) {
  if (c.connected) return Admission::Stage::Connected;
  switch (c.phase) {
    case Conn::Phase::C0C1:
      return Admission::Stage::Accepted;
    case Conn::Phase::C2:
      return Admission::Stage::HandshakeAnswered;
    case Conn::Phase::Ready:
      break;
  }
  return Admission::Stage::HandshakeDone;
}

class Relay : public Server {
 public:
  Relay(const RelayConfig& cfg, Log& log, Listener l, Listener api)
      : cfg_(cfg), log_(log), listener_(l), apiListener_(api) {}
  ~Relay() override {
    for (auto& [id, c] : conns_) {
      if (!c->dead) closeSocket(c->fd);
    }
    for (auto& [id, a] : apiConns_) closeSocket(a.fd);
    if (listener_.fd != kNoSocket) closeSocket(listener_.fd);
    if (apiListener_.fd != kNoSocket) closeSocket(apiListener_.fd);
    if (reserveFd_ != kNoSocket) closeSocket(reserveFd_);
  }
  int port() const override { return listener_.port; }
  int run() override;

 private:
  // --- loop plumbing ---
  void measureLoad();
  size_t unprovenCap() const { return std::min(kMaxUnproven, maxConns_ - kKeptSlots); }
  void watch(SocketHandle fd, uint64_t id, uint32_t events) { poller_->add(fd, id, events); }
  void acceptAll();
  void refusePending();
  void admit(SocketHandle fd, std::string peer);
  void onReadable(Conn& c);
  void process(Conn& c);
  void flush(Conn& c);
  void updateEvents(Conn& c);
  void sweep();
  void close(Conn& c, const std::string& reason);
  void beginClosing(Conn& c, const std::string& reason);

  // --- control API ---
  void acceptApi();
  void onApi(uint64_t id, uint32_t events);
  void closeApi(uint64_t id);
  std::vector<PathSnapshot> snapshot();
  // Makes an API connection a preview reader of a path; "" when it is one,
  // else the answer that refuses it.
  std::string startPreview(uint64_t id, const std::string& name);
  // A message queued for a preview, as its fMP4 (empty for none).
  Bytes previewBytes(Conn& c, const std::string& chunked);

  // --- limits ---
  void prove(Conn& c);
  bool takeRequest(Conn& c);
  void accountPending(Conn& c);
  // A line about a connection; for unproven ones, limited per address.
  void connLog(Conn& c, LogLevel level, const std::string& msg);

  // --- sending ---
  void enqueue(Conn& c, Bytes bytes, OutKind kind);
  void send(Conn& c, uint32_t csid, uint8_t type, uint32_t msid, const std::string& payload);
  void sendCommand(Conn& c, uint32_t msid, const std::vector<AmfValue>& values);
  void sendStatus(Conn& c, uint32_t msid, const std::string& level, const std::string& code,
                  const std::string& description);
  void sendUserControl(Conn& c, uint16_t event, uint32_t value);

  // --- protocol ---
  Err onMessage(Conn& c, Message&& m);
  Err onCommand(Conn& c, const Message& m, std::vector<AmfValue>& v);
  Err onPublish(Conn& c, const Message& m, const std::string& name);
  Err onPlay(Conn& c, const Message& m, const std::string& name);
  void stopRole(Conn& c, const std::string& why);

  // --- relaying ---
  Path& pathFor(const std::string& name);
  void onMedia(Conn& c, const Message& m);
  void relay(Path& p, uint8_t type, uint32_t ts, const uint8_t* data, size_t len);
  uint32_t rebase(Path& p, uint32_t ts);
  void offer(Path& p, Conn& r, const Packet& pk);
  uint32_t readerTime(Conn& r, uint32_t ts);
  void sendCache(Path& p, Conn& r);
  bool belongs(Path& p, uint8_t type, uint32_t codec, bool config);
  void drop(Path& p, const std::string& what);
  void onPause(Conn& c, const Message& m, bool pause);

  RelayConfig cfg_;
  Log& log_;
  Listener listener_, apiListener_;
  std::unordered_map<uint64_t, ApiConn> apiConns_;
  std::unordered_map<std::string, uint64_t> publishes_;  // per path name, since the start
  std::unique_ptr<Poller> poller_;
  std::unique_ptr<StopRequests> stop_;
  SocketHandle reserveFd_ = kNoSocket;
  uint64_t nextId_ = 3;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::unique_ptr<Path>> paths_;
  std::vector<Conn*> dirty_;     // to be written in this turn of the loop
  std::vector<Conn*> deferred_;  // readers with media waiting for the next batch
  Clock::duration batchWindow_{0};
  Clock::time_point batchDue_;  // when the waiting media leaves
  double writeRate_ = 0;        // media writes per second if all went at once, smoothed
  uint64_t offered_ = 0;        // media messages queued for readers since loadAt_
  Clock::time_point loadAt_;
  uint64_t turn_ = 0;  // turns of the loop
  uint64_t writesAtOnce_ = 0, writesBatched_ = 0;  // media writes to readers
  size_t maxConns_ = kMaxConnections;
  size_t live_ = 0;  // connections not yet closed (closed ones wait in conns_ for the reaping)
  size_t previews_ = 0;  // of them, previews
  Admission admission_;  // the unproven connections
  size_t poolUsed_ = 0;
  size_t freed_ = 0;  // cost freed in bulk since memory was last handed back
  LineBudget lines_{kLinesPerAddress, kLineWindow};
  bool listenerPaused_ = false;
  Clock::time_point listenerResume_;
  bool reap_ = false;
  Clock::time_point now_ = Clock::now();
};

}  // namespace orvelo::mediaserver::relay_detail
