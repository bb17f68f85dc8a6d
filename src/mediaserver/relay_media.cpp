// Media: paths, timestamp continuity and the fan-out to the readers' queues.
#include "mediaserver/relay.h"

namespace orvelo::mediaserver::relay_detail {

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

namespace {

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

}  // namespace

uint32_t Relay::rebase(Path& p, uint32_t ts) {
  int64_t in = p.in.next(ts);
  if (p.needBase) {
    p.needBase = false;
    p.baseIn = in;
    // The first publisher's times go out unchanged; a later one's a frame
    // after the latest time sent (see Path).
    p.baseOut = p.started ? p.lastOut + p.frameStep : in;
  }
  int64_t out = p.baseOut + (in - p.baseIn);
  if (out < 0) out = 0;
  p.started = true;
  if (out > p.lastOut) p.lastOut = out;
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
    // Players take metadata alone: ffmpeg's reader (and VLC, built on it)
    // gives up on the stream at an onTextData without a caption's text.
    std::string name = dataName(d, n);
    if (name == "@setDataFrame") {
      d += 3 + name.size();
      n -= 3 + name.size();
      name = dataName(d, n);
    }
    if (name != "onMetaData") {
      drop(p, "the data message '" + name.substr(0, 32) + "'");
      return;
    }
    pk.metadata = true;
    readMetadata(p, d, n);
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
  if (pk.role != MediaRole::Config && (type == kVideo || (type == kAudio && !p.hasVideo))) p.noteFrame(pk.timestamp);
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
  drop(p, (type == kVideo ? "video codec " : "audio codec ") + std::to_string(codec) +
              (track ? " in another codec's track" : " before its sequence header"));
  return false;
}

// A message that players would not take is dropped, counted, and told in
// the log now and then.
void Relay::drop(Path& p, const std::string& what) {
  ++p.dropped;
  ++p.droppedUntold;
  if (now_ - p.droppedToldAt < kLineWindow) return;
  p.droppedToldAt = now_;
  log_.warn("[RTMP] path '" + shortenPath(p.name) + "': dropped " + std::to_string(p.droppedUntold) +
            " messages that players would not take (the latest: " + what + ")");
  p.droppedUntold = 0;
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
  uint32_t ts = pk.timestamp;
  if ((r.tsShift != 0 || r.resuming) && kind != OutKind::Metadata) {
    ts = readerTime(r, ts);
    enqueue(r, std::make_shared<const std::string>(withTimestamp(*pk.bytes, ts, kOutChunkSize)), kind);
  } else {
    enqueue(r, pk.bytes, kind);
  }
  if (kind == OutKind::Media) r.lastTs = ts;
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

// A time of the path's on a resumed reader's timeline. The first message
// after a pause goes out just after what the reader had reached, and the
// rest at the stream's pace from there.
uint32_t Relay::readerTime(Conn& r, uint32_t ts) {
  if (r.resuming) {
    r.resuming = false;
    r.tsShift = static_cast<uint32_t>(std::max<int64_t>(0, int64_t(ts) - r.lastTs - 1));
  }
  return ts > r.tsShift ? ts - r.tsShift : 0;
}

void Relay::enqueue(Conn& c, Bytes bytes, OutKind kind) {
  if (c.dead || bytes->empty()) return;
  if (c.preview && kind != OutKind::Reply && (bytes = previewBytes(c, *bytes))->empty()) return;
  // Nothing waiting and the socket taking more: the client is keeping up.
  // (A queue that a trim emptied while the socket is full is no progress.)
  if (c.out.empty() && !c.pollingOut) c.lastProgress = now_;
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

}  // namespace orvelo::mediaserver::relay_detail
