// rtmp_latency URL CLIP SECONDS: the delay a server adds to each message.
//
// One connection publishes the FLV clip in real time (looped, as ffmpeg -re
// -stream_loop does) and notes when it hands each message to its socket; a
// second connection plays the same stream and notes when each message has
// arrived whole. Messages are matched by a hash of their type and payload,
// on one clock. The measuring window is marked by signals: SIGUSR1 starts
// it, SIGUSR2 ends it; a second later the tool prints one line
//   matched=N lost=N median_ms=X p99_ms=X max_ms=X pub_bytes=N read_bytes=N
// over the audio and video messages published within the window (lost: never
// arrived), with the FLV bytes (tag header, body, tag size) published and
// read within it. It goes on publishing and reading until SIGTERM, and ends
// by itself after SECONDS in all.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mediaserver/media.h"
#include "rtmp_client.h"

using namespace orvelo::bench;
using namespace orvelo::mediaserver;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr uint32_t kPublishChunkSize = 4096;
constexpr size_t kFlvTagOverhead = 11 + 4;  // tag header and the tag size after the body
constexpr auto kTail = std::chrono::seconds(1);        // arrivals still counted after the window
constexpr auto kSameHashSpan = std::chrono::seconds(5);  // a repeated payload is older than this

struct Tag {
  uint8_t type = 0;
  uint32_t ts = 0;
  std::string body;
  bool once = false;  // metadata or a codec record: sent on the first pass only
};

// The tags of an FLV file; empty when it is not one.
std::vector<Tag> readFlv(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Tag> tags;
  if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) return tags;
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(d[i])); };
  size_t pos = (u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;
  while (pos + 11 <= d.size()) {
    Tag t;
    t.type = u8(pos) & 0x1F;
    size_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
    t.ts = u8(pos + 7) << 24 | u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6);
    if (pos + 11 + size > d.size()) break;
    t.body = d.substr(pos + 11, size);
    auto* b = reinterpret_cast<const uint8_t*>(t.body.data());
    t.once = t.type == kDataAmf0 ||
             (t.type == kVideo && classifyVideo(b, size) == MediaRole::Config) ||
             (t.type == kAudio && classifyAudio(b, size) == MediaRole::Config);
    if (t.type == kAudio || t.type == kVideo || t.type == kDataAmf0) tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

uint64_t hashOf(uint8_t type, const std::string& payload) {
  uint64_t h = 1469598103934665603ull ^ type;  // FNV-1a
  for (unsigned char c : payload) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct Event {
  Clock::time_point at;
  uint64_t hash = 0;
  size_t flvBytes = 0;
  bool media = false;  // audio or video, and not a codec record
};

// What was sent and what arrived, noted by the two threads and read by the
// main one.
struct Journal {
  std::mutex lock;
  std::vector<Event> sent, arrived;
  void note(std::vector<Event> Journal::*list, const Event& e) {
    std::lock_guard<std::mutex> g(lock);
    (this->*list).push_back(e);
  }
};

// Publishes `tags` in real time until `stop`, noting each message as it goes
// to the socket.
void publish(Client& pub, uint32_t streamId, const std::vector<Tag>& tags, const std::atomic<bool>& stop,
             Journal& journal) {
  // Each pass goes on one video frame after the last tag of the one before.
  uint32_t first = tags.front().ts, last = first, frames = 0, firstVideo = 0, lastVideo = 0;
  for (const Tag& t : tags) {
    last = std::max(last, t.ts);
    if (t.type != kVideo || t.once) continue;
    if (frames++ == 0) firstVideo = t.ts;
    lastVideo = t.ts;
  }
  uint32_t loopLen = last - first + (frames > 1 ? (lastVideo - firstVideo + frames - 2) / (frames - 1) : 33);
  auto start = Clock::now();
  for (uint32_t pass = 0; !stop; ++pass) {
    for (const Tag& t : tags) {
      if (stop) return;
      if (pass > 0 && t.once) continue;
      uint32_t ts = t.ts - first + pass * loopLen;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ts));
      Message m;
      while (pub.next(m, false)) {
      }
      std::string body = t.body;
      uint32_t csid = t.type == kVideo ? kCsidVideo : t.type == kAudio ? kCsidAudio : kCsidData;
      if (t.type == kDataAmf0) {
        std::string prefix;
        amf0Encode(prefix, AmfValue::str("@setDataFrame"));
        body = prefix + body;
      }
      std::string bytes;
      writeChunks(bytes, csid, t.type, ts, streamId, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  kPublishChunkSize);
      Event e{Clock::now(), hashOf(t.type, t.body), t.body.size() + kFlvTagOverhead, t.type != kDataAmf0 && !t.once};
      if (!pub.send(bytes)) {
        std::fprintf(stderr, "publisher: %s\n", pub.error().c_str());
        return;
      }
      journal.note(&Journal::sent, e);
    }
  }
}

// Plays until the connection ends, noting each message as it arrives whole.
void play(Client& rd, Journal& journal) {
  Message m;
  while (rd.next(m)) {
    auto at = Clock::now();
    if (m.type != kAudio && m.type != kVideo && m.type != kDataAmf0) continue;
    journal.note(&Journal::arrived,
                 Event{at, hashOf(m.type, m.payload), m.payload.size() + kFlvTagOverhead, m.type != kDataAmf0});
  }
}

// Starts publishing: connect, createStream, publish. Returns the stream id,
// or 0.
uint32_t startPublishing(Client& pub, const RtmpUrl& url) {
  pub.send(commandMessage({AmfValue::str("connect"), AmfValue::num(1),
                           AmfValue::object({{"app", AmfValue::str(url.app)},
                                             {"type", AmfValue::str("nonprivate")},
                                             {"flashVer", AmfValue::str("FMLE/3.0 (compatible; rtmp_latency)")},
                                             {"tcUrl", AmfValue::str(url.tcUrl())}})},
                          0));
  auto connected = pub.await(1);
  if (!connected || connected->front().text() != "_result") return 0;
  pub.send(commandMessage({AmfValue::str("releaseStream"), AmfValue::num(2), AmfValue::null(), AmfValue::str(url.name)}, 0));
  pub.send(commandMessage({AmfValue::str("FCPublish"), AmfValue::num(3), AmfValue::null(), AmfValue::str(url.name)}, 0));
  pub.send(commandMessage({AmfValue::str("createStream"), AmfValue::num(4), AmfValue::null()}, 0));
  auto created = pub.await(4);
  if (!created || created->front().text() != "_result" || created->size() < 4) return 0;
  auto streamId = static_cast<uint32_t>((*created)[3].number);
  pub.send(commandMessage({AmfValue::str("publish"), AmfValue::num(5), AmfValue::null(), AmfValue::str(url.name),
                           AmfValue::str("live")},
                          streamId));
  auto status = pub.await(0);
  const AmfValue* code = status && status->size() > 3 ? (*status)[3].get("code") : nullptr;
  if (!code || code->text() != "NetStream.Publish.Start") return 0;
  // Media goes in large chunks, as encoders send it.
  pub.send(controlMessage(kSetChunkSize, {0, 0, char(kPublishChunkSize >> 8), 0}));
  return streamId;
}

// Waits for `sig` until `deadline`; the time it came, or nothing.
std::optional<Clock::time_point> waitSignal(int sig, Clock::time_point deadline) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&set, nullptr, &ts) == sig) return Clock::now();
  }
}

// Prints the result line for the window [from, to).
void report(const std::vector<Event>& sent, const std::vector<Event>& arrived, Clock::time_point from,
            Clock::time_point to) {
  // Each arrival takes the latest unmatched send of the same payload before it.
  std::unordered_map<uint64_t, std::vector<size_t>> byHash;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].media) byHash[sent[i].hash].push_back(i);
  }
  std::vector<bool> matched(sent.size(), false);
  std::vector<double> delays;
  auto inWindow = [&](Clock::time_point t) { return t >= from && t < to; };
  size_t pubBytes = 0, readBytes = 0;
  for (const Event& a : arrived) {
    if (inWindow(a.at)) readBytes += a.flvBytes;
    auto it = byHash.find(a.hash);
    if (!a.media || it == byHash.end()) continue;
    const auto& idx = it->second;
    auto up = std::upper_bound(idx.begin(), idx.end(), a.at, [&](Clock::time_point t, size_t i) { return t < sent[i].at; });
    while (up != idx.begin()) {
      size_t i = *--up;
      if (a.at - sent[i].at > kSameHashSpan) break;
      if (matched[i]) continue;
      matched[i] = true;
      if (inWindow(sent[i].at)) delays.push_back(Ms(a.at - sent[i].at).count());
      break;
    }
  }
  size_t lost = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (!inWindow(sent[i].at)) continue;
    pubBytes += sent[i].flvBytes;
    if (sent[i].media && !matched[i]) ++lost;
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    if (delays.empty()) return std::nan("");
    return delays[std::min(delays.size() - 1, static_cast<size_t>(std::ceil(p * delays.size())) - (p > 0 ? 1 : 0))];
  };
  std::printf("matched=%zu lost=%zu median_ms=%.2f p99_ms=%.2f max_ms=%.2f pub_bytes=%zu read_bytes=%zu\n",
              delays.size(), lost, pct(0.5), pct(0.99), pct(1.0), pubBytes, readBytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rtmp_latency rtmp://HOST:PORT/APP/NAME CLIP.flv SECONDS\n");
    return 2;
  }
  auto url = parseRtmpUrl(argv[1]);
  std::vector<Tag> tags = readFlv(argv[2]);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[3])));
  if (!url || tags.empty()) {
    std::fprintf(stderr, "bad URL or clip\n");
    return 2;
  }
  // The window's signals and SIGTERM are taken by sigtimedwait in this thread.
  sigset_t marks;
  sigemptyset(&marks);
  sigaddset(&marks, SIGUSR1);
  sigaddset(&marks, SIGUSR2);
  sigaddset(&marks, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &marks, nullptr);

  Client pub(*url);
  uint32_t streamId = pub.ok() ? startPublishing(pub, *url) : 0;
  if (streamId == 0) {
    std::fprintf(stderr, "publishing failed %s\n", pub.error().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  Journal journal;
  std::thread publisher([&] { publish(pub, streamId, tags, stop, journal); });
  Client rd(*url);
  if (!rd.ok() || !rd.send(playRequest(*url))) {
    std::fprintf(stderr, "playing failed: %s\n", rd.error().c_str());
    stop = true;
    publisher.join();
    return 1;
  }
  std::thread reader([&] { play(rd, journal); });

  auto w0 = waitSignal(SIGUSR1, deadline);
  auto w1 = w0 ? waitSignal(SIGUSR2, deadline) : std::nullopt;
  if (w1) {
    std::this_thread::sleep_for(kTail);
    std::vector<Event> sent, arrived;
    {
      std::lock_guard<std::mutex> g(journal.lock);
      sent = journal.sent;
      arrived = journal.arrived;
    }
    report(sent, arrived, *w0, *w1);
    waitSignal(SIGTERM, deadline);
  } else {
    std::fprintf(stderr, "no measuring window (SIGUSR1, then SIGUSR2) within the time given\n");
  }
  stop = true;
  publisher.join();
  rd.shutdown();
  reader.join();
  return w1 ? 0 : 1;
}
