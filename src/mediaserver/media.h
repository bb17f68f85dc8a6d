// What the relay needs to know of audio and video messages: whether one is a
// codec configuration record or a key frame. FLV codec tags and Enhanced RTMP
// (FourCC) headers are both understood; everything else passes as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvelo::mediaserver {

enum class MediaRole { Frame, KeyFrame, Config };

MediaRole classifyVideo(const uint8_t* p, size_t n);
MediaRole classifyAudio(const uint8_t* p, size_t n);

// A short name of the codec for the log ("H264", "HEVC", "AAC", ...).
std::string videoCodecName(const uint8_t* p, size_t n);
std::string audioCodecName(const uint8_t* p, size_t n);

// For a data message body: how many leading bytes hold "@setDataFrame", which
// is stripped before the body goes to readers (0 when absent); and whether
// the (stripped) body is onMetaData.
size_t setDataFramePrefix(const uint8_t* p, size_t n);
bool isOnMetaData(const uint8_t* p, size_t n);

}  // namespace orvelo::mediaserver
