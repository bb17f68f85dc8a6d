// Fragmented MP4 (ISO/IEC 14496-12) as a live stream is written: an
// initialization segment (ftyp, moov) that describes the tracks, then
// fragments (moof, mdat) of samples, each standing on its own: its times
// come from its tfdt and its data offsets count from its moof. The codec
// records go in as they came (avcC, hvcC, and the AudioSpecificConfig in an
// esds); the samples as the encoder made them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvelo::mediaserver {

struct Fmp4Track {
  enum class Kind { Video, Audio } kind = Kind::Video;
  uint32_t id = 1;
  uint32_t timescale = 1000;  // ticks per second of its times
  // "avc1" (config: an AVCDecoderConfigurationRecord), "hvc1" (an
  // HEVCDecoderConfigurationRecord) or "mp4a" (an AudioSpecificConfig).
  std::string format;
  std::string config;
  int width = 0, height = 0;         // video
  int sampleRate = 0, channels = 0;  // audio
};

// Every value goes in whole: one that does not fit its field (a box over
// 4 GiB, a descriptor over 256 MiB, a width over 65535) is an error, never
// cut.

// ftyp and moov: one trak per track, and mvex with a trex each.
Result<std::string> fmp4Init(const std::vector<Fmp4Track>& tracks);

struct Fmp4Sample {
  uint32_t duration = 0;  // in the track's timescale
  uint32_t size = 0;      // bytes in the run's data
  bool sync = true;       // a key frame; every audio sample is one
  int32_t compositionOffset = 0;
};

// Samples of one track, back to back in `data`.
struct Fmp4Run {
  uint32_t trackId = 1;
  uint64_t decodeTime = 0;  // of the first sample, in the track's timescale
  std::vector<Fmp4Sample> samples;
  std::string_view data;
};

// moof (mfhd; a traf with tfhd, tfdt and trun per run) and mdat.
Result<std::string> fmp4Fragment(uint32_t sequence, const std::vector<Fmp4Run>& runs);

// The track's codec as the codecs parameter of a MIME type names it
// (RFC 6381): "avc1.64001f", "hvc1.1.6.L93.B0", "mp4a.40.2"; "" when its
// record is too short to tell.
std::string fmp4Codec(const Fmp4Track& track);

}  // namespace orvelo::mediaserver
