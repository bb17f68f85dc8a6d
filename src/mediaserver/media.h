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
