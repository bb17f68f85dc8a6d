#include "mediaserver/codec_info.h"

#include <vector>

#include "mediaserver/media.h"

namespace orvelo::mediaserver {
namespace {

// Reads the bits of a NAL unit's payload, with the emulation prevention
// bytes (00 00 03) taken out. Reading past the end sets `bad`.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) {
    data_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
      data_.push_back(p[i]);
    }
  }
  uint32_t u(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (!bad && bit() == 0) {
      if (++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + u(zeros);
  }
  int32_t se() {
    uint32_t v = ue();
    return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
  }
  void drop(int count) {
    for (int i = 0; i < count; ++i) bit();
  }
  bool bad = false;

 private:
  uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      bad = true;
      return 0;
    }
    uint32_t b = data_[pos_ / 8] >> (7 - pos_ % 8) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// The frame-cropping window: offsets left+right and top+bottom, read in the
// units that the chroma format gives them.
struct Crop {
  uint32_t x = 0, y = 0;
  bool read(Bits& b, uint32_t chroma, bool separate) {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (b.u(1)) {
      left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
    }
    x = ((chroma == 1 || chroma == 2) && !separate ? 2 : 1) * (left + right);
    y = (chroma == 1 && !separate ? 2 : 1) * (top + bottom);
    return !b.bad;
  }
};

void dropScalingList(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// An H.264 sequence parameter set, NAL header included.
std::optional<VideoInfo> avcSps(const uint8_t* p, size_t n) {
  if (n < 4 || (p[0] & 0x1F) != 7) return std::nullopt;
  Bits b(p + 1, n - 1);
  uint32_t profile = b.u(8);
  b.drop(16);  // constraint flags, level
  b.ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separate = false;
  static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool high = false;
  for (uint32_t h : kHigh) high = high || profile == h;
  if (high) {
    chroma = b.ue();
    if (chroma == 3) separate = b.u(1);
    b.ue();
    b.ue();
    b.drop(1);
    if (b.u(1)) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8) && !b.bad; ++i) {
        if (b.u(1)) dropScalingList(b, i < 6 ? 16 : 64);
      }
    }
  }
  b.ue();  // log2_max_frame_num_minus4
  uint32_t pocType = b.ue();
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.drop(1);
    b.se();
    b.se();
    uint32_t cycle = b.ue();
    for (uint32_t i = 0; i < cycle && i < 256 && !b.bad; ++i) b.se();
  }
  b.ue();    // max_num_ref_frames
  b.drop(1);
  uint32_t widthMbs = b.ue() + 1, heightUnits = b.ue() + 1;
  uint32_t frameMbsOnly = b.u(1);
  if (!frameMbsOnly) b.drop(1);
  b.drop(1);  // direct_8x8_inference
  Crop crop;
  if (!crop.read(b, chroma, separate)) return std::nullopt;
  VideoInfo info;
  info.width = int(widthMbs * 16 - crop.x);
  info.height = int((2 - frameMbsOnly) * (heightUnits * 16 - crop.y));
  if (b.u(1)) {  // VUI: up to the timing information
    if (b.u(1) && b.u(8) == 255) b.drop(32);  // aspect ratio
    if (b.u(1)) b.drop(1);                      // overscan
    if (b.u(1)) {                               // video signal type
      b.drop(4);
      if (b.u(1)) b.drop(24);
    }
    if (b.u(1)) {  // chroma location
      b.ue();
      b.ue();
    }
    if (b.u(1)) {
      uint32_t unitsInTick = b.u(32), timeScale = b.u(32);
      if (!b.bad && unitsInTick > 0) info.fps = double(timeScale) / (2.0 * unitsInTick);
    }
  }
  if (info.width <= 0 || info.height <= 0) return std::nullopt;
  return info;
}

// An HEVC sequence parameter set, NAL header included: the frame size only.
std::optional<VideoInfo> hevcSps(const uint8_t* p, size_t n) {
  if (n < 3 || (p[0] >> 1 & 0x3F) != 33) return std::nullopt;
  Bits b(p + 2, n - 2);
  b.drop(4);
  uint32_t subLayers = b.u(3);
  b.drop(1);
  b.drop(96);  // general profile, tier and level
  std::vector<std::pair<bool, bool>> present;
  for (uint32_t i = 0; i < subLayers; ++i) {
    bool profile = b.u(1), level = b.u(1);
    present.emplace_back(profile, level);
  }
  if (subLayers > 0) b.drop(2 * (8 - int(subLayers)));
  for (const auto& [profile, level] : present) {
    if (profile) b.drop(88);
    if (level) b.drop(8);
  }
  b.ue();  // sps_seq_parameter_set_id
  uint32_t chroma = b.ue();
  bool separate = chroma == 3 && b.u(1);
  uint32_t width = b.ue(), height = b.ue();
  Crop crop;
  if (!crop.read(b, chroma, separate)) return std::nullopt;
  VideoInfo info;
  info.width = int(width - crop.x);
  info.height = int(height - crop.y);
  if (info.width <= 0 || info.height <= 0) return std::nullopt;
  return info;
}

// AVCDecoderConfigurationRecord: the first sequence parameter set.
std::optional<VideoInfo> avcRecord(const uint8_t* p, size_t n) {
  if (n < 8 || p[0] != 1 || (p[5] & 0x1F) == 0) return std::nullopt;
  size_t len = size_t(p[6]) << 8 | p[7];
  if (len > n - 8) return std::nullopt;
  return avcSps(p + 8, len);
}

// HEVCDecoderConfigurationRecord: the first sequence parameter set (NAL type 33).
std::optional<VideoInfo> hevcRecord(const uint8_t* p, size_t n) {
  if (n < 23) return std::nullopt;
  size_t at = 23;
  for (unsigned arrays = p[22]; arrays > 0; --arrays) {
    if (n - at < 3) return std::nullopt;
    uint8_t type = p[at] & 0x3F;
    unsigned count = unsigned(p[at + 1]) << 8 | p[at + 2];
    at += 3;
    for (; count > 0; --count) {
      if (n - at < 2) return std::nullopt;
      size_t len = size_t(p[at]) << 8 | p[at + 1];
      at += 2;
      if (len > n - at) return std::nullopt;
      if (type == 33) return hevcSps(p + at, len);
      at += len;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<VideoInfo> videoConfigInfo(const uint8_t* p, size_t n) {
  VideoHeader h = readVideoHeader(p, n);
  if (h.multitrack || h.packetType != kSequenceStart || h.dataAt == 0) return std::nullopt;
  switch (videoCodecId(p, n)) {  // legacy ids, and the FourCCs as their ids
    case 7: return avcRecord(p + h.dataAt, n - h.dataAt);
    case 12: return hevcRecord(p + h.dataAt, n - h.dataAt);
    default: return std::nullopt;
  }
}

std::optional<AudioInfo> audioConfigInfo(const uint8_t* p, size_t n) {
  if (n < 4 || p[0] >> 4 != 10 || p[1] != 0) return std::nullopt;
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  Bits b(p + 2, n - 2);
  if (b.u(5) == 31) b.drop(6);
  uint32_t index = b.u(4);
  AudioInfo info;
  info.sampleRate = index == 15 ? int(b.u(24)) : index < 13 ? kRates[index] : 0;
  info.channels = int(b.u(4));
  if (b.bad || info.sampleRate == 0) return std::nullopt;
  return info;
}

}  // namespace orvelo::mediaserver
