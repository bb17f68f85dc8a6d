#include "mediaserver/media.h"

#include "mediaserver/chunk.h"

namespace orvelo::mediaserver {
namespace {

uint32_t fourcc(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}
int32_t signed24(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) << 8) >> 8;
}

}  // namespace

VideoHeader readVideoHeader(const uint8_t* p, size_t n) {
  VideoHeader h;
  if (n == 0) return h;
  h.enhanced = p[0] & 0x80;
  if (!h.enhanced) {
    h.frameType = p[0] >> 4;
    h.codec = p[0] & 0x0F;
    bool packetized = h.codec == 7 || h.codec == 12 || h.codec == 13;
    if (packetized && n >= 2) h.packetType = p[1];
    if (packetized && n >= 5) {
      h.compositionOffset = signed24(p + 2);
      h.dataAt = 5;
    }
    return h;
  }
  h.frameType = p[0] >> 4 & 0x07;
  h.packetType = p[0] & 0x0F;
  size_t at = 1;
  if (*h.packetType == kMultitrack) {
    h.multitrack = true;
    h.packetType.reset();
    if (n < 2) return h;
    h.packetType = p[1] & 0x0F;
    at = 2;
  }
  if (n < at + 4) return h;
  h.codec = fourcc(p + at);
  at += 4;
  if (*h.packetType == kCodedFrames) {
    if (n < at + 3) return h;
    h.compositionOffset = signed24(p + at);
    at += 3;
  }
  if (!h.multitrack) h.dataAt = at;
  return h;
}

MediaRole classifyVideo(const uint8_t* p, size_t n) {
  VideoHeader h = readVideoHeader(p, n);
  if (!h.packetType) return !h.enhanced && h.frameType == 1 ? MediaRole::KeyFrame : MediaRole::Frame;
  uint8_t type = *h.packetType;
  if (type == kSequenceStart || (h.enhanced && type == kMpeg2TsSequenceStart)) return MediaRole::Config;
  if (h.frameType == 1 && (!h.enhanced || type == kCodedFrames || type == kCodedFramesX)) return MediaRole::KeyFrame;
  return MediaRole::Frame;
}

MediaRole classifyAudio(const uint8_t* p, size_t n) {
  if (n < 2) return MediaRole::Frame;
  uint8_t format = p[0] >> 4;
  if (format == 10 && p[1] == 0) return MediaRole::Config;  // AAC sequence header
  if (format == 9 && (p[0] & 0x0F) == 0) return MediaRole::Config;  // Enhanced: SequenceStart
  return MediaRole::Frame;
}

uint32_t videoCodecId(const uint8_t* p, size_t n) {
  VideoHeader h = readVideoHeader(p, n);
  if (!h.enhanced) return h.codec;
  switch (uint32_t id = h.codec) {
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
  VideoHeader h = readVideoHeader(p, n);
  if (h.enhanced) {
    if (h.codec == 0) return "?";
    std::string fourcc{char(h.codec >> 24), char(h.codec >> 16), char(h.codec >> 8), char(h.codec)};
    if (fourcc == "hvc1") return "HEVC";
    if (fourcc == "avc1") return "H264";
    if (fourcc == "av01") return "AV1";
    if (fourcc == "vp09") return "VP9";
    for (char& c : fourcc) {
      if (c < 0x20 || c > 0x7E) c = '?';
    }
    return fourcc;
  }
  switch (h.codec) {
    case 2: return "H263";
    case 4: return "VP6";
    case 7: return "H264";
    case 12: return "HEVC";
    case 13: return "AV1";
    default: return "codec " + std::to_string(h.codec);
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
