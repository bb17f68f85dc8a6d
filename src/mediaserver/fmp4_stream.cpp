#include "mediaserver/fmp4_stream.h"

#include <algorithm>

#include "mediaserver/chunk.h"
#include "mediaserver/codec_info.h"
#include "mediaserver/media.h"

namespace orvelo::mediaserver {
namespace {

constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint32_t kMaxVideoInterval = 1000;  // ms: a longer one is a gap, not a frame's duration
constexpr const char* kChanged = "the stream's codec records changed";

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The sample entry format of an H.264 or HEVC message: from the legacy codec
// id (7, 12) or the Enhanced RTMP FourCC; "" for any other codec.
std::string videoFormat(std::string_view b) {
  if (b.empty()) return "";
  if (b[0] & 0x80) {
    if (b.size() < 5) return "";
    std::string fourcc(b.substr(1, 4));
    return fourcc == "avc1" || fourcc == "hvc1" ? fourcc : "";
  }
  switch (b[0] & 0x0F) {
    case 7: return "avc1";
    case 12: return "hvc1";
    default: return "";
  }
}

// The record of a video sequence header (legacy: after the packet type and
// composition time; Enhanced RTMP SequenceStart: after the FourCC).
std::optional<std::string_view> videoRecord(std::string_view b) {
  if (b.size() < 5 || videoFormat(b).empty()) return std::nullopt;
  bool config = b[0] & 0x80 ? (b[0] & 0x0F) == 0 : b[1] == 0;
  return config ? std::optional(b.substr(5)) : std::nullopt;
}

struct VideoFrame {
  std::string_view data;
  int32_t compositionOffset = 0;
};

int32_t signed24(std::string_view b, size_t at) {
  uint32_t v = uint32_t(uint8_t(b[at])) << 16 | uint32_t(uint8_t(b[at + 1])) << 8 | uint8_t(b[at + 2]);
  return static_cast<int32_t>(v << 8) >> 8;
}

// The NAL units of a coded frame and its composition time offset: legacy
// (packet type 1), or Enhanced RTMP CodedFrames (with the offset) and
// CodedFramesX (without).
std::optional<VideoFrame> videoFrame(std::string_view b) {
  if (b[0] & 0x80) {
    uint8_t type = b[0] & 0x0F;
    if (type == 1 && b.size() > 8) return VideoFrame{b.substr(8), signed24(b, 5)};
    if (type == 3 && b.size() > 5) return VideoFrame{b.substr(5), 0};
    return std::nullopt;
  }
  if (b.size() > 5 && b[1] == 1) return VideoFrame{b.substr(5), signed24(b, 2)};
  return std::nullopt;
}

bool isAac(std::string_view b) { return b.size() >= 2 && uint8_t(b[0]) >> 4 == 10; }

}  // namespace

Fmp4Stream::Fmp4Stream(std::string_view videoConfig, std::string_view audioConfig) {
  uint32_t id = 1;
  if (auto record = videoRecord(videoConfig)) {
    Fmp4Track t;
    t.kind = Fmp4Track::Kind::Video;
    t.id = id++;
    t.timescale = 1000;
    t.format = videoFormat(videoConfig);
    t.config = *record;
    if (auto info = videoConfigInfo(bytes(videoConfig), videoConfig.size())) {
      t.width = info->width;
      t.height = info->height;
    }
    video_ = std::move(t);
  }
  if (isAac(audioConfig) && audioConfig[1] == 0) {
    if (auto info = audioConfigInfo(bytes(audioConfig), audioConfig.size())) {
      Fmp4Track t;
      t.kind = Fmp4Track::Kind::Audio;
      t.id = id++;
      t.timescale = static_cast<uint32_t>(info->sampleRate);
      t.format = "mp4a";
      t.config = audioConfig.substr(2);
      t.sampleRate = info->sampleRate;
      t.channels = info->channels;
      audio_ = std::move(t);
    }
  }
}

Result<std::string> Fmp4Stream::init() const {
  std::vector<Fmp4Track> tracks;
  if (video_) tracks.push_back(*video_);
  if (audio_) tracks.push_back(*audio_);
  return fmp4Init(tracks);
}

std::string Fmp4Stream::codecs() const {
  std::string s;
  for (const auto* t : {&video_, &audio_}) {
    if (*t) s += (s.empty() ? "" : ",") + fmp4Codec(**t);
  }
  return s;
}

std::string Fmp4Stream::add(uint8_t type, uint32_t timestamp, std::string_view body) {
  if (!ended_.empty() || body.empty()) return "";
  if (type == kVideo) {
    std::string format = videoFormat(body);
    if (auto record = videoRecord(body)) {
      if (!video_ || video_->format != format || video_->config != *record) ended_ = kChanged;
      return "";
    }
    auto frame = videoFrame(body);
    if (!video_ || format != video_->format || !frame) return "";
    int64_t time = sampleTime(timestamp);
    if (lastVideoTime_) {
      int64_t interval = time - *lastVideoTime_;
      if (interval > 0 && interval <= kMaxVideoInterval) videoDuration_ = static_cast<uint32_t>(interval);
    }
    lastVideoTime_ = time;
    Fmp4Sample s{videoDuration_, static_cast<uint32_t>(frame->data.size()),
                 classifyVideo(bytes(body), body.size()) == MediaRole::KeyFrame, frame->compositionOffset};
    return fragment(*video_, static_cast<uint64_t>(time), s, frame->data);
  }
  if (type == kAudio && isAac(body)) {
    if (body[1] == 0) {
      if (!audio_ || audio_->config != body.substr(2)) ended_ = kChanged;
      return "";
    }
    if (!audio_ || body[1] != 1 || body.size() == 2) return "";
    uint64_t at = static_cast<uint64_t>(sampleTime(timestamp)) * audio_->timescale / 1000;
    uint64_t next = nextAudioTime_.value_or(at);
    if ((at > next ? at - next : next - at) > kAacFrameSamples) next = at;
    nextAudioTime_ = next + kAacFrameSamples;
    std::string_view data = body.substr(2);
    return fragment(*audio_, next, Fmp4Sample{kAacFrameSamples, static_cast<uint32_t>(data.size()), true, 0}, data);
  }
  return "";
}

int64_t Fmp4Stream::sampleTime(uint32_t timestamp) { return std::max<int64_t>(0, clock_.next(timestamp)); }

std::string Fmp4Stream::fragment(const Fmp4Track& track, uint64_t decodeTime, const Fmp4Sample& sample,
                                 std::string_view data) {
  auto f = fmp4Fragment(++sequence_, {Fmp4Run{track.id, decodeTime, {sample}, data}});
  if (f) return std::move(f.value());
  ended_ = f.error().message();
  return "";
}

}  // namespace orvelo::mediaserver
