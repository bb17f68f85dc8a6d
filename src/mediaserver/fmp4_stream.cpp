/*
 * Turns the bodies of FLV messages into MP4 fragments of one sample each. The constructor builds
 * at most one video and one audio track from the sequence headers, and these stay fixed: init()
 * and codecs() describe them, and add() compares later codec records with them. For a sample,
 * add() takes its time from the clock both tracks share, settles a duration and hands it to
 * fragment(), which numbers it. A changed record or a failed fragment sets ended_, and from then
 * on add() returns "".
 */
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
// id (7, 12) or the Enhanced RTMP FourCC; "" for any other codec, and for a
// multitrack message.
std::string videoFormat(const VideoHeader& h) {
  if (h.multitrack) return "";
  if (h.enhanced) {
    // The FourCC is packed with its first character in the top byte: 0x61766331 gives 'a', 'v',
    // 'c', '1'.
    std::string fourcc{char(h.codec >> 24), char(h.codec >> 16), char(h.codec >> 8), char(h.codec)};
    return fourcc == "avc1" || fourcc == "hvc1" ? fourcc : "";
  }
  switch (h.codec) {
    case 7: return "avc1";
    case 12: return "hvc1";
    default: return "";
  }
}

VideoHeader header(std::string_view b) { return readVideoHeader(bytes(b), b.size()); }

// The record of a video sequence header.
std::optional<std::string_view> videoRecord(std::string_view b) {
  VideoHeader h = header(b);
  if (videoFormat(h).empty() || h.packetType != kSequenceStart || h.dataAt == 0) return std::nullopt;
  // A view into the message body, valid only as long as the body is; the constructor copies it
  // into the track's config.
  return b.substr(h.dataAt);
}

struct VideoFrame {
  std::string_view data;
  int32_t compositionOffset = 0;
};

// The NAL units of a coded frame and its composition time offset (legacy
// packet type 1, or Enhanced RTMP CodedFrames and CodedFramesX).
std::optional<VideoFrame> videoFrame(std::string_view b) {
  VideoHeader h = header(b);
  // CodedFramesX counts only under an enhanced header, so a legacy message with the same packet
  // type number is not taken for a frame.
  bool coded = h.packetType == kCodedFrames || (h.enhanced && h.packetType == kCodedFramesX);
  if (!coded || h.dataAt == 0 || b.size() <= h.dataAt) return std::nullopt;
  return VideoFrame{b.substr(h.dataAt), h.compositionOffset};
}

// The sound format is the high four bits: 0xAF >> 4 is 10, AAC. The size check also lets callers
// read the packet type in b[1].
bool isAac(std::string_view b) { return b.size() >= 2 && uint8_t(b[0]) >> 4 == 10; }

}  // namespace

Fmp4Stream::Fmp4Stream(std::string_view videoConfig, std::string_view audioConfig) {
  uint32_t id = 1;
  if (auto record = videoRecord(videoConfig)) {
    Fmp4Track t;
    t.kind = Fmp4Track::Kind::Video;
    // Ids follow the tracks that exist: video 1 and audio 2, or audio 1 when there is no video.
    t.id = id++;
    t.timescale = 1000;
    t.format = videoFormat(header(videoConfig));
    t.config = *record;
    // When the size cannot be read, the track is still made, with width and height 0.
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
      // With the sample rate as timescale, a frame lasts exactly 1024 ticks, with no rounding.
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
    std::string format = videoFormat(header(body));
    if (auto record = videoRecord(body)) {
      // A repeat of the same record is harmless; a different one, or one for a track that was
      // never announced, ends the stream.
      if (!video_ || video_->format != format || video_->config != *record) ended_ = kChanged;
      return "";
    }
    auto frame = videoFrame(body);
    if (!video_ || format != video_->format || !frame) return "";
    int64_t time = sampleTime(timestamp);
    if (lastVideoTime_) {
      int64_t interval = time - *lastVideoTime_;
      // Frames at 1000 and 1040 ms set the duration to 40. A repeated or earlier time, or a gap
      // over a second, leaves the last good value in use.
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
    // Multiplied before dividing, to keep the precision: 23 ms at 44100 Hz is 1014 samples.
    uint64_t at = static_cast<uint64_t>(sampleTime(timestamp)) * audio_->timescale / 1000;
    uint64_t next = nextAudioTime_.value_or(at);
    // Millisecond times are too coarse for samples. At 44100 Hz, after a frame at 0, a message at
    // 23 ms gives 1014 but goes out at 1024, leaving no overlap; one at 100 ms gives 4410, over
    // 1024 away, and is taken as it is. The smaller is subtracted from the larger because unsigned
    // values would wrap.
    if ((at > next ? at - next : next - at) > kAacFrameSamples) next = at;
    nextAudioTime_ = next + kAacFrameSamples;
    std::string_view data = body.substr(2);
    return fragment(*audio_, next, Fmp4Sample{kAacFrameSamples, static_cast<uint32_t>(data.size()), true, 0}, data);
  }
  return "";
}

// Callers cast the result to unsigned, where a negative time would become a huge one.
int64_t Fmp4Stream::sampleTime(uint32_t timestamp) { return std::max<int64_t>(0, clock_.next(timestamp)); }

std::string Fmp4Stream::fragment(const Fmp4Track& track, uint64_t decodeTime, const Fmp4Sample& sample,
                                 std::string_view data) {
  // One sequence runs across both tracks, and the first fragment is number 1.
  auto f = fmp4Fragment(++sequence_, {Fmp4Run{track.id, decodeTime, {sample}, data}});
  if (f) return std::move(f.value());
  ended_ = f.error().message();
  return "";
}

}  // namespace orvelo::mediaserver
