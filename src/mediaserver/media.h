// What the relay needs to know of audio and video messages: whether one is a
// codec configuration record or a key frame. FLV codec tags and Enhanced RTMP
// (FourCC) headers are both understood; everything else passes as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvelo::mediaserver {

enum class MediaRole { Frame, KeyFrame, Config };

// Enhanced RTMP video packet types; a legacy AVC, HEVC or AV1 header's
// packet type 0 is a sequence header and 1 coded frames, as here.
constexpr uint8_t kSequenceStart = 0;
constexpr uint8_t kCodedFrames = 1;
constexpr uint8_t kCodedFramesX = 3;
constexpr uint8_t kMpeg2TsSequenceStart = 5;
constexpr uint8_t kMultitrack = 6;

// The header of a video message: legacy (frame type and codec id, then for
// AVC and the HEVC and AV1 ids that some encoders use, packet type and
// composition time) or Enhanced RTMP (frame type and packet type, FourCC,
// and for coded frames the composition time; of a multitrack message, the
// first track's). Only what the message holds is read: a field past its end
// is left at its default.
struct VideoHeader {
  bool enhanced = false, multitrack = false;
  uint8_t frameType = 0;  // 1: a key frame
  std::optional<uint8_t> packetType;
  uint32_t codec = 0;     // the legacy codec id, or the FourCC
  size_t dataAt = 0;      // where the record or the coded frames begin; 0: past the end
  int32_t compositionOffset = 0;
};
VideoHeader readVideoHeader(const uint8_t* p, size_t n);

MediaRole classifyVideo(const uint8_t* p, size_t n);
MediaRole classifyAudio(const uint8_t* p, size_t n);

// The codec of an audio or video message as one number: the FLV codec id
// (the sound format for audio) or, under an Enhanced RTMP header, the FourCC,
// but the legacy id for a codec that has one ("avc1" is 7, "mp4a" is 10).
uint32_t videoCodecId(const uint8_t* p, size_t n);
uint32_t audioCodecId(const uint8_t* p, size_t n);
// Whether a codec's frames can be decoded only after its sequence header
// (AVC, HEVC, AV1, AAC and everything under an Enhanced RTMP header).
bool needsSequenceHeader(uint8_t type, uint32_t codec);

// A short name of the codec for the log ("H264", "HEVC", "AAC", ...).
std::string videoCodecName(const uint8_t* p, size_t n);
std::string audioCodecName(const uint8_t* p, size_t n);

// The name of a data message ("onMetaData", "@setDataFrame", ...): the AMF0
// string its body begins with, or "" when it begins with none.
std::string dataName(const uint8_t* p, size_t n);

}  // namespace orvelo::mediaserver
