// What a stream's codec records tell about it: the video's frame size and
// rate (from the H.264 or HEVC sequence parameter set) and the audio's sample
// rate and channels (from the AAC AudioSpecificConfig).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvelo::mediaserver {

struct VideoInfo {
  int width = 0, height = 0;
  double fps = 0;  // 0 when the parameter set does not carry timing
};

struct AudioInfo {
  int sampleRate = 0, channels = 0;
};

// From the body of a video message that holds a sequence header, legacy
// (AVC, or HEVC with codec id 12) or Enhanced RTMP ("avc1", "hvc1").
std::optional<VideoInfo> videoConfigInfo(const uint8_t* p, size_t n);

// From the body of an AAC sequence header audio message.
std::optional<AudioInfo> audioConfigInfo(const uint8_t* p, size_t n);

}  // namespace orvelo::mediaserver
