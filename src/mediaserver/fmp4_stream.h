// A path's live stream for one preview reader as fragmented MP4: the FLV
// bodies of its audio and video messages, at their times on the readers'
// timeline, become an initialization segment and then one fragment per
// message. H.264 and HEVC video and AAC audio become tracks, as they came;
// other codecs are left out.
//
// Each sample goes out as its message arrives, so that nothing waits for the
// next one. Its duration is therefore a guess: for video the interval
// between the two latest frames (33 ms before there are two), and for AAC
// the 1024 samples of a frame. Each fragment's decode time is the message's
// own (video in milliseconds; audio in samples at its rate, following on
// from the frame before unless the message's time is more than a frame
// away), so that guesses never add up. The messages' times are RTMP's, which
// wrap after 2^32 ms; the decode times go on past that (see UnwrappedTime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mediaserver/fmp4.h"
#include "mediaserver/unwrapped_time.h"

namespace orvelo::mediaserver {

class Fmp4Stream {
 public:
  // From the bodies of the stream's video and audio sequence headers, as
  // the path holds them (either may be empty).
  Fmp4Stream(std::string_view videoConfig, std::string_view audioConfig);

  bool hasVideo() const { return video_.has_value(); }
  bool hasAudio() const { return audio_.has_value(); }
  // The initialization segment (an error when a track's record or size does
  // not fit it), and the codecs parameter of its MIME type
  // ("avc1.64001f,mp4a.40.2").
  Result<std::string> init() const;
  std::string codecs() const;

  // An audio, video or data message: the fragment of its sample, or ""
  // when it makes none (data, codec records, a codec left out).
  std::string add(uint8_t type, uint32_t timestamp, std::string_view body);
  // Why the stream cannot go on, and adds nothing more ("" while it can):
  // a codec record came that the initialization segment does not hold, or
  // a sample did not fit its fragment.
  const std::string& ended() const { return ended_; }

 private:
  // A sample's time in ms on the 64-bit timeline.
  int64_t sampleTime(uint32_t timestamp);
  std::string fragment(const Fmp4Track& track, uint64_t decodeTime, const Fmp4Sample& sample,
                       std::string_view data);

  std::optional<Fmp4Track> video_, audio_;
  std::string ended_;
  uint32_t sequence_ = 0;
  UnwrappedTime clock_;  // the messages' times, in ms
  std::optional<int64_t> lastVideoTime_;
  uint32_t videoDuration_ = 33;
  std::optional<uint64_t> nextAudioTime_;
};

}  // namespace orvelo::mediaserver
