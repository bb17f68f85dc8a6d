// Unit tests of the relay's pieces: configuration, AMF, chunk stream,
// handshake, media classification, the 64-bit timeline, the log, and the
// readers' queues and cache.
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <map>
#include <random>

#include "engine/mediamtx_config.h"
#include "mediaserver/amf.h"
#include "mediaserver/chunk.h"
#include "mediaserver/config.h"
#include "mediaserver/gop_cache.h"
#include "mediaserver/handshake.h"
#include "mediaserver/line_budget.h"
#include "mediaserver/log.h"
#include "mediaserver/media.h"
#include "mediaserver/out_queue.h"
#include "mediaserver/unwrapped_time.h"
#include "test_system.h"
#include "support/test_support.h"

using namespace orvelo;
using namespace orvelo::mediaserver;

namespace {

// The file that the engine writes, as the relay reads it.
const std::string kEngineFile = renderMediaMTXConfig(EngineSettings{1935, "AbC-12_xyz"});

// Changes the first occurrence only. If `from` is not in the text, the expectation fails and
// std::string::replace then throws std::out_of_range at npos, so a case cannot pass by running on
// the unchanged file.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Config, ReadsTheEngineFile) {
  auto r = parseConfig(kEngineFile);
  ASSERT_TRUE(r) << r.error().message();
  const RelayConfig& c = r.value();
  EXPECT_EQ(c.logLevel, LogLevel::Info);
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.port, 1935);
  EXPECT_TRUE(c.accepts("live/AbC-12_xyz"));
  // Near misses of the one accepted path: a character short, a character long, something in front,
  // a further segment, another case, no key, nothing. Together they require the pattern to match
  // the whole path, case included.
  for (const char* other : {"live/AbC-12_xy", "live/AbC-12_xyzz", "xlive/AbC-12_xyz", "live/AbC-12_xyz/extra",
                            "live/abc-12_xyz", "live", ""}) {
    EXPECT_FALSE(c.accepts(other)) << other;
  }
}

// Covers both layers of quoting: YAML turns the doubled apostrophe back into one, and the regular
// expression's backslashes make the dot, plus, parentheses and dollar stand for themselves.
TEST(Config, EscapedKeyAndQuotedApostropheMatchOnlyTheKey) {
  // The key a.b+c'(1)$ as the engine writes it: regex-escaped, then single-quoted.
  auto r = parseConfig(replaced(kEngineFile, "'~^live/AbC-12_xyz$'", R"('~^live/a\.b\+c''\(1\)\$$')"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r.value().accepts("live/a.b+c'(1)$"));
  // With the backslash before the dot lost, the pattern would accept any character there, and so
  // this X.
  EXPECT_FALSE(r.value().accepts("live/aXb+c'(1)$"));
  // With the backslash before the plus lost, b+ would mean one or more b, and this path with two
  // of them and no plus would match.
  EXPECT_FALSE(r.value().accepts("live/a.bbc'(1)$"));
}

// A path name without the leading ~ is compared as plain text, quoted or not, and may have no
// settings under it. Port 0 is accepted, unlike the 99999 that a later test sees refused.
TEST(Config, LiteralPathsAndAddresses) {
  auto r = parseConfig("rtmpAddress: \"127.0.0.1:0\"\nlogLevel: debug\npaths:\n  live/cam:\n  'live/x.y':\n    source: publisher\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().host, "127.0.0.1");
  EXPECT_EQ(r.value().port, 0);
  EXPECT_EQ(r.value().logLevel, LogLevel::Debug);
  EXPECT_TRUE(r.value().accepts("live/cam"));
  EXPECT_TRUE(r.value().accepts("live/x.y"));
  EXPECT_FALSE(r.value().accepts("live/xzy"));  // literal: the dot is not a wildcard
  // The brackets separate an IPv6 host from its port and are not part of the host that comes out.
  // The same kind of address without them, ::1:1935, is ambiguous and is refused in the next test.
  auto v6 = parseConfig("rtmpAddress: \"[::1]:1936\"\n");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6.value().host, "::1");
  EXPECT_EQ(v6.value().port, 1936);
}

// Swaps one piece of the valid file per case, so the refusal can only come from that piece. Two
// cases put apiAddress where the api line was: the address is checked for loopback even when
// nothing turns the API on, and the name localhost does not count as loopback. The last case moves
// the old path entries under x, which leaves valid YAML whose paths value has the wrong type.
TEST(Config, RejectsWhatItCannotHonourNamingTheKey) {
  struct Case {
    std::string from, to, mention;
  } cases[] = {
      {"hls: no", "hls: yes", "'hls'"},
      {"api: no", "api: maybe", "'api'"},
      {"api: no", "api: yes\napiAddress: \"192.168.0.50:9997\"", "loopback"},
      {"api: no", "apiAddress: \":9997\"", "loopback"},
      {"api: no", "apiAddress: \"localhost:9997\"", "loopback"},
      {"moq: no", "moq: maybe", "'moq'"},
      {"rtmp: yes", "rtmp: no", "'rtmp'"},
      {"rtmpEncryption: \"no\"", "rtmpEncryption: \"strict\"", "'rtmpEncryption'"},
      {"logLevel: info", "logLevel: verbose", "'logLevel'"},
      {"logLevel: info", "logLevel: [info]", "'logLevel'"},
      {"logDestinations: [stdout]", "logDestinations: [file]", "'logDestinations'"},
      {"logDestinations: [stdout]", "logDestinations: stdout", "'logDestinations'"},
      {"rtmpAddress: \":1935\"", "rtmpAddress: \":99999\"", "'rtmpAddress'"},
      {"rtmpAddress: \":1935\"", "rtmpAddress: \"1935\"", "'rtmpAddress'"},
      {"rtmpAddress: \":1935\"", "rtmpAddress: \"::1:1935\"", "'rtmpAddress'"},
      {"pprof: no", "pprofs: no", "unknown key 'pprofs'"},
      {"source: publisher", "source: rtsp://cam", "'source'"},
      {"source: publisher", "sourceOnDemand: yes", "unknown key 'sourceOnDemand'"},
      {"'~^live/AbC-12_xyz$'", "'~^live/(AbC$'", "invalid regular expression"},
      {"srt: no", "srt: no\nsrt: no", "'srt' given twice"},
      {"paths:", "paths: [a]\nx:", "'paths'"},
  };
  for (const auto& c : cases) {
    auto r = parseConfig(replaced(kEngineFile, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message().find(c.mention), std::string::npos) << r.error().message();
  }
  // The brace is never closed, so the text fails in the YAML parser before any key is looked at.
  // That failure has to come back as an ordinary error result too.
  auto bad = parseConfig("paths: {\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("YAML"), std::string::npos);
}

// MTX_<KEY> takes the place of the file's value for every key, and a wrong
// value fails as it would in the file.
TEST(Config, EnvironmentTakesThePlaceOfTheFile) {
  // Makes the lookup function that parseConfig asks for variables. The map is captured by value
  // because the function outlives the argument it was built from. nullopt means that the variable
  // is not set, which differs from one set to an empty string.
  auto with = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // Values have the form an environment can carry: the destinations are a comma-separated list, in
  // which a repeated stdout is harmless, and both yes and true are read as booleans.
  auto r = parseConfig(kEngineFile, with({{"MTX_API", "yes"},
                                          {"MTX_APIADDRESS", "127.0.0.1:9555"},
                                          {"MTX_RTMPADDRESS", "[::1]:1940"},
                                          {"MTX_LOGLEVEL", "debug"},
                                          {"MTX_LOGDESTINATIONS", "stdout,stdout"},
                                          {"MTX_RTMP", "true"},
                                          {"MTX_RTMPENCRYPTION", "no"},
                                          {"MTX_METRICS", "no"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r.value().api);
  EXPECT_EQ(r.value().apiPort, 9555);
  EXPECT_EQ(r.value().host, "::1");
  EXPECT_EQ(r.value().port, 1940);
  EXPECT_EQ(r.value().logLevel, LogLevel::Debug);
  EXPECT_TRUE(r.value().accepts("live/AbC-12_xyz"));
  // An empty file takes everything from the environment.
  auto bare = parseConfig("", with({{"MTX_RTMPADDRESS", ":1941"}}));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare.value().port, 1941);

  struct Case {
    const char* var;
    const char* key;
    const char* value;
  } wrong[] = {
      {"MTX_LOGLEVEL", "logLevel", "loud"},          {"MTX_LOGDESTINATIONS", "logDestinations", "stdout,file"},
      {"MTX_API", "api", "maybe"},                   {"MTX_APIADDRESS", "apiAddress", "192.168.0.50:9997"},
      {"MTX_METRICS", "metrics", "yes"},             {"MTX_PPROF", "pprof", "yes"},
      {"MTX_PLAYBACK", "playback", "yes"},           {"MTX_RTSP", "rtsp", "yes"},
      {"MTX_HLS", "hls", "yes"},                     {"MTX_WEBRTC", "webrtc", "yes"},
      {"MTX_SRT", "srt", "yes"},                     {"MTX_MOQ", "moq", "yes"},
      {"MTX_RTMP", "rtmp", "no"},                    {"MTX_RTMPENCRYPTION", "rtmpEncryption", "strict"},
      {"MTX_RTMPADDRESS", "rtmpAddress", ":99999"},
  };
  // Gives the same wrong value once through the environment and once through the file, and
  // requires the same message from both. The message therefore names the file's key, whichever way
  // the value came in.
  for (const auto& c : wrong) {
    auto fromEnv = parseConfig(kEngineFile, with({{c.var, c.value}}));
    std::string line = std::string(c.key) + ": \"" + c.value + "\"\n";
    // The file wants a YAML sequence where the variable has commas, so the quoted scalar built
    // above would fail for its type and not for the destination `file`.
    if (std::string(c.key) == "logDestinations") line = "logDestinations: [stdout, file]\n";
    std::string text = kEngineFile;
    // The key's old line has to go before the new one is appended, or the parser would refuse the
    // key as given twice. The newline in front keeps the search to keys at the start of a line; a
    // key that the file lacks leaves the text as it is.
    auto at = text.find(std::string("\n") + c.key + ":");
    // `at` is the newline before the key. With it at 10 and the line's own newline at 18, the call
    // erases 8 characters from 11 on: the line and its newline, but not the newline before it.
    if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
    auto fromFile = parseConfig(text + line);
    ASSERT_FALSE(fromEnv) << c.var;
    ASSERT_FALSE(fromFile) << line;
    EXPECT_EQ(fromEnv.error().message(), fromFile.error().message()) << c.var;
  }
}

// The unclosed parenthesis makes the expression invalid while the key is still in it, so an error
// that quoted the pattern would give the key away. shortenPath leaves the first four characters of
// a long key, and the two-character key ab as it is.
TEST(Config, ErrorsAndLogNeverHoldTheWholeKey) {
  auto r = parseConfig(replaced(kEngineFile, "'~^live/AbC-12_xyz$'", "'~^live/SecretKey123($'"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("SecretKey123"), std::string::npos) << r.error().message();
  EXPECT_EQ(shortenPath("live/SecretKey123"), "live/Secr...");
  EXPECT_EQ(shortenPath("live/ab"), "live/ab");
}

// Limits that the well-formed messages of these tests stay far within.
constexpr AmfLimits kWide{.values = 1u << 20, .depth = 32};

Result<std::vector<AmfValue>> decode(const std::string& b, const AmfLimits& limits = kWide) {
  return amf0DecodeAll(reinterpret_cast<const uint8_t*>(b.data()), b.size(), limits);
}
std::string encoded(const AmfValue& v) {
  std::string b;
  amf0Encode(b, v);
  return b;
}
// A strict array of `count` nulls: one byte each.
std::string nulls(size_t count) {
  // The marker is followed by the item count in four bytes, highest first: 300 is 0x12C and
  // becomes 00 00 01 2C. The shift binds tighter than the mask, so each pass picks one byte. With
  // its own array, the result counts as count + 1 values against a limit.
  std::string b("\x0A", 1);
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(count >> s & 0xFF);
  return b + std::string(count, '\x05');
}
// `levels` objects, ECMA arrays or strict arrays, each holding the next, around a null.
AmfValue nested(AmfValue::Type type, int levels) {
  // Built from the inside out: each pass wraps what exists so far in one more container. Zero
  // levels give the bare null, and n levels give n + 1 values, since the null counts as a value
  // but not as a level of depth.
  AmfValue v = AmfValue::null();
  for (int i = 0; i < levels; ++i) {
    AmfValue outer;
    outer.type = type;
    if (type == AmfValue::Type::StrictArray) {
      outer.items.push_back(std::move(v));
    } else {
      outer.props.emplace_back("k", std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

// The string of 70000 characters does not fit the 16-bit length of an ordinary AMF0 string, whose
// maximum is 65535, so it goes through the long form with its 32-bit length. Encoding into one
// buffer also shows that each value ends exactly where the next begins.
TEST(Amf, RoundTripsCommandValues) {
  std::vector<AmfValue> values = {
      AmfValue::str("connect"), AmfValue::num(1), AmfValue::null(), AmfValue::undefined(),
      AmfValue::boolean_(true),
      AmfValue::object({{"app", AmfValue::str("live")},
                        {"nested", AmfValue::object({{"n", AmfValue::num(-2.5)}})}}),
      AmfValue::str(std::string(70000, 'x')),  // long string form
  };
  std::string bytes;
  for (const auto& v : values) amf0Encode(bytes, v);
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), values);
  EXPECT_EQ(back.value()[5].get("app")->text(), "live");
}

TEST(Amf, ReadsEcmaArraysStrictArraysAndAmf3Switch) {
  const uint8_t bytes[] = {
      0x08, 0, 0, 0, 1, 0, 5, 'w', 'i', 'd', 't', 'h', 0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0, 0, 0, 9,  // {width: 1280}
      0x0A, 0, 0, 0, 2, 0x05, 0x01, 1,                                                          // [null, true]
      0x11, 0x04, 0x81, 0x00,                                                                   // AMF3 int 128
      0x11, 0x06, 0x07, 'a', 'b', 'c',                                                          // AMF3 "abc"
  };
  // The number 40 94 00... is 1.25 times 2^10, which is 1280. In AMF3, 81 00 is a variable-length
  // integer, 1 * 128 + 0, and the string header 07 is length 3 shifted left with the low bit set
  // for an inline string. The marker 0x11 switches to AMF3 for one value, which is why it stands
  // before both.
  auto r = amf0DecodeAll(bytes, sizeof bytes, kWide);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().size(), 4u);
  EXPECT_EQ(r.value()[0].get("width")->number, 1280);
  EXPECT_EQ(r.value()[1].items.size(), 2u);
  EXPECT_EQ(r.value()[2].number, 128);
  EXPECT_EQ(r.value()[3].string, "abc");
}

// The literals have explicit lengths because some hold zero bytes, and are split before letters
// such as a and b, which the hex escape in front would otherwise swallow. The 200 bytes of 0x0A
// read as arrays of five bytes each, 40 levels without an end, against the 32 that kWide allows.
TEST(Amf, RejectsMalformedInput) {
  std::vector<std::string> bad = {
      std::string("\x02\x00\x05""ab", 5),          // string longer than the data
      std::string("\x00\x40\x00", 3),              // truncated number
      std::string("\x03\x00\x01""a", 4),           // object cut after a key
      std::string("\x42", 1),                      // unknown marker
      std::string(200, '\x0A') ,                   // arrays nested without end
  };
  // Every message cut inside a value.
  std::string whole = encoded(AmfValue::object({{"app", AmfValue::str("live")},
                                                {"list", nested(AmfValue::Type::StrictArray, 2)},
                                                {"n", AmfValue::num(2)}}));
  // The message is a single object, so any cut short of its full size falls inside a value. With
  // several values in a row, a cut between two of them would leave a well-formed message and the
  // expectation would not hold. Cut 0 is left out, as nothing would remain to be malformed.
  for (size_t cut = 1; cut < whole.size(); ++cut) bad.push_back(whole.substr(0, cut));
  for (const auto& b : bad) {
    auto r = decode(b);
    EXPECT_FALSE(r) << "accepted " << b.size() << " bytes";
  }
}

// Tests both limits at their edge, and counts that claim far more than the bytes hold. Those must
// be refused or ignored without the decoder trusting them, for instance by reserving memory for
// 2^32 - 1 items.
TEST(Amf, DecodingStaysWithinItsLimits) {
  constexpr AmfLimits kCommand{.values = 256, .depth = 8};
  using T = AmfValue::Type;
  AmfValue ecma;
  ecma.type = T::EcmaArray;
  // The names differ from one another, and each property's value counts: 300 and the array itself
  // make 301, over the 256 allowed.
  for (int i = 0; i < 300; ++i) ecma.props.emplace_back("p" + std::to_string(i), AmfValue::num(i));
  // AMF3 after the switch marker: dynamic objects, each holding the next
  // as "k", around a null; an object announcing 2^25 - 1 sealed
  // names, and an array announcing 2^28 - 1 items that holds three.
  auto amf3Objects = [](int levels) {
    // Starts from the AMF3 null and wraps it from the inside out. Each level is the object marker,
    // inline traits for a dynamic object without sealed names, an empty class name, the name k
    // with its length, the value, and an empty name that ends the object.
    std::string v("\x01", 1);
    for (int i = 0; i < levels; ++i) v = std::string("\x0A\x0B\x01\x03k", 5) + v + '\x01';
    // One switch marker for the whole value: everything nested inside it is AMF3 already.
    return "\x11" + v;
  };
  // The four length bytes carry 29 bits, 0x1FFFFFF3. The low four bits, 0011, say inline object
  // and inline traits, neither externalizable nor dynamic; the rest is the number of names, 2^25 -
  // 1.
  const std::string amf3Sealed("\x11\x0A\xFF\xFF\xFF\xF3\x01", 7);
  // Here the 29 bits are all set. The lowest marks an inline array and leaves 2^28 - 1 as the item
  // count; the first 01 is the empty name that ends the keyed part, and the other three are nulls.
  const std::string amf3Dense("\x11\x09\xFF\xFF\xFF\xFF\x01\x01\x01\x01", 10);
  struct Case {
    const char* name;
    std::string bytes;
    AmfLimits limits;
    const char* refusal;  // part of the error, or nullptr when it decodes
  };
  // In the case of two arrays, 127 + 1 and 128 + 1 values make 257: each array would pass alone,
  // so the count must run on across the message. A strict array needs as many items as it
  // announces, while an ECMA array's count is only a hint and its end marker decides, which is why
  // a count of 2^32 - 1 with one property still decodes.
  const Case cases[] = {
      {"strict arrays 8 deep", encoded(nested(T::StrictArray, 8)), kCommand, nullptr},
      {"strict arrays 9 deep", encoded(nested(T::StrictArray, 9)), kCommand, "nested more than 8 deep"},
      {"objects 8 deep", encoded(nested(T::Object, 8)), kCommand, nullptr},
      {"objects 9 deep", encoded(nested(T::Object, 9)), kCommand, "nested more than 8 deep"},
      {"ECMA arrays 9 deep", encoded(nested(T::EcmaArray, 9)), kCommand, "nested more than 8 deep"},
      {"AMF3 objects 8 deep", amf3Objects(8), kCommand, nullptr},
      {"AMF3 objects 9 deep", amf3Objects(9), kCommand, "nested more than 8 deep"},
      {"255 nulls and their array: 256 values", nulls(255), kCommand, nullptr},
      {"256 nulls and their array", nulls(256), kCommand, "more than 256 AMF values"},
      {"values of the whole message count", nulls(127) + nulls(128), kCommand, "more than 256 AMF values"},
      {"strict array of 65,000 nulls", nulls(65000), kCommand, "more than 256 AMF values"},
      {"strict array of 65,000 nulls, wide limits", nulls(65000), kWide, nullptr},
      {"ECMA array of 300 properties", encoded(ecma), kCommand, "more than 256 AMF values"},
      {"strict array announcing 2^32 - 1 items", std::string("\x0A\xFF\xFF\xFF\xFF\x05\x05", 7), kWide,
       "truncated"},
      {"long string announcing 4 GiB", std::string("\x0C\xFF\xFF\xFF\xFF""abc", 8), kWide, "truncated"},
      {"ECMA array announcing 2^32 - 1 properties, holding one",
       std::string("\x08\xFF\xFF\xFF\xFF\x00\x01""a\x05\x00\x00\x09", 12), kCommand, nullptr},
      {"AMF3 object announcing 2^25 - 1 names", amf3Sealed, kCommand, "more than 256 AMF values"},
      {"AMF3 array announcing 2^28 - 1 items", amf3Dense, kWide, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes, c.limits);
    if (!c.refusal) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
    }
  }
}

// An onMetaData body: the name, then an ECMA array of the given properties,
// each value given as its AMF bytes.
std::string onMetaData(const std::vector<std::pair<std::string, std::string>>& props) {
  // The count of the ECMA array is left at zero however many properties follow, since the reader
  // goes by the end marker.
  std::string b = encoded(AmfValue::str("onMetaData")) + std::string("\x08\x00\x00\x00\x00", 5);
  for (const auto& [key, value] : props) {
    // A property name has its length in two bytes, high byte first, and no type marker. The value
    // comes after it already encoded, so a case can put in any type or a broken one.
    b += static_cast<char>(key.size() >> 8);
    b += static_cast<char>(key.size() & 0xFF);
    b += key + value;
  }
  return b + std::string("\x00\x00\x09", 3);
}

// The search may stop as soon as all the wanted names are found, so what follows them costs
// nothing and may even be broken. What comes before them has to be passed over value by value and
// counts against the limits.
TEST(Amf, FindsPropertiesWithoutDecodingTheRest) {
  constexpr AmfLimits kLimits{.values = 1000, .depth = 4};
  const std::vector<std::string> keys = {"framerate", "width", "height"};
  const std::string num30 = encoded(AmfValue::num(30)), num1280 = encoded(AmfValue::num(1280)),
                    num720 = encoded(AmfValue::num(720));
  // The last wanted name is also the last property. A case can thus replace the three end bytes
  // with an unknown marker and leave the damage entirely behind the point where the search is
  // done.
  const std::string frame = onMetaData({{"width", num1280}, {"height", num720}, {"framerate", num30}});
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::string, double>> found;  // in the order of the message
    const char* refusal;
  };
  const Case cases[] = {
      {"the three among others",
       onMetaData({{"duration", encoded(AmfValue::num(0))}, {"width", num1280},
                   {"encoder", encoded(AmfValue::str("x"))}, {"height", num720}, {"framerate", num30}}),
       {{"width", 1280}, {"height", 720}, {"framerate", 30}}, nullptr},
      {"a large array after them is never read",
       onMetaData({{"width", num1280}, {"height", num720}, {"framerate", num30}, {"index", nulls(100000)}}),
       {{"width", 1280}, {"height", 720}, {"framerate", 30}}, nullptr},
      {"nor what is cut or broken after them", frame.substr(0, frame.size() - 3) + "\x42",
       {{"width", 1280}, {"height", 720}, {"framerate", 30}}, nullptr},
      {"a large array before them", onMetaData({{"index", nulls(100000)}, {"width", num1280}}), {},
       "more than 1000 AMF values"},
      {"nesting too deep before them", onMetaData({{"deep", encoded(nested(AmfValue::Type::Object, 4))}}), {},
       "nested more than 4 deep"},
      {"one missing: the whole object is read", onMetaData({{"height", num720}, {"width", num1280}}),
       {{"height", 720}, {"width", 1280}}, nullptr},
      {"the first of a repeated name",
       onMetaData({{"width", num1280}, {"width", encoded(AmfValue::num(1))}, {"height", num720}}),
       {{"width", 1280}, {"height", 720}}, nullptr},
      {"an object in place of the ECMA array",
       encoded(AmfValue::str("onMetaData")) + encoded(AmfValue::object({{"framerate", AmfValue::num(30)}})),
       {{"framerate", 30}}, nullptr},
      {"a strict array in place of the ECMA array", encoded(AmfValue::str("onMetaData")) + nulls(3), {},
       "not an object"},
      {"the name alone", encoded(AmfValue::str("onMetaData")), {}, "no AMF value 1"},
      {"a broken name", std::string("\x02\xFF\xFFonMeta", 9) + frame, {}, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1 is the position of the value to search, counted from zero: value 0 is the name
    // onMetaData, which is skipped but must itself be readable.
    auto r = amf0FindProperties(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 1, keys, kLimits);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::pair<std::string, double>> found;
    // Only the number of each property is compared, in message order. The keys list framerate
    // first, so a result sorted by the keys would fail here.
    for (const auto& [key, value] : r.value().props) found.emplace_back(key, value.number);
    EXPECT_EQ(found, c.found);
  }
  // A named property that holds an object comes whole; nothing else is kept.
  std::string body = onMetaData({{"skipped", encoded(nested(AmfValue::Type::Object, 2))},
                                 {"width", encoded(nested(AmfValue::Type::StrictArray, 2))}});
  // Only width is both wanted and present, so one property comes back, with its nested arrays
  // intact. framerate and height are missing, so the search reads to the end of the object, past
  // the unwanted one.
  auto r = amf0FindProperties(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 1, keys, kLimits);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().props.size(), 1u);
  EXPECT_EQ(r.value().props[0].second, nested(AmfValue::Type::StrictArray, 2));
}

// Collects what a reader delivers from the given bytes, fed in pieces of `step`.
std::vector<Message> readAll(const std::string& bytes, size_t step, Err* err = nullptr) {
  // Plays the part of a connection's read buffer. The reader reports in `used` how many bytes it
  // has taken; the rest stay in `pending` and are offered again in front of the next piece. The
  // step must not be zero, and one larger than the input feeds it all at once.
  ChunkReader reader;
  std::vector<Message> out;
  std::string pending;
  for (size_t at = 0; at < bytes.size(); at += step) {
    pending += bytes.substr(at, step);
    size_t used = 0;
    Err e = reader.feed(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), used,
                        [&](Message&& m) -> Err {
                          out.push_back(std::move(m));
                          return {};
                        });
    // Stops at the first error and keeps the messages delivered before it. A caller that passes no
    // `err` sees a failure only as missing messages.
    if (e) {
      if (err) *err = e;
      return out;
    }
    pending.erase(0, used);
  }
  return out;
}

std::string chunked(uint32_t csid, uint8_t type, uint32_t ts, const std::string& body, uint32_t size) {
  std::string out;
  // The argument 1 is the message stream id; `csid` names the chunk stream, which is a separate
  // number. `size` has to be the chunk size in force at that place in the stream, or the reader
  // will look for the next header in the wrong spot.
  writeChunks(out, csid, type, ts, 1, reinterpret_cast<const uint8_t*>(body.data()), body.size(), size);
  return out;
}

TEST(Chunk, ReassemblesWrittenMessagesWhateverTheReadSizes) {
  std::string big(10000, 'v');
  // Adjacent 128-byte chunks get different contents, as the pattern repeats only after 256 bytes.
  // Swapped chunks of that size would therefore show in the payload.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Announces chunks of 4096 bytes (0x1000). It takes effect for what follows it, so this message
  // is still written with 128 and the two after it with 4096.
  std::string setSize = chunked(2, kSetChunkSize, 0, std::string("\x00\x00\x10\x00", 4), 128);
  std::string stream = chunked(3, kCommandAmf0, 0, "hello", 128) +
                       chunked(6, kVideo, 0x1000000 + 5, big, 128) +  // extended timestamp
                       setSize + chunked(4, kAudio, 40, big, 4096) +
                       chunked(400, kVideo, 7, "x", 4096);                // three-byte basic header
  // A step of 1 splits each header and length field across reads, and the largest gives the whole
  // stream in one.
  for (size_t step : {1, 7, 128, 5000, 1 << 20}) {
    Err err;
    auto msgs = readAll(stream, step, &err);
    ASSERT_FALSE(err) << err->message();
    // Five messages are written but four arrive: the reader acts on the chunk size itself and does
    // not hand it on.
    ASSERT_EQ(msgs.size(), 4u) << "step " << step;
    EXPECT_EQ(msgs[0].payload, "hello");
    EXPECT_EQ(msgs[1].payload, big);
    EXPECT_EQ(msgs[1].timestamp, 0x1000005u);
    EXPECT_EQ(msgs[2].payload, big);
    EXPECT_EQ(msgs[2].timestamp, 40u);
    // Chunk stream 400 lies above 319, the last that a two-byte basic header can express, so the
    // id is put together from two further bytes.
    EXPECT_EQ(msgs[3].csid, 400u);
  }
}

TEST(Chunk, HeaderTypesOneToThreeAndInterleavedStreams) {
  // Makes a basic header byte: the top two bits are the header type and the low six the chunk
  // stream. 0xC4 is type 3, 0x44 type 1 and 0x84 type 2, all on stream 4.
  auto u8 = [](int v) { return std::string(1, static_cast<char>(v)); };
  std::string s;
  // Chunk size 3; csid 4, type 0: ts 100, length 6, audio, stream 1.
  s += chunked(2, kSetChunkSize, 0, std::string("\x00\x00\x00\x03", 4), 128);
  // A full header of 11 bytes: time 00 00 64 (100), length 6, type 8, then the message stream id,
  // which unlike the others has its low byte first. Only three of the six bytes fit the first
  // chunk.
  s += u8(0x04) + std::string("\x00\x00\x64\x00\x00\x06\x08\x01\x00\x00\x00", 11) + "AAA";
  // csid 5 interleaved: type 0, video, length 2, ts 10.
  s += u8(0x05) + std::string("\x00\x00\x0A\x00\x00\x02\x09\x01\x00\x00\x00", 11) + "VV";
  s += u8(0xC4) + "BBB";  // type 3 continues csid 4
  // csid 4 type 1: delta 20, length 2, audio.
  s += u8(0x44) + std::string("\x00\x00\x14\x00\x00\x02\x08", 7) + "CC";
  // type 2: delta 5, same length and type.
  s += u8(0x84) + std::string("\x00\x00\x05", 3) + "DD";
  // type 3 starting a new message: adds the last delta again.
  s += u8(0xC4) + "EE";
  auto msgs = readAll(s, 1);
  // The video message comes first although it began second: its two bytes fit one chunk, while
  // stream 4 still waits for BBB. State is therefore kept per chunk stream, and messages are
  // delivered in the order they are completed.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].payload, "VV");
  EXPECT_EQ(msgs[0].timestamp, 10u);
  EXPECT_EQ(msgs[1].payload, "AAABBB");
  EXPECT_EQ(msgs[1].timestamp, 100u);
  // The short headers give differences: 100 + 20 = 120, then 120 + 5 = 125, and the type 3 header
  // repeats the last difference, 125 + 5 = 130. A type 3 chunk in the middle of a message, such as
  // BBB, adds nothing, so the first message stays at 100.
  EXPECT_EQ(msgs[2].timestamp, 120u);
  EXPECT_EQ(msgs[3].timestamp, 125u);
  EXPECT_EQ(msgs[4].payload, "EE");
  EXPECT_EQ(msgs[4].timestamp, 130u);
}

TEST(Chunk, ExtendedTimestampWithOrWithoutRepeatInContinuations) {
  // Bodies whose last chunk is long, or shorter than the four bytes of the
  // field, sent alone or followed by another message, whole or byte by byte.
  for (size_t size : {300u, 130u, 129u}) {
    std::string body(size, 'p');
    // The written form, in which each continuation repeats the four bytes of the extended time
    // after its basic header.
    std::string repeated = chunked(6, kVideo, 0x2000000, body, 128);
    // The same message from a sender that leaves the extended timestamp out
    // of its type 3 chunks.
    std::string bare = repeated.substr(0, 1 + 11 + 4 + 128);
    // Rebuilds the continuations with the type 3 header for stream 6 alone. The first chunk kept
    // above is 1 + 11 + 4 bytes of header and 128 of body.
    for (size_t at = 128; at < size; at += 128) bare += '\xC6' + body.substr(at, 128);
    for (const auto& [form, stream] : {std::pair{"repeated", repeated}, std::pair{"bare", bare}}) {
      for (bool alone : {true, false}) {
        for (size_t step : {size_t(1), size_t(1) << 20}) {
          SCOPED_TRACE(std::string(form) + " " + std::to_string(size) + (alone ? " alone" : " followed") +
                       " step " + std::to_string(step));
          auto msgs = readAll(alone ? stream : stream + chunked(4, kAudio, 1, "next", 128), step);
          // A bare body of 130 bytes leaves two in its last chunk. A reader that waited for four
          // bytes before deciding would never deliver it when it is alone, and when another
          // message follows it must not take that message's first bytes for part of the time.
          ASSERT_EQ(msgs.size(), alone ? 1u : 2u);
          EXPECT_EQ(msgs[0].payload, body);
          EXPECT_EQ(msgs[0].timestamp, 0x2000000u);
          if (!alone) {
            EXPECT_EQ(msgs[1].payload, "next");
          }
        }
      }
    }
  }
}

// A message re-stamped: the same message as writeChunks would make with the
// new time, from and to extended timestamps, in one chunk or several, on
// chunk streams with basic headers of one, two and three bytes.
TEST(Chunk, WithTimestampIsTheSameMessageAtAnotherTime) {
  struct Case {
    uint32_t from, to;
    size_t size;
    uint32_t csid = kCsidVideo;
  } cases[] = {{40, 0x2000000, 9000},       {0x2000000, 40, 9000},         {1000, 20, 5},
               {7, 7, 4096},                {100, 0xFFFFFE, 12289},        {0xFFFFFF, 0x3000000, 12289},
               {0x3000000, 0xFFFFFF, 8192}, {5, 0, 0},                     {300, 77, 9000, 100},
               {300, 0x4000000, 9000, 400}, {0x4000000, 0x5000000, 4097, 63}};
  // 0xFFFFFE is the last time that fits the three-byte field; 0xFFFFFF already needs the extended
  // one, so the cases cross that edge in both directions. Chunk stream 63 is the last with a
  // one-byte basic header, 100 takes two bytes and 400 three.
  for (const auto& c : cases) {
    std::string body(c.size, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
    std::string from = chunked(c.csid, kVideo, c.from, body, kOutChunkSize);
    EXPECT_EQ(chunkedTimestamp(from), c.from);
    // The expected bytes are written from scratch with the new time. Crossing the edge adds or
    // removes four bytes in each chunk, so changing the first header alone would not be enough.
    EXPECT_EQ(withTimestamp(from, c.to, kOutChunkSize), chunked(c.csid, kVideo, c.to, body, kOutChunkSize))
        << c.from << " to " << c.to << ", " << c.size << " bytes on chunk stream " << c.csid;
  }
}

TEST(Chunk, UnfinishedBytesStayWithinTheLimitGiven) {
  // Half of a 100 KiB message: within a 64 KiB limit it fails, within 128 KiB
  // it waits; the limit may be raised between feeds.
  std::string half = chunked(6, kVideo, 0, std::string(100 << 10, 'v'), 4096);
  // The chunk size goes in front because the body was cut into 4096-byte chunks; a reader left at
  // the initial 128 would take body bytes for headers.
  half = chunked(2, kSetChunkSize, 0, std::string("\x00\x00\x10\x00", 4), 128) + half.substr(0, half.size() / 2);
  for (size_t limit : {size_t(64) << 10, size_t(128) << 10}) {
    ChunkReader reader;
    reader.setPendingLimit(limit);
    size_t used = 0;
    Err e = reader.feed(reinterpret_cast<const uint8_t*>(half.data()), half.size(), used,
                        [](Message&&) -> Err { return {}; });
    EXPECT_EQ(bool(e), limit < half.size()) << limit;
    if (!e) {
      EXPECT_GT(reader.pending(), size_t(48) << 10);
    }
  }
}

TEST(Chunk, AbortDropsAPartialMessage) {
  // The first chunk of a 300-byte message, then Abort for its chunk stream.
  std::string partial = chunked(6, kVideo, 0, std::string(300, 'a'), 128).substr(0, 12 + 128);
  // The four bytes of an Abort name the chunk stream to drop, here 6. The new message then starts
  // on that same stream.
  std::string stream = partial + chunked(2, kAbort, 0, std::string("\x00\x00\x00\x06", 4), 128) +
                       chunked(6, kVideo, 9, "new", 128);
  auto msgs = readAll(stream, 3);
  // The partial message still lacked 172 of its 300 bytes. One result shows that it was discarded,
  // that the Abort itself is not delivered, and that the stream can be used again at once.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload, "new");
}

// Types 1 and 3 take what they leave out from the header before them on the same chunk stream, so
// they mean nothing as the first on it. A chunk size of 0 would let no message advance.
TEST(Chunk, RejectsBadStreams) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"continuation without a start", std::string("\xC3xyz", 4)},
      {"type 1 without a start", std::string("\x43\x00\x00\x00\x00\x00\x01\x14", 8) + "x"},
      {"chunk size 0", chunked(2, kSetChunkSize, 0, std::string(4, '\0'), 128)},
  };
  for (const auto& c : cases) {
    Err err;
    readAll(c.bytes, 1, &err);
    EXPECT_TRUE(err) << c.name;
  }
  // Many chunk streams each holding an unfinished message.
  std::string many;
  // Opens one chunk stream more than the reader allows, starting at 3, the first that messages may
  // use.
  for (uint32_t csid = 3; csid < 3 + ChunkReader::kMaxChunkStreams + 1; ++csid) {
    // Keeps the header and the first 128 of 200 bytes, so the message stays open and its stream
    // occupied. From stream 64 on the basic header takes one byte more.
    many += chunked(csid, kVideo, 0, std::string(200, 'x'), 128).substr(0, 12 + 128 + (csid >= 64 ? 1 : 0));
  }
  Err err;
  readAll(many, 4096, &err);
  EXPECT_TRUE(err);
}

// The generator is seeded once and runs on over the calls, so each handshake gets other bytes.
// They also differ from run to run, so a failure cannot be repeated from a fixed seed.
void fillRandom(uint8_t* p, size_t n) {
  static std::mt19937 rng(std::random_device{}());
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// Checks S1 and S2 the way a digest-verifying player does.
TEST(Handshake, DigestAnswerVerifiesAndPlainEchoes) {
  using relaytest::referenceHmacSha256;
  // A player may place its digest by either of two layouts, and the answer has to recognise both.
  for (int scheme : {0, 1}) {
    uint8_t c0c1[1 + kHandshakeSize];
    fillRandom(c0c1, sizeof c0c1);
    c0c1[0] = 3;
    uint8_t* c1 = c0c1 + 1;
    // A version that is not zero marks a client that uses digests. It is set before the digest is
    // computed, which covers these four bytes as well.
    c1[4] = 0x80, c1[5] = 0, c1[6] = 7, c1[7] = 2;
    // The place of the digest is itself derived from bytes of C1, so it can be asked for only
    // after the random fill.
    size_t at = digestOffset(c1, scheme);
    uint8_t joined[kHandshakeSize];
    // The digest cannot cover itself: the 32 bytes at its place are left out and the two parts on
    // either side joined before the HMAC. The result is then written into that gap.
    std::memcpy(joined, c1, at);
    std::memcpy(joined + at, c1 + at + 32, kHandshakeSize - at - 32);
    referenceHmacSha256(kFlashPlayerKey, 30, joined, kHandshakeSize - 32, c1 + at);
    ASSERT_TRUE(digestValid(c1, scheme, kFlashPlayerKey, 30));

    auto r = answerHandshake(c0c1, sizeof c0c1);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.value().digest);
    // The answer is S0, S1 and S2 in a row; the 1 skips S0, the version byte.
    const auto* s1 = reinterpret_cast<const uint8_t*>(r.value().bytes.data()) + 1;
    const uint8_t* s2 = s1 + kHandshakeSize;
    EXPECT_GE(s1[4], 3);  // a player verifies S1 when this byte is 3 or more
    // The server may use either layout for its own digest, so one valid place is enough. Digests
    // use the first 36 bytes of the server key, while the signature below uses all 68.
    EXPECT_TRUE(digestValid(s1, 0, kMediaServerKey, 36) || digestValid(s1, 1, kMediaServerKey, 36));
    uint8_t key[32], sig[32];
    // S2 is signed in two steps: the server key over the client's digest gives a temporary key,
    // and that key over S2 without its last 32 bytes gives the signature stored there. It ties the
    // answer to this C1, so a signature made for another client's digest would fail.
    referenceHmacSha256(kMediaServerKey, 68, c1 + at, 32, key);
    referenceHmacSha256(key, 32, s2, kHandshakeSize - 32, sig);
    EXPECT_EQ(std::memcmp(sig, s2 + kHandshakeSize - 32, 32), 0) << "scheme " << scheme;
  }
  uint8_t plain[1 + kHandshakeSize] = {3};
  // Starts behind C0, the time and the version, 1 + 4 + 4 bytes, and so leaves the version at
  // zero. That is what selects the plain handshake.
  fillRandom(plain + 9, kHandshakeSize - 8);
  auto r = answerHandshake(plain, sizeof plain);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value().digest);
  // Offset 5 is behind S0 and the four time bytes of S1: a plain answer has zeros there as well.
  // S2 then has to repeat C1 byte for byte.
  EXPECT_EQ(std::memcmp(r.value().bytes.data() + 5, "\0\0\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(r.value().bytes.data() + 1 + kHandshakeSize, plain + 1, kHandshakeSize), 0);
  plain[0] = 6;  // encrypted RTMP is not offered
  EXPECT_FALSE(answerHandshake(plain, sizeof plain));
}

TEST(Media, ClassifiesLegacyAndEnhancedHeaders) {
  struct Case {
    std::string bytes;
    bool video;
    MediaRole role;
  } cases[] = {
      {std::string("\x17\x00\x00\x00\x00\x01", 6), true, MediaRole::Config},   // AVC sequence header
      {std::string("\x17\x01\x00\x00\x00", 5), true, MediaRole::KeyFrame},     // AVC key frame, no NAL units
      {std::string("\x27\x01\x00\x00\x00", 5), true, MediaRole::Frame},
      {std::string("\x17", 1), true, MediaRole::KeyFrame},                     // truncated AVC packet
      {std::string("\x1C\x00", 2), true, MediaRole::Config},                   // HEVC, legacy id 12
      {std::string("\x90hvc1", 5), true, MediaRole::Config},                   // Enhanced SequenceStart
      {std::string("\x91hvc1\x00\x00\x00", 8), true, MediaRole::KeyFrame},     // CodedFrames
      {std::string("\x93hvc1", 5), true, MediaRole::KeyFrame},                 // CodedFramesX
      {std::string("\xA3hvc1", 5), true, MediaRole::Frame},                    // inter frame
      {std::string("\x96\x00hvc1", 6), true, MediaRole::Config},               // multitrack start
      {std::string("\xAF\x00\x12\x10", 4), false, MediaRole::Config},          // AAC config
      {std::string("\xAF\x01\x21", 3), false, MediaRole::Frame},
      {std::string("\x2F\x00", 2), false, MediaRole::Frame},                   // MP3, no config
      {std::string("\xF0\x00", 2), false, MediaRole::Frame},                   // unknown codec id 15
      {std::string("\x90mp4a", 5), false, MediaRole::Config},                  // Enhanced audio start
  };
  for (const auto& c : cases) {
    // For legacy video the high half of the first byte is the frame type (1 key, 2 inter) and the
    // low half the codec (7 for AVC), with 0 next for a sequence header. The top bit marks an
    // enhanced header, whose low half is the packet type. In audio the high half is the codec:
    // 0xAF is AAC, and 9, as in 0x90, is the enhanced form, so the same byte is read differently
    // in the two functions.
    auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(c.video ? classifyVideo(p, c.bytes.size()) : classifyAudio(p, c.bytes.size()), c.role)
        << "case " << (&c - cases);
  }
  EXPECT_EQ(videoCodecName(reinterpret_cast<const uint8_t*>("\x90hvc1"), 5), "HEVC");
  const struct {
    std::string body, name;
  } data[] = {
      {std::string("\x02\x00\x0D@setDataFrame\x02\x00\x0AonMetaData", 29), "@setDataFrame"},
      {std::string("\x02\x00\x0AonMetaData\x08\x00\x00\x00\x00", 18), "onMetaData"},
      {std::string("\x02\x00\x0AonTextData", 13), "onTextData"},
      {std::string("\x02\x00\x0AonMeta", 9), ""},           // its string cut short
      {std::string("\x00\x40\x00\x00\x00\x00\x00\x00\x00", 9), ""},  // a number first
      {std::string("\x02\x00", 2), ""},
  };
  // Only the first string counts, so a wrapped onMetaData gives @setDataFrame. A body that begins
  // with something else, or whose string is cut short, gives an empty name and not an error.
  for (const auto& c : data) {
    EXPECT_EQ(dataName(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()), c.name) << c.name;
  }
}

}  // namespace

namespace {

TEST(UnwrappedTime, GoesOnPastEachWrapAndStepsBackTheShortWay) {
  constexpr int64_t kWrap = int64_t(1) << 32;
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    int64_t last;
  } cases[] = {
      {"the first time as it is", {0xFFFFFF00u}, 0xFFFFFF00},
      {"forward over the wrap", {0xFFFFFF00u, 0x00000100u}, kWrap + 0x100},
      {"back over it again", {0xFFFFFF00u, 0x00000100u, 0xFFFFFFF0u}, kWrap - 0x10},
      {"back before the start", {0x10, 0xFFFFFFF0u}, -0x10},
      // Half the range and more from the first time, in steps: a difference
      // from the first time would have turned negative past 2^31.
      {"steps over 2^31", {0, 0x40000000u, 0x80000000u, 0xC0000000u, 0, 0x40000000u}, kWrap + 0x40000000},
      {"three wraps", {0, 0x7FFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFDu, 0xFFFFFFFCu, 0x7FFFFFFBu, 0xFFFFFFFAu},
       3 * kWrap - 6},
  };
  // Each time is placed by its signed 32-bit distance from the one before. From 0xFFFFFF00 to
  // 0x100 that is +0x200, which gives 2^32 + 0x100; going on to 0xFFFFFFF0 is -0x110, which gives
  // 2^32 - 0x10. In the last case six steps of 2^31 - 1 add up to 3 * 2^32 - 6.
  for (const auto& c : cases) {
    UnwrappedTime clock;
    int64_t at = 0;
    for (uint32_t t : c.times) {
      at = clock.next(t);
      // The clock may add or take away whole wraps only, so the low 32 bits have to stay those of
      // the input, for negative results too.
      EXPECT_EQ(static_cast<uint32_t>(at), t) << c.name << ": the same time modulo 2^32";
    }
    EXPECT_EQ(at, c.last) << c.name;
  }
}

TEST(Log, ClientBytesAreEscapedAndTheFileIsRotatedAtItsCap) {
  orvelo::testing::TempDir dir("relaylog");
  auto path = dir / "mediamtx.log";
  int fd = relaytest::openLogFile(path);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the Log before the descriptor that it writes through is closed. The cap
    // of 4096 bytes is small enough for the lines below to pass it several times.
    Log log(LogLevel::Info, fd, 4096);
    static const char kHostile[] = "path 'a\x1b[2J\0b\r\n\xc3\xa9\x7f' refused";
    // The text has a zero byte in its middle, so its length comes from the array, less the
    // terminator. Built from the pointer alone, the string would stop there and most of the
    // escapes would go untested.
    log.info(std::string(kHostile, sizeof kHostile - 1));
    // Read while the Log is still open: a line has to be in the file by the time info returns.
    std::string first = orvelo::testing::readFile(path);
    EXPECT_NE(first.find("INF path 'a\\x1b[2J\\x00b\\x0d\\x0a\\xc3\\xa9\\x7f' refused\n"), std::string::npos) << first;
    for (int i = 0; i < 500; ++i) log.info("line " + std::to_string(i) + std::string(60, '.'));
  }
  ::close(fd);
  std::string current = orvelo::testing::readFile(path), older = orvelo::testing::readFile(dir / "mediamtx.log.1");
  // Some 30 KB went through, so the file was rotated repeatedly, and both the current file and its
  // predecessor must keep to the cap. The older one also has to be well filled, which shows that
  // rotation waits until the next line would hardly fit.
  EXPECT_LE(current.size(), 4096u);
  EXPECT_GT(older.size(), 3000u);
  EXPECT_LE(older.size(), 4096u);
  EXPECT_NE(current.find("line 499."), std::string::npos);
  EXPECT_EQ(older.find("line 499."), std::string::npos);
#ifndef _WIN32
  // (On Windows the new file takes the access list its folder hands down.)
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(LineBudget, LimitsLinesPerKeyAndWindowThenReportsWhatWasLeftOut) {
  using namespace std::chrono_literals;
  // The times are passed in, so the test moves through the 10 s window without sleeping.
  LineBudget budget(3, 10s);
  auto t0 = LineBudget::Clock::now();
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += budget.allow("10.0.0.1", t0 + i * 1ms);
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(budget.allow("10.0.0.2", t0));  // another key has its own budget
  std::vector<std::pair<std::string, size_t>> reported;
  auto report = [&](const std::string& k, size_t n) { reported.emplace_back(k, n); };
  // Halfway through the window nothing may be reported yet, as more lines could still be left out.
  // At exactly 10 s after the first line the window is over; the later attempts, up to 9 ms, did
  // not prolong it.
  budget.expire(t0 + 5s, report);
  EXPECT_TRUE(reported.empty());
  budget.expire(t0 + 10s, report);
  ASSERT_EQ(reported.size(), 1u);
  // Ten attempts less the three allowed make seven. The other address had nothing left out, so it
  // is not reported, but its entry is forgotten as well, and a new line afterwards starts a fresh
  // budget.
  EXPECT_EQ(reported[0], std::make_pair(std::string("10.0.0.1"), size_t(7)));
  EXPECT_EQ(budget.keys(), 0u);
  EXPECT_TRUE(budget.allow("10.0.0.1", t0 + 11s));
}

// A message as the relay makes it: chunked into a shared string.
Bytes chunked(uint8_t type, const std::string& payload) {
  auto b = std::make_shared<std::string>();
  writeChunks(*b, kCsidVideo, type, 0, 1, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
              kOutChunkSize);
  return b;
}

// What an OutQueue holds, as its buffers show it.
std::string queued(const OutQueue& q) {
  // Shows at most kMaxOutBuffers messages, so a longer queue would come out cut; the queues
  // compared through it have to stay short. It only looks, and takes nothing out of the queue.
  OutBuffer bufs[kMaxOutBuffers];
  std::string out;
  int n = q.buffers(bufs, kMaxOutBuffers);
  for (int i = 0; i < n; ++i) out.append(bufs[i].data, bufs[i].len);
  return out;
}

TEST(OutQueue, CountsEachMessageAtItsCostAndSendsInOrder) {
  OutQueue q;
  Bytes reply = chunked(kCommandAmf0, "reply"), small = chunked(kVideo, "s"), big = chunked(kVideo, std::string(9000, 'b'));
  q.push(reply, OutKind::Reply);
  q.push(small, OutKind::Media);
  q.push(big, OutKind::VideoConfig);
  // Replies are counted apart from the rest. A codec record counts as media, so two of the three
  // messages are media here.
  EXPECT_EQ(q.replyCost(), messageCost(*reply));
  EXPECT_EQ(q.mediaCost(), messageCost(*small) + messageCost(*big));
  EXPECT_EQ(q.mediaCount(), 2u);
  EXPECT_EQ(q.unsentBytes(), reply->size() + small->size() + big->size());
  EXPECT_EQ(queued(q), *reply + *small + *big);

  // A message's cost is released once its last byte is gone. Three bytes into the small one, it
  // still counts in full as media, while the unsent bytes begin at its fourth.
  q.sent(reply->size() + 3);  // the reply and part of the next
  EXPECT_EQ(q.replyCost(), 0u);
  EXPECT_EQ(q.mediaCount(), 2u);
  EXPECT_EQ(queued(q), small->substr(3) + *big);
  q.sent(small->size() - 3 + big->size());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.mediaCost() + q.mediaCount() + q.unsentBytes(), 0u);

  q.push(reply, OutKind::Reply);
  q.push(big, OutKind::Media);
  // clear returns the cost of both kinds together, so the caller can take the same amount off a
  // total of its own.
  EXPECT_EQ(q.clear(), messageCost(*reply) + messageCost(*big));
  EXPECT_EQ(q.mediaCost() + q.replyCost() + q.mediaCount() + q.unsentBytes(), 0u);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// The cost covers what the allocator hands out for the shared strings and the
// queue's entries, for messages of a byte (the bookkeeping is nearly all of
// it) and of a few kilobytes. (glibc's count; AddressSanitizer has its own
// allocator.)
TEST(OutQueue, CostCoversTheMemoryHeld) {
  for (size_t size : {1, 40, 3000}) {
    SCOPED_TRACE(size);
    // Taken before the queue exists, so the queue's own storage counts as held too. With 20000
    // messages, unrelated allocations hardly matter.
    size_t before = mallinfo2().uordblks;
    OutQueue q;
    for (int i = 0; i < 20000; ++i) q.push(chunked(kVideo, std::string(size, 'x')), OutKind::Media);
    size_t held = mallinfo2().uordblks - before;
    // The estimate may not fall below the real use, or a limit based on it would let more memory
    // through; nor may it exceed twice that use, which would drop readers' data far too early.
    EXPECT_LE(held, q.mediaCost());
    EXPECT_GE(held, q.mediaCost() / 2) << "the cost is near what is held";
  }
}
#endif

// A reader too far behind keeps its replies, the message that has begun to
// go out, and the latest metadata and codec record of each track.
TEST(OutQueue, TrimKeepsRepliesTheStartedMessageAndTheLatestRecords) {
  struct Held {
    std::string name;
    OutKind kind;
    bool kept;
  };
  const Held held[] = {
      {"started frame", OutKind::Media, true},   {"reply 1", OutKind::Reply, true},
      {"video 1", OutKind::VideoConfig, false},  {"frame 1", OutKind::Media, false},
      {"meta 1", OutKind::Metadata, false},      {"audio 1", OutKind::AudioConfig, true},
      {"frame 2", OutKind::Media, false},        {"video 2", OutKind::VideoConfig, true},
      {"reply 2", OutKind::Reply, true},         {"frame 3", OutKind::Media, false},
      {"meta 2", OutKind::Metadata, true},
  };
  OutQueue q;
  std::string left;
  size_t dropped = 0, keptMedia = 0, keptCost = 0;
  for (const auto& h : held) {
    Bytes b = chunked(kVideo, h.name);
    q.push(b, h.kind);
    // Collects the expected result in the order of pushing, since trimming may not reorder what
    // stays. The codec record and the metadata survive only in their latest version, so video 1
    // and meta 1 go although nothing newer than video 2 and meta 2 holds their content.
    if (h.kept) {
      left += *b;
      keptMedia += h.kind != OutKind::Reply;
      keptCost += h.kind != OutKind::Reply ? messageCost(*b) : 0;
    } else {
      dropped += messageCost(*b);
    }
  }
  // Four bytes of the first frame are out. Dropping its rest would leave the receiver inside a
  // chunk, and it would read the next message as the missing body.
  q.sent(4);
  left.erase(0, 4);
  ASSERT_NE(q.firstUnsentMedia(), nullptr);
  // The search passes over the started frame, the reply and the codec record video 1, and ends at
  // the first ordinary frame that has not begun to go out.
  EXPECT_EQ(*q.firstUnsentMedia(), *chunked(kVideo, "frame 1")) << "the started frame is on its way";
  EXPECT_EQ(q.trim(), dropped);
  EXPECT_EQ(queued(q), left);
  EXPECT_EQ(q.unsentBytes(), left.size());
  EXPECT_EQ(q.mediaCount(), keptMedia);
  // The started frame still counts at its full cost, although four of its bytes are gone.
  EXPECT_EQ(q.mediaCost(), keptCost);
  EXPECT_EQ(q.trim(), 0u) << "nothing more to drop";
}

Packet packet(uint8_t type, MediaRole role, const std::string& payload, bool metadata = false) {
  return Packet{chunked(type, payload), type, role, metadata};
}

TEST(GopCache, HoldsTheLatestRecordsAndTheGroupFromItsKeyFrame) {
  GopCache cache(100, 1u << 20);
  // The positions in this list are the numbers that the expected result below refers to.
  std::vector<Packet> sent = {
      packet(kVideo, MediaRole::Frame, "before any key frame"),
      packet(kVideo, MediaRole::Config, "video 1"),
      packet(kAudio, MediaRole::Config, "audio"),
      packet(kVideo, MediaRole::KeyFrame, "key 1"),
      packet(kVideo, MediaRole::Frame, "frame 1"),
      packet(kDataAmf0, MediaRole::Frame, "meta", true),
      packet(kVideo, MediaRole::Config, "video 2"),
      packet(kVideo, MediaRole::KeyFrame, "key 2"),
      packet(kDataAmf0, MediaRole::Frame, "cue point: not kept"),
      packet(kAudio, MediaRole::Frame, "audio frame"),
      packet(kVideo, MediaRole::Frame, "frame 2"),
  };
  // add returns the cost of a group dropped for its size. The second key frame replaces the first
  // group, but that is the normal course and gives 0 as well.
  for (const auto& pk : sent) EXPECT_EQ(cache.add(pk), 0u);
  std::vector<std::pair<std::string, OutKind>> got;
  cache.forEach([&](const Bytes& b, OutKind kind) { got.emplace_back(*b, kind); });
  // Metadata and codec records come before the group, because a joining reader needs them to
  // decode its first frame. Entries 0 and 8 belong to no group and are not metadata; 1 gives way
  // to 6, and the group 3 and 4 to the one that starts at 7.
  const std::pair<size_t, OutKind> want[] = {
      {5, OutKind::Metadata}, {6, OutKind::VideoConfig}, {2, OutKind::AudioConfig},
      {7, OutKind::Media},    {9, OutKind::Media},       {10, OutKind::Media},
  };
  ASSERT_EQ(got.size(), std::size(want));
  size_t cost = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::make_pair(*sent[want[i].first].bytes, want[i].second)) << i;
    cost += messageCost(*sent[want[i].first].bytes);
  }
  EXPECT_EQ(cache.messages(), got.size());
  EXPECT_EQ(cache.cost(), cost);
  cache.clear();
  EXPECT_EQ(cache.messages(), 0u);
  EXPECT_EQ(cache.cost(), 0u);
}

// A group that outgrows either bound is dropped; readers that join then wait
// for the next key frame, which starts a group again.
TEST(GopCache, AGroupOverItsBoundsIsDroppedUntilTheNextKeyFrame) {
  const Packet config = packet(kVideo, MediaRole::Config, "config");
  const Packet key = packet(kVideo, MediaRole::KeyFrame, "key");
  const Packet small = packet(kVideo, MediaRole::Frame, "f");
  const Packet large = packet(kVideo, MediaRole::Frame, std::string(3000, 'f'));
  struct Case {
    const char* name;
    size_t maxMessages, maxCost;
    const Packet& frame;
    size_t framesKept;  // the most frames the group holds beside its key frame
  };
  const Case cases[] = {
      {"message bound", 10, 1u << 20, small, 8},
      {"cost bound", 1000, messageCost(*config.bytes) + messageCost(*key.bytes) + 3 * messageCost(*large.bytes),
       large, 3},
  };
  // The message bound of 10 holds the record, the key frame and 8 frames; the cost bound is
  // exactly those two and 3 large frames. Reaching a bound is allowed, and the next frame goes
  // over it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GopCache cache(c.maxMessages, c.maxCost);
    cache.add(config);
    cache.add(key);
    for (size_t i = 0; i < c.framesKept; ++i) EXPECT_EQ(cache.add(c.frame), 0u);
    size_t group = messageCost(*key.bytes) + c.framesKept * messageCost(*c.frame.bytes);
    // The frame that went over the bound is dropped with its group, so it is part of the amount
    // returned. The codec record is not: it stays for the next group.
    EXPECT_EQ(cache.add(c.frame), group + messageCost(*c.frame.bytes));
    EXPECT_FALSE(cache.hasGroup());
    EXPECT_EQ(cache.messages(), 1u) << "the codec record stays";
    // With the group gone a further frame has nothing to join, so it is not kept, and nothing is
    // counted as dropped a second time.
    EXPECT_EQ(cache.add(c.frame), 0u);
    EXPECT_FALSE(cache.hasGroup()) << "no group without its key frame";
    cache.add(key);
    EXPECT_TRUE(cache.hasGroup());
  }
}

}  // namespace
