#include "mediaserver/fmp4.h"

#include <algorithm>
#include <cstdio>

namespace orvelo::mediaserver {
namespace {

// Writes boxes, every field checked: a value that does not fit its field
// (a box's or a descriptor's size among them) is not cut but an error, and
// what is written is then of no use.
class BoxWriter {
 public:
  void u8(uint64_t v) { put(v, 1); }
  void u16(uint64_t v) { put(v, 2); }
  void u24(uint64_t v) { put(v, 3); }
  void u32(uint64_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::string_view b) { s_ += b; }
  void zeros(size_t n) { s_.append(n, '\0'); }
  size_t size() const { return s_.size(); }

  // A box: its size, its type and what `body` writes; full boxes begin with
  // their version and flags.
  template <class F>
  void box(const char* type, F&& body) {
    size_t start = s_.size();
    const char* outer = box_;
    box_ = type;
    u32(0);
    s_.append(type, 4);
    body();
    patch32(start, s_.size() - start);
    box_ = outer;
  }
  template <class F>
  void fullBox(const char* type, uint8_t version, uint32_t flags, F&& body) {
    box(type, [&] {
      u8(version);
      u24(flags);
      body();
    });
  }

  // A 32-bit field written earlier, at `at`.
  void patch32(size_t at, uint64_t v) {
    if (!fits(v, 4)) return;
    for (int i = 0; i < 4; ++i) s_[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }

  // An MPEG-4 descriptor (ISO/IEC 14496-1): tag, size in four 7-bit groups
  // at most, body (itself written by a writer).
  void descriptor(uint8_t tag, const BoxWriter& body) {
    if (!body.error_.empty() && error_.empty()) error_ = body.error_;
    uint64_t n = body.s_.size();
    if (n >> 28 && error_.empty()) {
      error_ = "descriptor " + std::to_string(tag) + " of " + std::to_string(n) + " bytes in '" + box_ +
               "': over the 28 bits of its size";
    }
    u8(tag);
    for (int shift = 21; shift > 0; shift -= 7) {
      if (n >> shift) u8(0x80 | (n >> shift & 0x7F));
    }
    u8(n & 0x7F);
    s_ += body.s_;
  }

  Result<std::string> result() && {
    if (!error_.empty()) return Error(error_);
    return std::move(s_);
  }

 private:
  bool fits(uint64_t v, int bytes) {
    if (bytes == 8 || v >> (8 * bytes) == 0) return true;
    if (error_.empty()) {
      error_ = std::to_string(v) + " in a field of " + std::to_string(8 * bytes) + " bits in '" + box_ + "'";
    }
    return false;
  }
  void put(uint64_t v, int bytes) {
    if (!fits(v, bytes)) v = 0;
    for (int i = bytes - 1; i >= 0; --i) s_ += static_cast<char>(v >> (8 * i));
  }

  std::string s_;
  const char* box_ = "";  // the box being written
  std::string error_;     // the first value that did not fit
};

void matrix(BoxWriter& w) {
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

void esds(BoxWriter& w, const Fmp4Track& t) {
  w.fullBox("esds", 0, 0, [&] {
    BoxWriter specific;
    specific.bytes(t.config);
    BoxWriter decoder;
    decoder.u8(0x40);           // MPEG-4 audio
    decoder.u8(0x05 << 2 | 1);  // audio stream
    decoder.u24(0);             // buffer size
    decoder.u32(0);             // maximum bitrate
    decoder.u32(0);             // average bitrate
    decoder.descriptor(0x05, specific);
    BoxWriter sl;
    sl.u8(0x02);  // SL config: predefined for MP4
    BoxWriter es;
    es.u16(t.id);
    es.u8(0);  // no dependence, URL or OCR stream
    es.descriptor(0x04, decoder);
    es.descriptor(0x06, sl);
    w.descriptor(0x03, es);
  });
}

void sampleEntry(BoxWriter& w, const Fmp4Track& t) {
  w.box(t.format.c_str(), [&] {
    w.zeros(6);  // reserved
    w.u16(1);          // data reference index
    if (t.kind == Fmp4Track::Kind::Video) {
      w.zeros(16);  // pre-defined and reserved
      w.u16(static_cast<uint64_t>(t.width));
      w.u16(static_cast<uint64_t>(t.height));
      w.u32(0x00480000);  // 72 dpi
      w.u32(0x00480000);
      w.u32(0);
      w.u16(1);  // frames per sample
      w.zeros(32);  // compressor name
      w.u16(0x0018);      // depth
      w.u16(0xFFFF);      // pre-defined
      w.box(t.format == "hvc1" ? "hvcC" : "avcC", [&] { w.bytes(t.config); });
    } else {
      w.zeros(8);  // reserved
      w.u16(static_cast<uint64_t>(t.channels));
      w.u16(16);  // sample size
      w.u32(0);   // pre-defined and reserved
      w.u32(t.sampleRate <= 0xFFFF ? static_cast<uint32_t>(t.sampleRate) << 16 : 0);
      esds(w, t);
    }
  });
}

void trak(BoxWriter& w, const Fmp4Track& t) {
  bool video = t.kind == Fmp4Track::Kind::Video;
  w.box("trak", [&] {
    w.fullBox("tkhd", 0, 0x3, [&] {  // enabled, in the movie
      w.u32(0);  // creation time
      w.u32(0);  // modification time
      w.u32(t.id);
      w.u32(0);
      w.u32(0);  // duration: unknown, as of a live stream
      w.zeros(8);
      w.u16(0);  // layer
      w.u16(0);  // alternate group
      w.u16(video ? 0 : 0x0100);  // volume
      w.u16(0);
      matrix(w);
      w.u32(video ? static_cast<uint64_t>(t.width) << 16 : 0);
      w.u32(video ? static_cast<uint64_t>(t.height) << 16 : 0);
    });
    w.box("mdia", [&] {
      w.fullBox("mdhd", 0, 0, [&] {
        w.u32(0);
        w.u32(0);
        w.u32(t.timescale);
        w.u32(0);
        w.u16(0x55C4);  // language: "und"
        w.u16(0);
      });
      w.fullBox("hdlr", 0, 0, [&] {
        w.u32(0);
        w.bytes(video ? "vide" : "soun");
        w.zeros(12);
        w.bytes(video ? "VideoHandler" : "SoundHandler");
        w.zeros(1);
      });
      w.box("minf", [&] {
        if (video) {
          w.fullBox("vmhd", 0, 1, [&] { w.zeros(8); });
        } else {
          w.fullBox("smhd", 0, 0, [&] { w.u32(0); });
        }
        w.box("dinf", [&] {
          w.fullBox("dref", 0, 0, [&] {
            w.u32(1);
            w.fullBox("url ", 0, 1, [] {});  // the media is in this file
          });
        });
        w.box("stbl", [&] {
          w.fullBox("stsd", 0, 0, [&] {
            w.u32(1);
            sampleEntry(w, t);
          });
          // The samples are all in the fragments.
          w.fullBox("stts", 0, 0, [&] { w.u32(0); });
          w.fullBox("stsc", 0, 0, [&] { w.u32(0); });
          w.fullBox("stsz", 0, 0, [&] { w.u64(0); });
          w.fullBox("stco", 0, 0, [&] { w.u32(0); });
        });
      });
    });
  });
}

// Sample flags: a sync sample depends on no other; any other sample does.
constexpr uint32_t kSyncSample = 0x02000000;
constexpr uint32_t kOtherSample = 0x01010000;

// tfhd: the data's base is the moof; trun: data offset, and each sample's
// duration, size, flags and composition offset.
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTrunFields = 0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800;

std::string hex2(uint8_t v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", v);
  return b;
}

}  // namespace

Result<std::string> fmp4Init(const std::vector<Fmp4Track>& tracks) {
  BoxWriter w;
  w.box("ftyp", [&] {
    w.bytes("iso5");
    w.u32(512);
    w.bytes("iso5iso6mp41");
  });
  w.box("moov", [&] {
    w.fullBox("mvhd", 0, 0, [&] {
      w.u32(0);
      w.u32(0);
      w.u32(1000);
      w.u32(0);
      w.u32(0x00010000);  // rate
      w.u16(0x0100);      // volume
      w.zeros(10);
      matrix(w);
      w.zeros(24);
      uint32_t next = 1;
      for (const auto& t : tracks) next = std::max(next, t.id + 1);
      w.u32(next);
    });
    for (const auto& t : tracks) trak(w, t);
    w.box("mvex", [&] {
      for (const auto& t : tracks) {
        w.fullBox("trex", 0, 0, [&] {
          w.u32(t.id);
          w.u32(1);  // sample description
          w.u32(0);  // duration, size and flags: each sample tells its own
          w.u32(0);
          w.u32(0);
        });
      }
    });
  });
  return std::move(w).result();
}

Result<std::string> fmp4Fragment(uint32_t sequence, const std::vector<Fmp4Run>& runs) {
  // The mdat's size is known before anything is written: one over its field
  // is refused before its data are copied.
  uint64_t mdat = 8;
  for (const auto& run : runs) mdat += run.data.size();
  if (mdat >> 32) return Error("an mdat of " + std::to_string(mdat) + " bytes: over the 32 bits of a box's size");
  BoxWriter w;
  std::vector<size_t> offsets;  // where each run's data offset goes
  w.box("moof", [&] {
    w.fullBox("mfhd", 0, 0, [&] { w.u32(sequence); });
    for (const auto& run : runs) {
      w.box("traf", [&] {
        w.fullBox("tfhd", 0, kDefaultBaseIsMoof, [&] { w.u32(run.trackId); });
        w.fullBox("tfdt", 1, 0, [&] { w.u64(run.decodeTime); });
        // Version 1: composition offsets are signed.
        w.fullBox("trun", 1, kTrunFields, [&] {
          w.u32(run.samples.size());
          offsets.push_back(w.size());
          w.u32(0);
          for (const auto& sample : run.samples) {
            w.u32(sample.duration);
            w.u32(sample.size);
            w.u32(sample.sync ? kSyncSample : kOtherSample);
            w.u32(static_cast<uint32_t>(sample.compositionOffset));
          }
        });
      });
    }
  });
  uint64_t at = w.size() + 8;  // past the mdat's header
  for (size_t i = 0; i < runs.size(); ++i) {
    w.patch32(offsets[i], at);
    at += runs[i].data.size();
  }
  w.box("mdat", [&] {
    for (const auto& run : runs) w.bytes(run.data);
  });
  return std::move(w).result();
}

std::string fmp4Codec(const Fmp4Track& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(t.config.data());
  size_t n = t.config.size();
  if (t.format == "avc1") {
    // Profile, constraint flags and level, from the record's head.
    return n < 4 ? "" : "avc1." + hex2(p[1]) + hex2(p[2]) + hex2(p[3]);
  }
  if (t.format == "hvc1") {
    // Profile space and number, the compatibility flags bit-reversed, the
    // tier and level, and the constraint bytes up to the last non-zero one.
    if (n < 13) return "";
    static const char* kSpaces[] = {"", "A", "B", "C"};
    uint32_t flags = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
    uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i) reversed |= (flags >> i & 1) << (31 - i);
    char b[16];
    std::snprintf(b, sizeof b, "%X", reversed);
    std::string s = "hvc1." + std::string(kSpaces[p[1] >> 6]) + std::to_string(p[1] & 0x1F) + "." + b + "." +
                    (p[1] & 0x20 ? "H" : "L") + std::to_string(p[12]);
    size_t last = 6;
    while (last > 0 && p[6 + last - 1] == 0) --last;
    for (size_t i = 0; i < last; ++i) {
      std::snprintf(b, sizeof b, "%X", p[6 + i]);
      s += std::string(".") + b;
    }
    return s;
  }
  if (n < 1) return "";
  uint32_t type = p[0] >> 3;
  if (type == 31) {
    if (n < 2) return "";
    type = 32 + ((p[0] & 0x07) << 3 | p[1] >> 5);
  }
  return "mp4a.40." + std::to_string(type);
}

}  // namespace orvelo::mediaserver
