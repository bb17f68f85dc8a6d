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
#include "mediaserver/gop_cache.h"
#include "mediaserver/handshake.h"
#include "mediaserver/line_budget.h"
#include "mediaserver/listener.h"
#include "mediaserver/media.h"
#include "mediaserver/out_queue.h"
#include "mediaserver/poller.h"
#include "mediaserver/sockets.h"
#include "platform/process_setup.h"
#include "platform/stop_requests.h"

namespace orvelo::mediaserver {
namespace {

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
constexpr int kRateSeconds = 5;  // the publisher's bitrate is measured over this many whole seconds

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
  uint32_t lastTs = 0;      // the time of the latest media it was given
  std::string log() const { return "[RTMP] [conn " + peer + "] "; }
};

struct Path {
  std::string name;
  Conn* publisher = nullptr;
  std::vector<Conn*> readers;
  GopCache cache{kGopCacheMessages, kGopCacheBytes};
  uint64_t keyFrames = 0;  // since the path was made
  // Each track's codec, from its sequence header; audio and video of any
  // other codec are dropped, counted, and told in the log now and then.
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
  // The readers' timeline: continuous across publishers.
  bool started = false, needBase = true;
  uint32_t baseIn = 0;
  int64_t baseOut = 0, lastOut = 0;
  Clock::time_point lastOutAt;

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

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
std::string u32be(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// "app" plus "/" plus the stream name, without query strings.
std::string stripQuery(const std::string& s) { return s.substr(0, s.find('?')); }

// How far an unproven connection has come.
Admission::Stage stageOf(const Conn& c) {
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
  void sendCache(Path& p, Conn& r);
  bool belongs(Path& p, uint8_t type, uint32_t codec, bool config);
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
  Admission admission_;  // the unproven connections
  size_t poolUsed_ = 0;
  size_t freed_ = 0;  // cost freed in bulk since memory was last handed back
  LineBudget lines_{kLinesPerAddress, kLineWindow};
  bool listenerPaused_ = false;
  Clock::time_point listenerResume_;
  bool reap_ = false;
  Clock::time_point now_ = Clock::now();
};

int Relay::run() {
  auto poller = Poller::open();
  auto stop = StopRequests::open();
  if (!poller || !stop) {
    log_.error("[RTMP] cannot start the event loop: " + (poller ? stop.error() : poller.error()).message());
    return 1;
  }
  poller_ = std::move(poller.value());
  stop_ = std::move(stop.value());
  reserveFd_ = spareDescriptor();
  if (auto limit = descriptorLimit()) {
    size_t usable = *limit > kSpareDescriptors + kKeptSlots * 2 ? *limit - kSpareDescriptors : kKeptSlots * 2;
    maxConns_ = std::min(kMaxConnections, usable);
  }
  watch(listener_.fd, kListenerId, Poller::kIn);
  watch(stop_->handle(), kSignalId, Poller::kIn);
  log_.info("[RTMP] listener opened on " + listener_.shown + " (TCP)");
  if (apiListener_.fd != kNoSocket) {
    watch(apiListener_.fd, kApiListenerId, Poller::kIn);
    log_.info("[API] listener opened on " + apiListener_.shown);
  }

  auto lastSweep = Clock::now();
  bool stopping = false;
  std::vector<Poller::Event> evs;
  evs.reserve(256);
  while (!stopping) {
    int timeout = 250;
    if (!deferred_.empty()) {
      auto due = batchDue_ - Clock::now();
      timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
    }
    int n = poller_->wait(evs, timeout);
    if (n < 0) {
      log_.error("[RTMP] event loop failed: " + socketErrorText(socketError()));
      return 1;
    }
    now_ = Clock::now();
    ++turn_;
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].id;
      if (id == kListenerId) {
        accepting = true;
        continue;
      }
      if (id == kApiListenerId) {
        acceptApi();
        continue;
      }
      if (apiConns_.count(id)) {
        onApi(id, evs[i].events);
        continue;
      }
      if (id == kSignalId) {
        for (const std::string& name : stop_->take()) {
          log_.info("[RTMP] received " + name + ", shutting down");
          stopping = true;
        }
        continue;
      }
      auto it = conns_.find(id);
      if (it == conns_.end() || it->second->dead) continue;
      Conn& c = *it->second;
      if (evs[i].events & (Poller::kIn | Poller::kClosed)) onReadable(c);
      if (!c.dead && (evs[i].events & Poller::kOut)) flush(c);
    }
    // New connections after the reads: one accepted in the last turn has had
    // its first bytes read before a newer one may need its place.
    if (accepting) acceptAll();
    for (Conn* c : dirty_) {
      c->dirty = false;
      if (!c->dead) flush(*c);
    }
    dirty_.clear();
    if (!deferred_.empty() && now_ >= batchDue_) {
      for (Conn* c : deferred_) {
        c->deferred = false;
        if (c->dead) continue;
        ++(c->deferredTurn == turn_ ? writesAtOnce_ : writesBatched_);
        flush(*c);
      }
      deferred_.clear();
    }
    if (now_ - loadAt_ >= kLoadPeriod) measureLoad();
    if (now_ - lastSweep >= 500ms) {
      lastSweep = now_;
      sweep();
    }
    if (listenerPaused_ && now_ >= listenerResume_) {
      listenerPaused_ = false;
      watch(listener_.fd, kListenerId, Poller::kIn);
      acceptAll();
    }
    if (reap_) {
      reap_ = false;
      deferred_.erase(std::remove_if(deferred_.begin(), deferred_.end(), [](Conn* c) { return c->dead; }),
                      deferred_.end());
      for (auto it = conns_.begin(); it != conns_.end();) {
        it = it->second->dead ? conns_.erase(it) : std::next(it);
      }
      for (auto it = paths_.begin(); it != paths_.end();) {
        bool idle = !it->second->publisher && it->second->readers.empty();
        it = idle ? paths_.erase(it) : std::next(it);
      }
    }
  }
  for (auto& [id, c] : conns_) {
    if (!c->dead) close(*c, "server shutting down");
  }
  log_.debug("[RTMP] media writes to readers: " + std::to_string(writesAtOnce_) + " as it arrived, " +
             std::to_string(writesBatched_) + " after a batch window");
  conns_.clear();
  paths_.clear();
  while (!apiConns_.empty()) closeApi(apiConns_.begin()->first);
  poller_->remove(listener_.fd);
  closeSocket(listener_.fd);
  listener_.fd = kNoSocket;
  log_.info("[RTMP] listener closed");
  stop_->stopped();
  return 0;
}

void Relay::measureLoad() {
  if (loadAt_ != Clock::time_point{}) {
    double rate = double(offered_) / std::chrono::duration<double>(now_ - loadAt_).count();
    writeRate_ = (writeRate_ + rate) / 2;
    auto window = std::chrono::duration_cast<Clock::duration>(kBatchSpanWindow *
                                                              std::max(0.0, (writeRate_ - kBatchFreeRate) / kBatchRateSpan));
    batchWindow_ = std::min<Clock::duration>(window, kBatchMax);
  }
  offered_ = 0;
  loadAt_ = now_;
}

void Relay::acceptAll() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    std::string peer;
    SocketHandle fd = acceptSocket(listener_.fd, &peer);
    if (fd != kNoSocket) {
      admit(fd, std::move(peer));
      continue;
    }
    int err = socketError();
    SocketFault fault = socketFault(err);
    if (fault == SocketFault::Interrupted || fault == SocketFault::Aborted) continue;
    if (fault == SocketFault::OutOfDescriptors) {
      refusePending();
    } else if (fault != SocketFault::WouldBlock && lines_.allow("accept", now_)) {
      log_.error("[RTMP] accept failed: " + socketErrorText(err));
    }
    return;
  }
}

void Relay::refusePending() {
  // Out of descriptors (something else holds them): take what is pending with
  // the spare descriptor and drop it, so the listener does not stay readable.
  // Without a spare, stop listening for a moment instead of spinning.
  size_t refused = 0;
  while (reserveFd_ != kNoSocket && refused < kAcceptsPerTurn) {
    closeSocket(reserveFd_);
    SocketHandle c = acceptSocket(listener_.fd);
    reserveFd_ = spareDescriptor();
    if (c == kNoSocket) break;
    closeSocket(c);
    ++refused;
  }
  if (reserveFd_ == kNoSocket && !listenerPaused_) {
    listenerPaused_ = true;
    listenerResume_ = now_ + 1s;
    poller_->remove(listener_.fd);
  }
  if (lines_.allow("too many open files", now_)) {
    log_.error("[RTMP] too many open files: connections are refused until some close");
  }
}

void Relay::admit(SocketHandle fd, std::string peer) {
  std::string addr = addressGroup(peer);
  const char* refusal = nullptr;
  bool crowded = admission_.size() >= unprovenCap() / 2;
  if (crowded && admission_.inGroup(addr) >= kUnprovenPerAddress) {
    refusal = "too many connections from this address";
  } else if (live_ >= maxConns_ && admission_.size() == 0) {
    refusal = "too many connections";
  }
  if (refusal) {
    closeSocket(fd);
    if (lines_.allow(addr, now_)) log_.warn("[RTMP] connection from " + peer + " refused: " + refusal);
    return;
  }
  if (admission_.size() >= unprovenCap() || live_ >= maxConns_) {
    close(*conns_.at(*admission_.victim(now_)), "made room for a new connection");
  }
  tuneConnection(fd);
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->fd = fd;
  c->peer = std::move(peer);
  c->addr = std::move(addr);
  c->created = c->lastRecv = c->lastProgress = c->tokensAt = now_;
  c->reader.setPendingLimit(kPendingUnproven);
  admission_.add(c->id, c->addr, now_);
  ++live_;
  watch(fd, c->id, Poller::kIn);
  connLog(*c, LogLevel::Info, "opened");
  conns_.emplace(c->id, std::move(c));
}

void Relay::onReadable(Conn& c) {
  char buf[65536];
  for (int round = 0; round < 4 && !c.dead && !c.paused; ++round) {
    std::ptrdiff_t n = recvSome(c.fd, buf, sizeof buf);
    if (n == 0) {
      close(c, c.closing ? c.closeReason : "closed by the client");
      return;
    }
    if (n < 0) {
      int err = socketError();
      if (socketFault(err) == SocketFault::Interrupted) continue;
      if (socketFault(err) == SocketFault::WouldBlock) return;
      close(c, "read error: " + socketErrorText(err));
      return;
    }
    c.lastRecv = now_;
    if (c.closing) continue;  // a refused client: its further input is not read
    if (c.phase == Conn::Phase::Ready) c.recvBytes += static_cast<uint64_t>(n);
    c.in.append(buf, static_cast<size_t>(n));
    process(c);
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

void Relay::process(Conn& c) {
  size_t off = 0;
  while (!c.dead && !c.closing) {
    size_t avail = c.in.size() - off;
    const auto* p = reinterpret_cast<const uint8_t*>(c.in.data()) + off;
    if (c.phase == Conn::Phase::C0C1) {
      if (avail < 1 + kHandshakeSize) break;
      auto reply = answerHandshake(p, avail);
      if (!reply) {
        close(c, "bad handshake: " + reply.error().message());
        return;
      }
      enqueue(c, std::make_shared<const std::string>(std::move(reply.value().bytes)), OutKind::Reply);
      connLog(c, LogLevel::Debug, (reply.value().digest ? "digest handshake" : "plain handshake"));
      off += 1 + kHandshakeSize;
      c.phase = Conn::Phase::C2;
    } else if (c.phase == Conn::Phase::C2) {
      if (avail < kHandshakeSize) break;
      off += kHandshakeSize;
      c.phase = Conn::Phase::Ready;
      c.recvBytes += avail - kHandshakeSize;
    } else {
      size_t used = 0;
      if (!c.publisherAllowance) {
        c.reader.setPendingLimit(std::min(kPendingUnproven, c.poolShare + (kPendingPool - poolUsed_)));
      }
      Err e = c.reader.feed(p, avail, used, [&](Message&& m) -> Err {
        if (c.dead || c.closing) return Error("");
        return onMessage(c, std::move(m));
      });
      accountPending(c);
      off += used;
      if (e && !c.dead && !c.closing) {
        close(c, "protocol error: " + e->message());
        return;
      }
      break;
    }
  }
  if (c.dead) return;
  c.in.erase(0, off);
  if (!c.proven && !c.closing) admission_.setStage(c.id, stageOf(c), now_);
  // Acknowledge what the peer asked us to acknowledge (after connect: before
  // it, nothing but the handshake is answered).
  if (c.connected && c.peerWindow > 0 && c.recvBytes - c.ackedBytes >= c.peerWindow) {
    c.ackedBytes = c.recvBytes;
    send(c, kCsidControl, kAck, 0, u32be(static_cast<uint32_t>(c.recvBytes)));
  }
}

void Relay::enqueue(Conn& c, Bytes bytes, OutKind kind) {
  if (c.dead || bytes->empty()) return;
  if (c.out.empty()) c.lastProgress = now_;
  bool media = kind != OutKind::Reply;
  c.out.push(std::move(bytes), kind);
  if (!media && c.out.replyCost() > kReplyQueueBytes && !c.paused) {
    c.paused = true;
    c.pausedSince = now_;
    updateEvents(c);
  }
  if (media && c.out.unsentBytes() < kFlushNowBytes) {
    if (!c.deferred && !c.dirty) {
      if (deferred_.empty()) {
        auto w = batchWindow_.count();
        batchDue_ = w == 0 ? now_ : Clock::time_point(Clock::duration((now_.time_since_epoch().count() / w + 1) * w));
      }
      c.deferred = true;
      c.deferredTurn = turn_;
      deferred_.push_back(&c);
    }
  } else if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(&c);
  }
}

void Relay::updateEvents(Conn& c) {
  poller_->modify(c.fd, c.id, (c.paused ? 0u : Poller::kIn) | (c.pollingOut ? Poller::kOut : 0u));
}

void Relay::flush(Conn& c) {
  while (!c.out.empty()) {
    OutBuffer bufs[kMaxOutBuffers];
    int cnt = c.out.buffers(bufs, kMaxOutBuffers);
    std::ptrdiff_t n = sendBuffers(c.fd, bufs, cnt);
    if (n < 0) {
      int err = socketError();
      if (socketFault(err) == SocketFault::Interrupted) continue;
      if (socketFault(err) == SocketFault::WouldBlock) break;
      close(c, "write error: " + socketErrorText(err));
      return;
    }
    c.lastProgress = now_;
    c.out.sent(static_cast<size_t>(n));
    if (c.role == Conn::Role::Reader && c.path) c.path->bytesSent += static_cast<size_t>(n);
  }
  bool resume = c.paused && c.out.replyCost() <= kReplyQueueBytes / 4;
  if (resume) c.paused = false;
  if (resume || c.pollingOut != !c.out.empty()) {
    c.pollingOut = !c.out.empty();
    updateEvents(c);
  }
  if (c.out.empty() && c.closing && !c.shutDown) {
    // Everything told: let the client read it, then see its close.
    c.shutDown = true;
    shutdownSending(c.fd);
  }
}

void Relay::sweep() {
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    if (c.dead) continue;
    if (c.closing) {
      if (now_ - c.closingSince > kLingerTimeout) close(c, c.closeReason);
    } else if (c.phase != Conn::Phase::Ready) {
      if (now_ - c.created > kHandshakeTimeout) close(c, "handshake not completed within 10 s");
    } else if (c.role == Conn::Role::Publisher) {
      if (now_ - c.lastRecv > kPublisherTimeout) close(c, "publisher sent nothing for 10 s");
    } else if (c.role == Conn::Role::None) {
      if (now_ - (c.proven ? c.roleEnded : c.created) > kIdleTimeout) {
        close(c, "no publish or play request within 10 s");
      }
    }
    if (c.dead) continue;
    if (!c.out.empty() && !c.held && now_ - c.lastProgress > kWriteTimeout) {
      close(c, "the client took no data for 10 s");
    } else if (c.paused && now_ - c.pausedSince > kWriteTimeout) {
      close(c, "the client did not read its replies for 10 s");
    }
  }
  std::vector<uint64_t> stale;
  for (auto& [id, a] : apiConns_) {
    if (now_ - a.created > kApiTimeout) stale.push_back(id);
  }
  for (uint64_t id : stale) closeApi(id);
  if (freed_ >= kReleaseAfterBytes) {
    freed_ = 0;
    releaseFreedMemory();
  }
  lines_.expire(now_, [&](const std::string& addr, size_t count) {
    log_.info("[RTMP] " + std::to_string(count) + " more lines about " + addr + " left out of the last " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLineWindow).count()) + " s");
  });
}

void Relay::beginClosing(Conn& c, const std::string& reason) {
  if (c.closing || c.dead) return;
  stopRole(c, reason);
  c.closing = true;
  c.closingSince = now_;
  c.closeReason = reason;
  if (!c.proven) admission_.setStage(c.id, Admission::Stage::Refused, now_);
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(&c);
  }
}

void Relay::close(Conn& c, const std::string& reason) {
  if (c.dead) return;
  stopRole(c, reason);
  c.dead = true;
  --live_;
  poller_->remove(c.fd);
  closeSocket(c.fd);
  freed_ += c.out.clear();
  reap_ = true;
  connLog(c, LogLevel::Info, "closed: " + reason);
  if (!c.proven) admission_.remove(c.id);
  if (!c.publisherAllowance) poolUsed_ -= c.poolShare;
  c.poolShare = 0;
}

// --- limits ---

void Relay::prove(Conn& c) {
  if (c.proven) return;
  c.proven = true;
  admission_.remove(c.id);
}

bool Relay::takeRequest(Conn& c) {
  double elapsed = std::chrono::duration<double>(now_ - c.tokensAt).count();
  c.tokensAt = now_;
  c.requestTokens = std::min(kRequestBurst, c.requestTokens + elapsed * kRequestsPerSecond);
  if (c.requestTokens < 1) return false;
  c.requestTokens -= 1;
  return true;
}

void Relay::accountPending(Conn& c) {
  if (c.publisherAllowance || c.dead) return;
  size_t now = c.reader.pending();
  poolUsed_ = poolUsed_ - c.poolShare + now;
  c.poolShare = now;
}

void Relay::connLog(Conn& c, LogLevel level, const std::string& msg) {
  // Debug lines are asked for by whoever reads them; they take nothing from
  // the budget of the lines written by default.
  if (!log_.enabled(level)) return;
  if (c.proven || level == LogLevel::Debug || lines_.allow(c.addr, now_)) log_.write(level, c.log() + msg);
}

void Relay::stopRole(Conn& c, const std::string& why) {
  Path* p = c.path;
  if (!p) return;
  if (c.role == Conn::Role::Publisher && p->publisher == &c) {
    p->publisher = nullptr;
    p->clearCache();
    log_.info(c.log() + "stopped publishing to path '" + shortenPath(p->name) + "' (" + why + ")");
  } else if (c.role == Conn::Role::Reader) {
    auto& rs = p->readers;
    rs.erase(std::remove(rs.begin(), rs.end(), &c), rs.end());
    log_.info(c.log() + "stopped reading from path '" + shortenPath(p->name) + "' (" + why + ")");
  }
  c.role = Conn::Role::None;
  c.path = nullptr;
  c.roleEnded = now_;
  reap_ = true;
}

// --- sending ---

void Relay::send(Conn& c, uint32_t csid, uint8_t type, uint32_t msid, const std::string& payload) {
  auto bytes = std::make_shared<std::string>();
  writeChunks(*bytes, csid, type, 0, msid, reinterpret_cast<const uint8_t*>(payload.data()),
              payload.size(), c.sendChunkSize);
  enqueue(c, std::move(bytes), OutKind::Reply);
}

void Relay::sendCommand(Conn& c, uint32_t msid, const std::vector<AmfValue>& values) {
  std::string body;
  if (c.amf3Replies) body += '\0';
  for (const auto& v : values) amf0Encode(body, v);
  send(c, kCsidCommand, c.amf3Replies ? kCommandAmf3 : kCommandAmf0, msid, body);
}

void Relay::sendStatus(Conn& c, uint32_t msid, const std::string& level, const std::string& code,
                       const std::string& description) {
  sendCommand(c, msid,
              {AmfValue::str("onStatus"), AmfValue::num(0), AmfValue::null(),
               AmfValue::object({{"level", AmfValue::str(level)},
                                 {"code", AmfValue::str(code)},
                                 {"description", AmfValue::str(description)}})});
}

void Relay::sendUserControl(Conn& c, uint16_t event, uint32_t value) {
  std::string body;
  body += static_cast<char>(event >> 8);
  body += static_cast<char>(event & 0xFF);
  body += u32be(value);
  send(c, kCsidControl, kUserControl, 0, body);
}

// --- protocol ---

Err Relay::onMessage(Conn& c, Message&& m) {
  const auto* p = reinterpret_cast<const uint8_t*>(m.payload.data());
  size_t n = m.payload.size();
  switch (m.type) {
    case kAck:
    case kSetPeerBandwidth:
    case kSharedObjectAmf0:
    case kSharedObjectAmf3:
      return {};
    case kWindowAckSize:
      if (n < 4) return Error("short Window Acknowledgement Size message");
      c.peerWindow = be32(p);
      return {};
    case kUserControl:
      if (n < 2) return Error("short User Control message");
      if (p[0] == 0 && p[1] == 6 && n >= 6 && c.connected) {  // ping request: answer with the same time
        if (!takeRequest(c)) return Error("too many requests");
        std::string body("\x00\x07", 2);
        body.append(m.payload, 2, 4);
        send(c, kCsidControl, kUserControl, 0, body);
      }
      return {};
    case kCommandAmf0:
    case kCommandAmf3: {
      // Commands are small; a huge one would only cost memory to decode.
      if (n > kMaxCommandBytes) return Error("command of " + std::to_string(n) + " bytes");
      if (!takeRequest(c)) return Error("too many requests");
      size_t skip = (m.type == kCommandAmf3 && n > 0 && p[0] == 0) ? 1 : 0;
      auto values = amf0DecodeAll(p + skip, n - skip, kCommandLimits);
      if (!values) return Error("bad command: " + values.error().message());
      return onCommand(c, m, values.value());
    }
    case kAudio:
    case kVideo:
    case kDataAmf0:
    case kDataAmf3:
    case kAggregate:
      if (c.role == Conn::Role::Publisher) onMedia(c, m);
      return {};
    default:
      return Error("unknown message type " + std::to_string(m.type));
  }
}

Err Relay::onCommand(Conn& c, const Message& m, std::vector<AmfValue>& v) {
  if (v.empty() || v[0].type != AmfValue::Type::String) return Error("command without a name");
  const std::string& name = v[0].string;
  double txid = v.size() > 1 && v[1].type == AmfValue::Type::Number ? v[1].number : 0;
  auto arg = [&](size_t i) { return v.size() > 3 + i ? v[3 + i] : AmfValue::undefined(); };
  connLog(c, LogLevel::Debug, "command " + name);

  if (name == "connect") {
    if (c.connected) return Error("second connect");
    AmfValue obj = v.size() > 2 ? v[2] : AmfValue::null();
    std::string app = stripQuery(obj.get("app") ? obj.get("app")->text() : "");
    while (!app.empty() && app.back() == '/') app.pop_back();
    c.app = app;
    c.connected = true;
    c.amf3Replies = m.type == kCommandAmf3;
    double encoding = obj.get("objectEncoding") && obj.get("objectEncoding")->type == AmfValue::Type::Number
                          ? obj.get("objectEncoding")->number
                          : 0;
    send(c, kCsidControl, kWindowAckSize, 0, u32be(kAckWindow));
    send(c, kCsidControl, kSetPeerBandwidth, 0, u32be(kAckWindow) + '\x02');
    send(c, kCsidControl, kSetChunkSize, 0, u32be(kOutChunkSize));
    c.sendChunkSize = kOutChunkSize;
    sendCommand(c, 0,
                {AmfValue::str("_result"), AmfValue::num(txid),
                 AmfValue::object({{"fmsVer", AmfValue::str("FMS/3,0,1,123")},
                                   {"capabilities", AmfValue::num(31)}}),
                 AmfValue::object({{"level", AmfValue::str("status")},
                                   {"code", AmfValue::str("NetConnection.Connect.Success")},
                                   {"description", AmfValue::str("Connection succeeded.")},
                                   {"objectEncoding", AmfValue::num(encoding)}})});
    return {};
  }
  if (!c.connected) return Error("command '" + name + "' before connect");

  if (name == "createStream") {
    sendCommand(c, 0, {AmfValue::str("_result"), AmfValue::num(txid), AmfValue::null(),
                       AmfValue::num(kMediaStreamId)});
  } else if (name == "publish") {
    return onPublish(c, m, arg(0).text());
  } else if (name == "play") {
    return onPlay(c, m, arg(0).text());
  } else if (name == "pause") {
    if (c.role == Conn::Role::Reader) onPause(c, m, arg(0).type == AmfValue::Type::Boolean && arg(0).boolean);
  } else if (name == "FCUnpublish" || name == "deleteStream" || name == "closeStream") {
    if (c.role != Conn::Role::None) stopRole(c, "the client asked with " + name);
    if (name == "FCUnpublish" && txid != 0) {
      sendCommand(c, 0, {AmfValue::str("_result"), AmfValue::num(txid), AmfValue::null()});
    }
  } else if (name == "releaseStream" || name == "FCPublish" || name == "getStreamLength" ||
             name == "FCSubscribe" || name == "FCUnsubscribe" || name == "_checkbw") {
    if (txid != 0) {
      sendCommand(c, 0, {AmfValue::str("_result"), AmfValue::num(txid), AmfValue::null(),
                         name == "getStreamLength" ? AmfValue::num(0) : AmfValue::undefined()});
    }
  }
  // Anything else (receiveAudio, seek, ...) has no meaning on a live
  // relay and is let pass without an answer: ffmpeg and librtmp give up on
  // the whole connection when a call of theirs gets _error.
  return {};
}

Err Relay::onPublish(Conn& c, const Message& m, const std::string& name) {
  if (c.role != Conn::Role::None) return Error("publish on a connection that already " +
                                               std::string(c.role == Conn::Role::Reader ? "reads" : "publishes"));
  std::string path = c.app + "/" + stripQuery(name);
  if (!cfg_.accepts(path)) {
    sendStatus(c, m.streamId, "error", "NetStream.Publish.BadName", "path not allowed");
    beginClosing(c, "publishing to path '" + shortenPath(path) + "' refused: path not allowed");
    return {};
  }
  Path& p = pathFor(path);
  if (p.publisher) {
    Conn& old = *p.publisher;
    if (now_ - old.lastMedia < kPublisherActive) {
      // What RTMP servers answer for a stream that is already published:
      // ffmpeg ends on it, and librtmp (OBS) when the connection then closes.
      sendStatus(c, m.streamId, "error", "NetStream.Publish.BadName", "already publishing");
      beginClosing(c, "publishing to path '" + shortenPath(path) + "' refused: already published from " + old.peer);
      return {};
    }
    log_.info(old.log() + "replaced by a new publisher from " + c.peer);
    close(old, "replaced by a new publisher");
  }
  prove(c);
  poolUsed_ -= c.poolShare;
  c.poolShare = 0;
  c.publisherAllowance = true;
  c.reader.setPendingLimit(kPendingPublisher);
  p.publisher = &c;
  p.needBase = true;
  p.clearCache();
  p.readyAt = std::chrono::system_clock::now();
  ++publishes_[path];
  for (Conn* r : p.readers) r->waitKey = true;
  c.role = Conn::Role::Publisher;
  c.path = &p;
  c.lastMedia = now_;
  sendUserControl(c, 0, m.streamId);
  sendStatus(c, m.streamId, "status", "NetStream.Publish.Start", "'" + name + "' is now published.");
  log_.info(c.log() + "is publishing to path '" + shortenPath(path) + "'");
  return {};
}

Err Relay::onPlay(Conn& c, const Message& m, const std::string& name) {
  if (c.role != Conn::Role::None) return Error("play on a connection that already " +
                                               std::string(c.role == Conn::Role::Reader ? "reads" : "publishes"));
  std::string path = c.app + "/" + stripQuery(name);
  if (!cfg_.accepts(path)) {
    sendStatus(c, m.streamId, "error", "NetStream.Play.StreamNotFound", "path not allowed");
    beginClosing(c, "reading from path '" + shortenPath(path) + "' refused: path not allowed");
    return {};
  }
  Path& p = pathFor(path);
  prove(c);
  c.role = Conn::Role::Reader;
  c.path = &p;
  c.waitKey = true;
  p.readers.push_back(&c);
  sendUserControl(c, 0, m.streamId);
  sendStatus(c, m.streamId, "status", "NetStream.Play.Reset", "Playing and resetting.");
  sendStatus(c, m.streamId, "status", "NetStream.Play.Start", "Started playing.");
  std::string access;
  amf0Encode(access, AmfValue::str("|RtmpSampleAccess"));
  amf0Encode(access, AmfValue::boolean_(true));
  amf0Encode(access, AmfValue::boolean_(true));
  send(c, kCsidData, kDataAmf0, m.streamId, access);
  if (p.publisher) sendCache(p, c);
  log_.info(c.log() + "is reading from path '" + shortenPath(path) + "'" +
            (p.publisher ? "" : ", waiting for a publisher"));
  return {};
}

// --- relaying ---

Path& Relay::pathFor(const std::string& name) {
  auto& slot = paths_[name];
  if (!slot) {
    slot = std::make_unique<Path>();
    slot->name = name;
    for (const auto& rule : cfg_.paths) {
      if (rule.matches(name)) {
        slot->confName = rule.name;
        break;
      }
    }
  }
  return *slot;
}

void Relay::onMedia(Conn& c, const Message& m) {
  Path& p = *c.path;
  if (m.type != kDataAmf0 && m.type != kDataAmf3) c.lastMedia = now_;
  const auto* d = reinterpret_cast<const uint8_t*>(m.payload.data());
  size_t n = m.payload.size();
  if (m.type != kAggregate) {
    relay(p, m.type, m.timestamp, d, n);
    return;
  }
  // An aggregate holds FLV tags; their times are offsets from the first one.
  size_t pos = 0;
  bool first = true;
  uint32_t firstTs = 0;
  while (n - pos >= 11) {
    uint8_t type = d[pos] & 0x1F;
    size_t size = uint32_t(d[pos + 1]) << 16 | uint32_t(d[pos + 2]) << 8 | d[pos + 3];
    uint32_t ts = uint32_t(d[pos + 7]) << 24 | uint32_t(d[pos + 4]) << 16 | uint32_t(d[pos + 5]) << 8 | d[pos + 6];
    if (size > n - pos - 11) break;
    if (first) {
      firstTs = ts;
      first = false;
    }
    if (type == kAudio || type == kVideo || type == kDataAmf0) {
      relay(p, type, m.timestamp + (ts - firstTs), d + pos + 11, size);
    }
    pos += 11 + size + 4;
    if (pos > n) break;
  }
}

// Frame size and rate from onMetaData: what the control API shows where the
// codec record does not tell.
void readMetadata(Path& p, const uint8_t* d, size_t n) {
  static const std::vector<std::string> kKeys = {"framerate", "width", "height"};
  auto meta = amf0FindProperties(d, n, 1, kKeys, kMetadataLimits);
  if (!meta) return;
  auto number = [&](const char* key) {
    const AmfValue* v = meta.value().get(key);
    return v && v->type == AmfValue::Type::Number ? v->number : 0.0;
  };
  p.metaFps = number("framerate");
  p.metaWidth = static_cast<int>(number("width"));
  p.metaHeight = static_cast<int>(number("height"));
}

uint32_t Relay::rebase(Path& p, uint32_t ts) {
  if (p.needBase) {
    p.needBase = false;
    p.baseIn = ts;
    if (!p.started) {
      p.baseOut = ts;  // the first publisher's times go out unchanged
    } else {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - p.lastOutAt).count();
      p.baseOut = p.lastOut + std::max<int64_t>(1, gap);
    }
  }
  int64_t out = p.baseOut + static_cast<int32_t>(ts - p.baseIn);
  if (out < 0) out = 0;
  p.started = true;
  if (out > p.lastOut) p.lastOut = out;
  p.lastOutAt = now_;
  return static_cast<uint32_t>(out);
}

void Relay::relay(Path& p, uint8_t type, uint32_t ts, const uint8_t* d, size_t n) {
  if (type == kDataAmf3) {
    if (n > 0 && d[0] == 0) {
      ++d;
      --n;
    }
    type = kDataAmf0;
  }
  if (n == 0) return;
  Packet pk;
  pk.type = type;
  uint32_t csid = kCsidData;
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  p.bytesReceived += n;
  p.receivedBytes.add(second, n);
  if (type == kDataAmf0) {
    size_t skip = setDataFramePrefix(d, n);
    d += skip;
    n -= skip;
    if (n == 0) return;
    pk.metadata = isOnMetaData(d, n);
    if (pk.metadata) readMetadata(p, d, n);
  } else if (type == kVideo) {
    pk.role = classifyVideo(d, n);
    if (!belongs(p, type, videoCodecId(d, n), pk.role == MediaRole::Config)) return;
    csid = kCsidVideo;
    p.hasVideo = true;
    if (pk.role == MediaRole::Config) {
      if (auto info = videoConfigInfo(d, n)) p.video = info;
    } else {
      p.videoFrames.add(second, 1);
    }
    if (pk.role == MediaRole::Config || p.videoCodec.empty()) {
      std::string codec = videoCodecName(d, n);
      if (codec != p.videoCodec) {
        p.videoCodec = codec;
        log_.info("[RTMP] path '" + shortenPath(p.name) + "': video " + codec);
      }
    }
  } else {
    pk.role = classifyAudio(d, n);
    if (!belongs(p, type, audioCodecId(d, n), pk.role == MediaRole::Config)) return;
    csid = kCsidAudio;
    if (pk.role == MediaRole::Config) {
      if (auto info = audioConfigInfo(d, n)) p.audio = info;
    }
    if (pk.role == MediaRole::Config || p.audioCodec.empty()) {
      std::string codec = audioCodecName(d, n);
      if (codec != p.audioCodec) {
        p.audioCodec = codec;
        log_.info("[RTMP] path '" + shortenPath(p.name) + "': audio " + codec);
      }
    }
  }
  // onMetaData goes out at time 0, as the first publisher's usually comes:
  // ffmpeg's FLV reader (and the players built on it) takes metadata at any
  // other time for a packet of a new data stream.
  pk.timestamp = pk.metadata ? 0 : rebase(p, ts);
  auto bytes = std::make_shared<std::string>();
  writeChunks(*bytes, csid, type, pk.timestamp, kMediaStreamId, d, n, kOutChunkSize);
  pk.bytes = std::move(bytes);
  if (type == kVideo && pk.role == MediaRole::KeyFrame) ++p.keyFrames;

  freed_ += p.cache.add(pk);
  for (size_t i = 0; i < p.readers.size();) {
    Conn& r = *p.readers[i];
    offer(p, r, pk);
    if (!r.dead) ++i;  // a reader closed by offer() has left p.readers
  }
}

// Whether an audio or video message belongs to its track: once a sequence
// header has told the track's codec, only that codec's messages do; before
// it, none of a codec that needs one. Drones' apps mix in tags that no
// player decodes (a sound format 15 or a video codec id 9 in an H.264/AAC
// stream, an Enhanced RTMP header without a known FourCC); players given
// them find no stream at all. A publisher whose codec really changes does
// so by reconnecting.
bool Relay::belongs(Path& p, uint8_t type, uint32_t codec, bool config) {
  std::optional<uint32_t>& track = type == kVideo ? p.videoTrack : p.audioTrack;
  if (!track && config) track = codec;
  if (track ? codec == *track : !needsSequenceHeader(type, codec)) return true;
  ++p.dropped;
  ++p.droppedUntold;
  if (now_ - p.droppedToldAt >= kLineWindow) {
    p.droppedToldAt = now_;
    log_.warn("[RTMP] path '" + shortenPath(p.name) + "': dropped " + std::to_string(p.droppedUntold) +
              " audio or video messages that do not belong to the stream's tracks (the latest: " +
              (type == kVideo ? "video codec " : "audio codec ") + std::to_string(codec) +
              (track ? "" : " before its sequence header") + ")");
    p.droppedUntold = 0;
  }
  return false;
}

void Relay::offer(Path& p, Conn& r, const Packet& pk) {
  if (r.held) return;
  OutKind kind = pk.kind();
  if (kind == OutKind::Media && r.waitKey) {
    if (pk.type == kVideo && pk.role == MediaRole::KeyFrame) {
      r.waitKey = false;
    } else if (!(pk.type == kAudio && !p.hasVideo) && pk.type != kDataAmf0) {
      return;
    }
  }
  enqueue(r, pk.bytes, kind);
  if (kind == OutKind::Media) r.lastTs = pk.timestamp;
  ++offered_;
  if (r.out.mediaCost() <= kReaderQueueBytes && r.out.mediaCount() <= kReaderQueueMessages) return;
  // Too far behind: drop what has not started to go out but the latest
  // metadata and codec records, and resume at the next key frame. What is
  // left is at most half the bound, or the reader is let go, so that the
  // next trim comes only after as much again has been queued: trimming
  // costs no more than the messages it drops.
  freed_ += r.out.trim();
  r.waitKey = true;
  if (r.out.mediaCost() > kReaderQueueBytes / 2) {
    close(r, "reader too slow to catch up within its queue bound");
    return;
  }
  if (lines_.allow(r.addr, now_)) log_.warn(r.log() + "reader too slow, skipping to the next key frame");
}

void Relay::sendCache(Path& p, Conn& r) {
  // One burst that counts against the reader's queue bound. When the group
  // does not fit, the reader gets the metadata and codec records and starts
  // at the next key frame.
  bool fits = r.out.mediaCount() + p.cache.messages() <= kReaderQueueMessages &&
              r.out.mediaCost() + p.cache.cost() <= kReaderQueueBytes;
  p.cache.forEach([&](const Bytes& bytes, OutKind kind) {
    if (fits || kind != OutKind::Media) enqueue(r, bytes, kind);
  });
  r.waitKey = !fits || !p.cache.hasGroup();
  if (!r.waitKey) r.lastTs = static_cast<uint32_t>(p.lastOut);
}

void Relay::onPause(Conn& c, const Message& m, bool pause) {
  if (pause == c.held) return;
  Path& p = *c.path;
  c.held = pause;
  if (pause) {
    // What waits to go out is dropped but the latest metadata and codec
    // records; the reader may take nothing for as long as it stays paused.
    c.heldAtKey = p.keyFrames;
    freed_ += c.out.trim();
    sendStatus(c, m.streamId, "status", "NetStream.Pause.Notify", "Paused live");
    return;
  }
  sendUserControl(c, 0, m.streamId);
  sendStatus(c, m.streamId, "status", "NetStream.Unpause.Notify", "Unpaused live");
  // Live again at the latest key frame, the codec records first. The group
  // is given only when its key frame came after the pause, so that nothing
  // older than what the reader got before goes out; else the reader waits
  // for the next key frame. The codec records go at the reader's time.
  bool group = p.publisher && p.keyFrames > c.heldAtKey && p.cache.hasGroup() &&
               c.out.mediaCount() + p.cache.messages() <= kReaderQueueMessages &&
               c.out.mediaCost() + p.cache.cost() <= kReaderQueueBytes;
  p.cache.forEach([&](const Bytes& bytes, OutKind kind) {
    if (kind == OutKind::VideoConfig || kind == OutKind::AudioConfig) {
      enqueue(c, std::make_shared<const std::string>(withTimestamp(*bytes, c.lastTs, kOutChunkSize)), kind);
    } else if (kind == OutKind::Metadata || group) {
      enqueue(c, bytes, kind);
    }
  });
  c.waitKey = !group;
  if (group) c.lastTs = static_cast<uint32_t>(p.lastOut);
}

// --- control API ---

void Relay::acceptApi() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    SocketHandle fd = acceptSocket(apiListener_.fd);
    if (fd == kNoSocket) {
      SocketFault fault = socketFault(socketError());
      if (fault == SocketFault::Interrupted || fault == SocketFault::Aborted) continue;
      if (fault == SocketFault::OutOfDescriptors) refusePending();
      return;
    }
    if (apiConns_.size() >= kMaxApiConns) {
      closeSocket(fd);
      continue;
    }
    uint64_t id = nextId_++;
    apiConns_[id] = ApiConn{fd, {}, {}, now_};
    watch(fd, id, Poller::kIn);
  }
}

void Relay::onApi(uint64_t id, uint32_t events) {
  ApiConn& a = apiConns_[id];
  if (a.out.empty() && (events & (Poller::kIn | Poller::kClosed))) {
    char buf[4096];
    for (;;) {
      std::ptrdiff_t n = recvSome(a.fd, buf, sizeof buf);
      SocketFault fault = n < 0 ? socketFault(socketError()) : SocketFault::Other;
      if (n == 0 || (n < 0 && fault != SocketFault::WouldBlock && fault != SocketFault::Interrupted)) {
        closeApi(id);
        return;
      }
      if (n < 0) break;
      a.in.append(buf, static_cast<size_t>(n));
      if (a.in.size() > kMaxApiRequest) {
        closeApi(id);
        return;
      }
    }
    ApiParse req = parseApiRequest(a.in);
    if (!req.complete) return;
    a.out = req.error.empty() ? answerApiRequest(req.request, snapshot())
                              : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  while (!a.out.empty()) {
    std::ptrdiff_t n = sendSome(a.fd, a.out.data(), a.out.size());
    SocketFault fault = n < 0 ? socketFault(socketError()) : SocketFault::Other;
    if (n < 0 && fault == SocketFault::Interrupted) continue;
    if (n < 0 && fault == SocketFault::WouldBlock) {
      poller_->modify(a.fd, id, Poller::kOut);
      return;
    }
    if (n <= 0) break;
    a.out.erase(0, static_cast<size_t>(n));
  }
  closeApi(id);
}

void Relay::closeApi(uint64_t id) {
  auto it = apiConns_.find(id);
  if (it == apiConns_.end()) return;
  poller_->remove(it->second.fd);
  closeSocket(it->second.fd);
  apiConns_.erase(it);
}

std::vector<PathSnapshot> Relay::snapshot() {
  std::vector<PathSnapshot> out;
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  for (auto& [name, pp] : paths_) {
    Path& p = *pp;
    if (!p.publisher && p.readers.empty()) continue;
    PathSnapshot s;
    s.name = name;
    s.confName = p.confName;
    s.ready = p.publisher != nullptr;
    if (p.publisher) {
      std::time_t t = std::chrono::system_clock::to_time_t(p.readyAt);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
      s.readyTime = stamp;
      s.sourceId = p.publisher->id;
      s.publisherAddress = p.publisher->peer;
      if (!p.videoCodec.empty()) s.tracks.push_back(apiTrackName(p.videoCodec));
      if (!p.audioCodec.empty()) s.tracks.push_back(apiTrackName(p.audioCodec));
      s.width = p.video ? p.video->width : p.metaWidth;
      s.height = p.video ? p.video->height : p.metaHeight;
      s.fps = p.video && p.video->fps > 0 ? p.video->fps : p.metaFps > 0 ? p.metaFps : p.videoFrames.perSecond(second);
      if (p.audio) {
        s.sampleRate = p.audio->sampleRate;
        s.channels = p.audio->channels;
      }
      s.bitrateKbps = p.receivedBytes.perSecond(second) * 8 / 1000;
    }
    s.bytesReceived = p.bytesReceived;
    s.bytesSent = p.bytesSent;
    for (Conn* r : p.readers) s.readerIds.push_back(r->id);
    auto count = publishes_.find(name);
    s.reconnects = count == publishes_.end() || count->second == 0 ? 0 : count->second - 1;
    s.droppedMessages = p.dropped;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::open(const RelayConfig& cfg, Log& log) {
  auto l = openListener(cfg.host, cfg.port);
  if (!l) return Error("cannot listen on " + cfg.address + ": " + l.error().message());
  Listener api;
  if (cfg.api) {
    auto a = openListener(cfg.apiHost, cfg.apiPort);
    if (!a) {
      closeSocket(l.value().fd);
      return Error("cannot listen on the API address " + cfg.apiAddress + ": " + a.error().message());
    }
    api = a.value();
  }
  return std::unique_ptr<Server>(new Relay(cfg, log, l.value(), api));
}

}  // namespace orvelo::mediaserver
