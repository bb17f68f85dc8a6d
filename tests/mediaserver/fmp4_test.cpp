// Unit tests of the fragmented MP4 writer and of a path's stream turned into
// it for a preview: the boxes are read back with a reader of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediaserver/chunk.h"
#include "mediaserver/fmp4.h"
#include "mediaserver/fmp4_stream.h"

using namespace orvelo::mediaserver;

namespace {

// Reads `bytes` bytes, 8 at most, with the highest first. The uint8_t cast keeps bytes from 0x80
// up from being sign-extended into the sum, and at() throws past the end, so a box that is too
// short fails the test instead of giving a made-up number.
uint64_t be(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(s.at(at + i));
  return v;
}

// A box read back: its type, where its body starts in the whole buffer, the
// body, and the boxes inside it.
struct Box {
  std::string type;
  size_t start = 0;  // of the box, in the whole buffer
  // Without the 8 bytes of size and type, so offsets given to u() count from there: in a box with
  // version and flags these are u(0, 4), and its first field is at 4.
  std::string body;
  std::vector<Box> children;
  uint64_t u(size_t at, int bytes) const { return be(body, at, bytes); }
};

// How many bytes of a box's body come before the boxes it holds.
int childrenAt(const std::string& type) {
  // 0 means that the children start at once, -1 that the box is a leaf, whose body parse() leaves
  // unread.
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "dinf" || type == "stbl" ||
      type == "mvex" || type == "moof" || type == "traf") {
    return 0;
  }
  if (type == "stsd" || type == "dref") return 8;  // version, flags, entry count
  // The fixed fields of a sample entry come first: 8 bytes common to all entries, then 70 for
  // video or 20 for audio. The codec's own box (avcC, hvcC, esds) follows them.
  if (type == "avc1" || type == "hvc1") return 78;
  if (type == "mp4a") return 28;
  return -1;
}

// Parses boxes that must fill [from, to) exactly.
std::vector<Box> parse(const std::string& s, size_t from, size_t to) {
  std::vector<Box> boxes;
  while (from < to) {
    // ASSERT_* cannot be used in a function that returns a value, so each expectation here is
    // paired with a test that breaks out of the loop.
    EXPECT_GE(to - from, 8u) << "a box header past the end";
    if (to - from < 8) break;
    size_t size = be(s, from, 4);
    EXPECT_GE(size, 8u);
    EXPECT_LE(size, to - from) << "box " << s.substr(from + 4, 4) << " overruns its parent";
    // A size of 0 would leave `from` where it is and loop forever; one past `to` would read into
    // the next box.
    if (size < 8 || size > to - from) break;
    Box b{s.substr(from + 4, 4), from, s.substr(from + 8, size - 8), {}};
    // The recursion passes the whole buffer with new bounds, not the body, so `start` of a nested
    // box is also a position in the whole buffer.
    if (int at = childrenAt(b.type); at >= 0) b.children = parse(s, from + 8 + at, from + size);
    boxes.push_back(std::move(b));
    from += size;
  }
  return boxes;
}

// The boxes at a path such as "moov/trak/mdia/hdlr".
std::vector<const Box*> findAll(const std::vector<Box>& boxes, const std::string& path) {
  // Takes one name off the path per call and searches below each box that matches, so "moof/traf"
  // gives the trafs of all moofs, in buffer order. The tests rely on that order to pair boxes with
  // tracks and runs by index. The pointers go into `boxes`, which must outlive them.
  auto slash = path.find('/');
  std::string head = path.substr(0, slash);
  std::vector<const Box*> found;
  for (const Box& b : boxes) {
    if (b.type != head) continue;
    if (slash == std::string::npos) {
      found.push_back(&b);
    } else {
      for (const Box* c : findAll(b.children, path.substr(slash + 1))) found.push_back(c);
    }
  }
  return found;
}
const Box& find(const std::vector<Box>& boxes, const std::string& path) {
  auto all = findAll(boxes, path);
  // Static, so that the reference stays valid when nothing matches. The test has failed by then,
  // and reading a number from this empty body throws.
  static const Box none;
  EXPECT_EQ(all.size(), 1u) << path;
  return all.empty() ? none : *all[0];
}

// Records as encoders make them: an AVC record (High, level 3.1) with one
// SPS and PPS, an HEVC record head (Main, level 3.1) and AAC-LC 48 kHz stereo.
const std::string kAvcRecord("\x01\x64\x00\x1F\xFF\xE1\x00\x04\x67\x64\x00\x1F\x01\x00\x02\x68\xEE", 17);
// The length is given because the zero bytes would otherwise end the literal early.
const std::string kHevcRecord("\x01\x01\x60\x00\x00\x00\xB0\x00\x00\x00\x00\x00\x5D\xF0\x00\xFC\xFD\xF8\xF8\x00\x00\x0F\x00",
                              23);
const std::string kAsc("\x11\x90", 2);

Fmp4Track videoTrack(uint32_t id, const std::string& format, const std::string& record) {
  Fmp4Track t;
  t.kind = Fmp4Track::Kind::Video;
  t.id = id;
  // Ticks are milliseconds, the unit of RTMP timestamps.
  t.timescale = 1000;
  t.format = format;
  t.config = record;
  t.width = 1280;
  t.height = 720;
  return t;
}
Fmp4Track audioTrack(uint32_t id) {
  Fmp4Track t;
  t.kind = Fmp4Track::Kind::Audio;
  t.id = id;
  // Equal to the sample rate, so durations count audio samples: an AAC frame is 1024 ticks.
  t.timescale = 48000;
  t.format = "mp4a";
  t.config = kAsc;
  t.sampleRate = 48000;
  t.channels = 2;
  return t;
}

TEST(Fmp4, InitSegmentHoldsATrakPerTrackWithItsRecord) {
  struct Case {
    const char* name;
    std::vector<Fmp4Track> tracks;
    std::string codecs;
  } cases[] = {
      {"H.264 and AAC", {videoTrack(1, "avc1", kAvcRecord), audioTrack(2)}, "avc1.64001f mp4a.40.2"},
      {"H.264 alone", {videoTrack(1, "avc1", kAvcRecord)}, "avc1.64001f"},
      {"AAC alone", {audioTrack(1)}, "mp4a.40.2"},
      {"HEVC and AAC", {videoTrack(1, "hvc1", kHevcRecord), audioTrack(2)}, "hvc1.1.6.L93.B0 mp4a.40.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string init = fmp4Init(c.tracks).value();
    auto boxes = parse(init, 0, init.size());
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[1].type, "moov");
    // 4 bytes of version and flags, then 92 of other fields. The tracks are numbered from 1, so
    // the next free id is their count plus one.
    EXPECT_EQ(find(boxes, "moov/mvhd").u(4 + 92, 4), c.tracks.size() + 1) << "next track id";
    auto traks = findAll(boxes, "moov/trak");
    auto trexes = findAll(boxes, "moov/mvex/trex");
    ASSERT_EQ(traks.size(), c.tracks.size());
    ASSERT_EQ(trexes.size(), c.tracks.size());
    std::string codecs;
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      const Fmp4Track& t = c.tracks[i];
      const auto& trak = traks[i]->children;
      bool video = t.kind == Fmp4Track::Kind::Video;
      const Box& tkhd = find(trak, "tkhd");
      EXPECT_EQ(tkhd.u(12, 4), t.id);
      // The track header holds its size as 16.16 fixed point, 1280 as 1280 << 16. The sample entry
      // below has plain 16-bit integers.
      EXPECT_EQ(tkhd.u(76, 4), video ? uint64_t(t.width) << 16 : 0u);
      EXPECT_EQ(tkhd.u(80, 4), video ? uint64_t(t.height) << 16 : 0u);
      EXPECT_EQ(find(trak, "mdia/mdhd").u(12, 4), t.timescale);
      EXPECT_EQ(find(trak, "mdia/hdlr").body.substr(8, 4), video ? "vide" : "soun");
      EXPECT_EQ(findAll(trak, video ? "mdia/minf/vmhd" : "mdia/minf/smhd").size(), 1u);
      EXPECT_EQ(findAll(trak, "mdia/minf/dinf/dref/url ").size(), 1u);
      // The sample tables must be there but hold no entries, as the samples are described in the
      // fragments.
      for (const char* empty : {"stts", "stsc", "stco"}) {
        EXPECT_EQ(find(trak, std::string("mdia/minf/stbl/") + empty).u(4, 4), 0u) << empty;
      }
      auto entries = findAll(trak, "mdia/minf/stbl/stsd/" + t.format);
      ASSERT_EQ(entries.size(), 1u) << t.format;
      const Box& entry = *entries[0];
      if (video) {
        EXPECT_EQ(entry.u(24, 2), uint64_t(t.width));
        EXPECT_EQ(entry.u(26, 2), uint64_t(t.height));
        EXPECT_EQ(find(entry.children, t.format == "avc1" ? "avcC" : "hvcC").body, t.config);
      } else {
        EXPECT_EQ(entry.u(16, 2), uint64_t(t.channels));
        // Also 16.16: 48000 << 16 is 3145728000, over a signed 32-bit int, hence the cast before
        // the shift.
        EXPECT_EQ(entry.u(24, 4), uint64_t(t.sampleRate) << 16);
        // ES descriptor > decoder config (MPEG-4 audio) > decoder specific info: the record.
        const std::string& esds = find(entry.children, "esds").body;
        // 0x11 is the descriptor's length, 17: 13 bytes of its own fields and 4 for the nested
        // descriptor, which is tag, length and a record of two bytes. A longer record would change
        // it.
        EXPECT_NE(esds.find(std::string("\x04\x11\x40\x15", 4)), std::string::npos);
        EXPECT_NE(esds.find(std::string("\x05\x02", 2) + t.config), std::string::npos);
      }
      EXPECT_EQ(trexes[i]->u(4, 4), t.id);
      EXPECT_EQ(trexes[i]->u(8, 4), 1u) << "sample description";
      codecs += (codecs.empty() ? "" : " ") + fmp4Codec(t);
    }
    EXPECT_EQ(codecs, c.codecs);
  }
}

// Two runs in one fragment, with what is easy to get wrong: a decode time over 32 bits, a negative
// composition offset, and a second run whose data starts behind the first one's 309 + 4 bytes.
TEST(Fmp4, FragmentTellsEachSampleAndWhereItsDataIs) {
  std::string video = "key frame" + std::string(300, 'k') + "next", audio = "aac frame";
  std::vector<Fmp4Run> runs = {
      {1, 5000000000ull, {{40, 309, true, 80}, {40, 4, false, -40}}, video},
      {2, 123456, {{1024, 9, true, 0}}, audio},
  };
  std::string f = fmp4Fragment(7, runs).value();
  auto boxes = parse(f, 0, f.size());
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "moof");
  EXPECT_EQ(boxes[1].type, "mdat");
  EXPECT_EQ(boxes[1].body, video + audio);
  EXPECT_EQ(find(boxes, "moof/mfhd").u(4, 4), 7u);
  auto trafs = findAll(boxes, "moof/traf");
  ASSERT_EQ(trafs.size(), 2u);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const Fmp4Run& run = runs[i];
    const Box& tfhd = find(trafs[i]->children, "tfhd");
    EXPECT_EQ(tfhd.u(0, 4), 0x020000u) << "default base is moof, nothing else";
    EXPECT_EQ(tfhd.u(4, 4), run.trackId);
    const Box& tfdt = find(trafs[i]->children, "tfdt");
    // Version 1 has a 64-bit time; 5000000000 would not fit the 32 bits of version 0.
    EXPECT_EQ(tfdt.u(0, 1), 1u);
    EXPECT_EQ(tfdt.u(4, 8), run.decodeTime);
    const Box& trun = find(trafs[i]->children, "trun");
    EXPECT_EQ(trun.u(0, 4), 0x01000F01u) << "version 1: signed offsets; offset, duration, size, flags, offset";
    ASSERT_EQ(trun.u(4, 4), run.samples.size());
    size_t offset = trun.u(8, 4);
    // Data offsets count from the first byte of the moof, as the tfhd flag says, and not from the
    // mdat.
    EXPECT_EQ(f.substr(boxes[0].start + offset, run.data.size()), run.data);
    for (size_t k = 0; k < run.samples.size(); ++k) {
      const Fmp4Sample& s = run.samples[k];
      // 12 bytes of version and flags, sample count and data offset, then four 32-bit fields per
      // sample.
      size_t at = 12 + 16 * k;
      EXPECT_EQ(trun.u(at, 4), s.duration);
      EXPECT_EQ(trun.u(at + 4, 4), s.size);
      // A sync sample depends on no other; the other value says that the sample depends on others
      // and is not a sync sample.
      EXPECT_EQ(trun.u(at + 8, 4), s.sync ? 0x02000000u : 0x01010000u);
      EXPECT_EQ(static_cast<int32_t>(trun.u(at + 12, 4)), s.compositionOffset);
    }
  }
}

// A value over its field is refused, not cut: a box's size over 32 bits (an
// mdat of many runs of one buffer, refused before anything is copied), a
// width or a channel count over 16.
TEST(Fmp4, ValuesOverTheirFieldsAreRefused) {
  const std::string mib(1 << 20, 'x');
  // 4096 runs of 1 MiB are 2^32 bytes; with the 8 of the box header that makes the 4294967304 of
  // the message.
  std::vector<Fmp4Run> runs(4096, Fmp4Run{1, 0, {{40, 1u << 20, true, 0}}, mib});
  auto over = fmp4Fragment(1, runs);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "an mdat of 4294967304 bytes: over the 32 bits of a box's size");

  Fmp4Track wide = videoTrack(1, "avc1", kAvcRecord);
  // 65536 << 16 is 2^32, one more than the 32 bits in tkhd hold, so the error names that box and
  // not the sample entry with its 16-bit width.
  wide.width = 65536;
  Fmp4Track channels = audioTrack(2);
  channels.channels = 70000;
  struct Case {
    const char* name;
    Fmp4Track track;
    std::string error;
  } cases[] = {
      {"width", wide, "4294967296 in a field of 32 bits in 'tkhd'"},
      {"channels", channels, "70000 in a field of 16 bits in 'mp4a'"},
  };
  for (const auto& c : cases) {
    auto init = fmp4Init({c.track});
    ASSERT_FALSE(init.ok()) << c.name;
    EXPECT_EQ(init.error().message(), c.error);
  }
}

// FLV bodies as publishers send them.
std::string avcHeader(const std::string& record) { return std::string("\x17\x00\x00\x00\x00", 5) + record; }
// The composition time is a signed 24-bit number, high byte first: -40 is sent as FF FF D8.
std::string avcFrame(bool key, int cts, const std::string& nals) {
  return std::string{key ? '\x17' : '\x27', '\x01', char(cts >> 16), char(cts >> 8), char(cts)} + nals;
}
std::string hevcStart(const std::string& record) { return std::string("\x90hvc1", 5) + record; }
std::string hevcFrame(bool key, int cts, const std::string& nals) {
  return std::string{key ? '\x91' : '\xA1'} + "hvc1" + std::string{char(cts >> 16), char(cts >> 8), char(cts)} + nals;
}
// This packet type carries no composition time; the reader must take it as 0 and the data as
// starting right after "hvc1".
std::string hevcFrameX(const std::string& nals) { return std::string("\xA3hvc1", 5) + nals; }
std::string aacHeader() { return std::string("\xAF\x00", 2) + kAsc; }
std::string aacFrame(const std::string& data) { return std::string("\xAF\x01", 2) + data; }

// A fragment read back: track, decode time and its one sample.
struct Got {
  uint32_t track = 0;
  // In the track's timescale: milliseconds for video, audio samples for audio.
  uint64_t time = 0;
  uint32_t duration = 0;
  bool sync = false;
  int32_t offset = 0;
  std::string data;
};
Got readFragment(const std::string& f) {
  auto boxes = parse(f, 0, f.size());
  Got g;
  const Box& trun = find(boxes, "moof/traf/trun");
  // 12 bytes of head and 16 for one sample. An empty or short fragment gives a Got with track 0,
  // after find() has failed the test for a missing box.
  if (trun.body.size() < 28) return g;
  EXPECT_EQ(trun.u(4, 4), 1u);
  g.track = static_cast<uint32_t>(find(boxes, "moof/traf/tfhd").u(4, 4));
  g.time = find(boxes, "moof/traf/tfdt").u(4, 8);
  g.duration = static_cast<uint32_t>(trun.u(12, 4));
  g.sync = trun.u(20, 4) == 0x02000000;
  g.offset = static_cast<int32_t>(trun.u(24, 4));
  g.data = f.substr(boxes[0].start + trun.u(8, 4), trun.u(16, 4));
  return g;
}

TEST(Fmp4Stream, TracksFromTheRecordsThatItCanShow) {
  struct Case {
    const char* name;
    std::string video, audio;
    bool hasVideo, hasAudio;
    std::string codecs;
  } cases[] = {
      {"H.264 and AAC", avcHeader(kAvcRecord), aacHeader(), true, true, "avc1.64001f,mp4a.40.2"},
      {"H.264 alone", avcHeader(kAvcRecord), "", true, false, "avc1.64001f"},
      {"AAC alone", "", aacHeader(), false, true, "mp4a.40.2"},
      {"Enhanced HEVC", hevcStart(kHevcRecord), "", true, false, "hvc1.1.6.L93.B0"},
      {"legacy HEVC (id 12)", std::string("\x1C\x00\x00\x00\x00", 5) + kHevcRecord, "", true, false,
       "hvc1.1.6.L93.B0"},
      {"MP3 is left out", avcHeader(kAvcRecord), std::string("\x2F\xFF\xFB", 3), true, false, "avc1.64001f"},
      {"AV1 is left out", std::string("\x90" "av01\x81\x00\x0C\x00", 9), aacHeader(), false, true, "mp4a.40.2"},
      {"a frame is no record", avcFrame(true, 0, "x"), std::string("\xAF\x01\x21", 3), false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream gets the publisher's first video and audio messages; one that is empty, of
    // another codec or not a record gives no track.
    Fmp4Stream s(c.video, c.audio);
    EXPECT_EQ(s.hasVideo(), c.hasVideo);
    EXPECT_EQ(s.hasAudio(), c.hasAudio);
    EXPECT_EQ(s.codecs(), c.codecs);
    // init() must succeed with no tracks too, as the last case has neither.
    std::string init = s.init().value();
    auto boxes = parse(init, 0, init.size());
    EXPECT_EQ(findAll(boxes, "moov/trak").size(), size_t(c.hasVideo) + size_t(c.hasAudio));
  }
}

TEST(Fmp4Stream, EachMessageIsAFragmentAtItsOwnTime) {
  Fmp4Stream s(avcHeader(kAvcRecord), aacHeader());
  // A video sample's duration is the gap since the video message before it, as the next one is not
  // known yet: 1040 - 1000 = 40. The first has no gap and gets 33, and the 8000 ms gap before 9080
  // is not taken over, so 40 stays.
  struct Step {
    const char* what;
    uint8_t type;
    // Audio at 1021 ms would be 49008 ticks, but the frame before ends at 48000 + 1024 = 49024,
    // and that is used, so millisecond rounding leaves no gaps or overlaps. At 3000 ms the
    // difference is too large, and the time starts afresh at 3000 * 48 = 144000.
    uint32_t ts;
    std::string body;
    Got want;  // track 0: no fragment
  } steps[] = {
      {"metadata", kDataAmf0, 0, "\x02\x00\x0AonMetaData", {}},
      {"the same records again", kVideo, 900, avcHeader(kAvcRecord), {}},
      {"", kAudio, 900, aacHeader(), {}},
      {"key frame, a guessed duration", kVideo, 1000, avcFrame(true, 80, "IDR"), {1, 1000, 33, true, 80, "IDR"}},
      {"B frame: negative offset", kVideo, 1040, avcFrame(false, -40, "B"), {1, 1040, 40, false, -40, "B"}},
      {"P frame", kVideo, 1080, avcFrame(false, 40, "P"), {1, 1080, 40, false, 40, "P"}},
      {"after a gap the duration stays", kVideo, 9080, avcFrame(false, 0, "P2"), {1, 9080, 40, false, 0, "P2"}},
      {"first audio at its time", kAudio, 1000, aacFrame("a1"), {2, 48000, 1024, true, 0, "a1"}},
      {"audio follows on, whatever the rounding", kAudio, 1021, aacFrame("a2"), {2, 49024, 1024, true, 0, "a2"}},
      {"", kAudio, 1043, aacFrame("a3"), {2, 50048, 1024, true, 0, "a3"}},
      {"audio after a gap: at its time", kAudio, 3000, aacFrame("a4"), {2, 144000, 1024, true, 0, "a4"}},
      {"an end of sequence is no sample", kVideo, 3000, std::string("\x17\x02\x00\x00\x00", 5), {}},
      {"nor is an empty AAC frame", kAudio, 3021, std::string("\xAF\x01", 2), {}},
  };
  // One count for both tracks, from 1; messages that give no fragment must not use up a number.
  uint32_t sequence = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::string f = s.add(step.type, step.ts, step.body);
    EXPECT_EQ(s.ended(), "");
    if (step.want.track == 0) {
      EXPECT_EQ(f, "");
      continue;
    }
    // Stops here, as the parsing below needs a fragment.
    ASSERT_NE(f, "");
    EXPECT_EQ(find(parse(f, 0, f.size()), "moof/mfhd").u(4, 4), ++sequence);
    Got g = readFragment(f);
    EXPECT_EQ(g.track, step.want.track);
    EXPECT_EQ(g.time, step.want.time);
    EXPECT_EQ(g.duration, step.want.duration);
    EXPECT_EQ(g.sync, step.want.sync);
    EXPECT_EQ(g.offset, step.want.offset);
    EXPECT_EQ(g.data, step.want.data);
  }
}

// 2^32 ms into a stream (49.7 days) RTMP times wrap: decode times go on.
TEST(Fmp4Stream, DecodeTimesGoOnPastTheWrapOfRtmpTimes) {
  // The first times lie just below 2^32 and are taken as they are. Video at 0 then comes 64 ms
  // after 0xFFFFFFC0, not 49.7 days before it. Audio at 5 is 21 ms, or 1008 ticks, after its last
  // frame, near enough to 1024 to follow on.
  Fmp4Stream s(avcHeader(kAvcRecord), aacHeader());
  constexpr uint64_t kWrap = 1ull << 32;
  struct Step {
    uint8_t type;
    uint32_t ts;
    uint64_t time;      // in the track's timescale
    uint32_t duration;
  } steps[] = {
      {kVideo, 0xFFFFFFC0u, kWrap - 64, 33},
      {kAudio, 0xFFFFFFF0u, (kWrap - 16) * 48, 1024},
      {kVideo, 0x00000000u, kWrap, 64},
      {kAudio, 0x00000005u, (kWrap - 16) * 48 + 1024, 1024},  // follows on from the frame before
      {kVideo, 0x00000040u, kWrap + 64, 64},
      {kVideo, 0x00000020u, kWrap + 32, 64},                   // a step back is no wrap
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.ts);
    Got g = readFragment(s.add(step.type, step.ts, step.type == kVideo ? avcFrame(false, 0, "P") : aacFrame("a")));
    EXPECT_EQ(g.time, step.time);
    EXPECT_EQ(g.duration, step.duration);
  }
}

TEST(Fmp4Stream, EnhancedHevcFramesCarryTheirOffsets) {
  Fmp4Stream s(hevcStart(kHevcRecord), "");
  Got key = readFragment(s.add(kVideo, 0, hevcFrame(true, 66, "K")));
  EXPECT_TRUE(key.sync);
  EXPECT_EQ(key.offset, 66);
  EXPECT_EQ(key.data, "K");
  Got x = readFragment(s.add(kVideo, 33, hevcFrameX("X")));
  EXPECT_FALSE(x.sync);
  EXPECT_EQ(x.offset, 0);
  EXPECT_EQ(x.data, "X");
  // A frame of another codec, or for a track that does not exist, is dropped without ending the
  // stream; a new record would end it.
  EXPECT_EQ(s.add(kVideo, 66, avcFrame(true, 0, "other codec")), "");
  EXPECT_EQ(s.add(kAudio, 66, aacFrame("no audio track")), "");
  EXPECT_EQ(s.ended(), "");
}

TEST(Fmp4Stream, ARecordOtherThanTheInitSegmentsEndsIt) {
  std::string otherAvc = kAvcRecord;
  // Same length, one byte changed, so comparing sizes alone would miss it.
  otherAvc[3] = 0x28;  // level 4
  struct Case {
    const char* name;
    uint8_t type;
    std::string body;
  } cases[] = {
      {"another AVC record", kVideo, avcHeader(otherAvc)},
      {"HEVC in place of AVC", kVideo, hevcStart(kHevcRecord)},
      {"another AAC record", kAudio, std::string("\xAF\x00\x12\x10", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream per case, since one that has ended gives no more fragments.
    Fmp4Stream s(avcHeader(kAvcRecord), aacHeader());
    // Shows that the stream was working, so the empty results below come from the new record.
    EXPECT_NE(s.add(kVideo, 0, avcFrame(true, 0, "K")), "");
    EXPECT_EQ(s.add(c.type, 10, c.body), "");
    EXPECT_EQ(s.ended(), "the stream's codec records changed");
    EXPECT_EQ(s.add(kVideo, 40, avcFrame(false, 0, "P")), "") << "nothing after the change";
  }
  // A track that was not there at the start is a change too.
  Fmp4Stream videoOnly(avcHeader(kAvcRecord), "");
  // An audio record ends the stream here, while an audio frame without a track, as in the test
  // above, is merely dropped.
  EXPECT_EQ(videoOnly.add(kAudio, 0, aacHeader()), "");
  EXPECT_EQ(videoOnly.ended(), "the stream's codec records changed");
}

}  // namespace
