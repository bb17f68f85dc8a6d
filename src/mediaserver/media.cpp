#include "mediaserver/media.h"

#include "mediaserver/chunk.h"

namespace orvelo::mediaserver {
namespace {

// Enhanced RTMP video packet types.
constexpr uint8_t kSequenceStart = 0;
constexpr uint8_t kCodedFrames = 1;
constexpr uint8_t kCodedFramesX = 3;
constexpr uint8_t kMpeg2TsSequenceStart = 5;
constexpr uint8_t kMultitrack = 6;

}  // namespace

MediaRole classifyVideo(const uint8_t* p, size_t n) {
  if (n == 0) return MediaRole::Frame;
  if (p[0] & 0x80) {
    uint8_t frameType = p[0] >> 4 & 0x07;
    uint8_t packetType = p[0] & 0x0F;
    if (packetType == kMultitrack) {
      if (n < 2) return MediaRole::Frame;
      packetType = p[1] & 0x0F;
    }
    if (packetType == kSequenceStart || packetType == kMpeg2TsSequenceStart) return MediaRole::Config;
    if (frameType == 1 && (packetType == kCodedFrames || packetType == kCodedFramesX)) {
      return MediaRole::KeyFrame;
    }
    return MediaRole::Frame;
  }
  uint8_t frameType = p[0] >> 4;
  uint8_t codec = p[0] & 0x0F;
  // AVC, and the HEVC/AV1 ids that some encoders use in the legacy header.
  bool packetized = codec == 7 || codec == 12 || codec == 13;
  if (packetized && n >= 2 && p[1] == 0) return MediaRole::Config;
  if (frameType == 1) return MediaRole::KeyFrame;
  return MediaRole::Frame;
}

MediaRole classifyAudio(const uint8_t* p, size_t n) {
  if (n < 2) return MediaRole::Frame;
  uint8_t format = p[0] >> 4;
  if (format == 10 && p[1] == 0) return MediaRole::Config;  // AAC sequence header
  if (format == 9 && (p[0] & 0x0F) == 0) return MediaRole::Config;  // Enhanced: SequenceStart
  return MediaRole::Frame;
}

namespace {

uint32_t fourcc(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

}  // namespace

uint32_t videoCodecId(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  if (!(p[0] & 0x80)) return p[0] & 0x0F;
  size_t at = (p[0] & 0x0F) == kMultitrack ? 2 : 1;
  if (n < at + 4) return 0;
  switch (uint32_t id = fourcc(p + at)) {
    case fourcc("avc1"): return 7;
    case fourcc("hvc1"): return 12;
    case fourcc("av01"): return 13;
    default: return id;
  }
}

uint32_t audioCodecId(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  if (p[0] >> 4 != 9) return p[0] >> 4;
  if (n < 5) return 0;
  switch (uint32_t id = fourcc(p + 1)) {
    case fourcc("mp4a"): return 10;
    case fourcc(".mp3"): return 2;
    default: return id;
  }
}

bool needsSequenceHeader(uint8_t type, uint32_t codec) {
  if (codec > 15) return true;  // a FourCC
  return type == kVideo ? codec == 7 || codec == 12 || codec == 13 : codec == 10;
}

std::string videoCodecName(const uint8_t* p, size_t n) {
  if (n == 0) return "?";
  if (p[0] & 0x80) {
    size_t at = (p[0] & 0x0F) == kMultitrack ? 2 : 1;
    if (n < at + 4) return "?";
    std::string fourcc(reinterpret_cast<const char*>(p + at), 4);
    if (fourcc == "hvc1") return "HEVC";
    if (fourcc == "avc1") return "H264";
    if (fourcc == "av01") return "AV1";
    if (fourcc == "vp09") return "VP9";
    for (char& c : fourcc) {
      if (c < 0x20 || c > 0x7E) c = '?';
    }
    return fourcc;
  }
  switch (p[0] & 0x0F) {
    case 2: return "H263";
    case 4: return "VP6";
    case 7: return "H264";
    case 12: return "HEVC";
    case 13: return "AV1";
    default: return "codec " + std::to_string(p[0] & 0x0F);
  }
}

std::string audioCodecName(const uint8_t* p, size_t n) {
  if (n == 0) return "?";
  switch (p[0] >> 4) {
    case 2: return "MP3";
    case 9: return "enhanced";
    case 10: return "AAC";
    case 11: return "Speex";
    case 7: case 8: return "G711";
    case 3: case 0: return "PCM";
    default: return "codec " + std::to_string(p[0] >> 4);
  }
}

std::string dataName(const uint8_t* p, size_t n) {
  if (n < 3 || p[0] != 0x02) return "";
  size_t len = size_t(p[1]) << 8 | p[2];
  return n - 3 < len ? "" : std::string(reinterpret_cast<const char*>(p + 3), len);
}

}  // namespace orvelo::mediaserver
