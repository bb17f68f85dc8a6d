// Previews: a path's live stream as fragmented MP4 to a reader on the control API.
#include "mediaserver/relay.h"

namespace orvelo::mediaserver::relay_detail {

std::string Relay::startPreview(uint64_t id, const std::string& name) {
  if (previews_ >= kMaxPreviews || live_ >= maxConns_) return apiError(503, "too many previews");
  auto found = paths_.find(name);
  Path* p = found == paths_.end() ? nullptr : found->second.get();
  if (!p || !p->publisher || (p->videoCodec.empty() && p->audioCodec.empty())) {
    return apiError(404, "path not publishing");
  }
  if (!p->videoCodec.empty() && p->videoCodec != "H264" && p->videoCodec != "HEVC") {
    return apiError(415, "the preview cannot show video in " + p->videoCodec);
  }
  std::string videoConfig, audioConfig;
  p->cache.forEach([&](const Bytes& bytes, OutKind kind) {
    if (kind == OutKind::VideoConfig) videoConfig = unchunk(*bytes, kOutChunkSize).payload;
    if (kind == OutKind::AudioConfig) audioConfig = unchunk(*bytes, kOutChunkSize).payload;
  });
  auto stream = std::make_unique<Fmp4Stream>(videoConfig, audioConfig);
  if (!stream->hasVideo() && !stream->hasAudio()) {
    return apiError(415, "the preview cannot show audio in " + p->audioCodec);
  }
  auto init = stream->init();
  if (!init) return apiError(415, "the preview cannot describe the stream: " + init.error().message());

  ApiConn a = std::move(apiConns_.at(id));
  apiConns_.erase(id);
  tuneConnection(a.fd);
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.id = id;
  c.fd = a.fd;
  c.peer = std::move(a.peer);
  c.addr = addressGroup(c.peer);
  c.created = c.lastRecv = c.lastProgress = c.tokensAt = now_;
  c.phase = Conn::Phase::Ready;
  c.proven = true;
  c.role = Conn::Role::Reader;
  c.path = p;
  c.waitKey = true;
  std::string head = previewHead(stream->codecs()) + init.value();
  c.preview = std::move(stream);
  conns_.emplace(id, std::move(owned));
  ++live_;
  ++previews_;
  poller_->modify(c.fd, id, Poller::kIn);
  p->readers.push_back(&c);
  enqueue(c, std::make_shared<const std::string>(std::move(head)), OutKind::Reply);
  sendCache(*p, c);
  log_.info(c.log() + "is previewing path '" + shortenPath(name) + "'");
  return "";
}

Bytes Relay::previewBytes(Conn& c, const std::string& chunked) {
  static const Bytes kNothing = std::make_shared<const std::string>();
  Message m = unchunk(chunked, kOutChunkSize);
  std::string fragment = c.preview->add(m.type, m.timestamp, m.payload);
  if (!c.preview->ended().empty()) {
    // The page starts again, with an initialization segment that describes
    // the stream as it is now.
    close(c, c.preview->ended());
    return kNothing;
  }
  return fragment.empty() ? kNothing : std::make_shared<const std::string>(std::move(fragment));
}

}  // namespace orvelo::mediaserver::relay_detail
