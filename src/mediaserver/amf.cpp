/*
 * Decodes AMF0 values, and AMF3 values embedded in them, into a tree of AmfValue, and encodes such
 * trees as AMF0. One Decoder walks a message from front to back with a single read position, and
 * its value count and its budget for string references run across the whole message. Decoding
 * either keeps what it reads or merely steps over it, which lets a caller fetch a few properties
 * without copying the rest. The first error ends the decoding, and the public functions then
 * return no partial result.
 */
#include "mediaserver/amf.h"

#include <algorithm>
#include <cstring>

namespace orvelo::mediaserver {
namespace {

// A message's values, read with `limits`. With `store` false a value is
// checked and skipped: none of its strings is copied and its containers come
// out empty.
class Decoder {
 public:
  // The budget grows with the input: a message of 1000 bytes may copy at most 5096 bytes through
  // string references.
  Decoder(const uint8_t* d, size_t n, const AmfLimits& limits) : d_(d), n_(n), limits_(limits), refBudget_(n + 4096) {}
  bool atEnd() const { return pos_ >= n_; }

  // Reads one AMF0 value, marker first. Containers come back here through properties or the array
  // loop with depth + 1, so every nested value is counted and checked by enter before any of its
  // bytes are read.
  Err value(AmfValue& out, int depth, bool store) {
    if (auto e = enter(depth)) return e;
    if (depth == 0) strings_.clear();  // AMF3 references reach back within one top-level value
    uint8_t marker;
    if (!u8(marker)) return truncated();
    switch (marker) {
      case 0x00:
        out.type = AmfValue::Type::Number;
        return f64(out.number) ? Err{} : truncated();
      case 0x01: {
        uint8_t b;
        if (!u8(b)) return truncated();
        out.type = AmfValue::Type::Boolean;
        out.boolean = b != 0;
        return {};
      }
      case 0x02:
        out.type = AmfValue::Type::String;
        return shortString(out.string, store);
      case 0x03:
        out.type = AmfValue::Type::Object;
        return properties(out, depth, store);
      case 0x05:
        out.type = AmfValue::Type::Null;
        return {};
      case 0x06:
        out.type = AmfValue::Type::Undefined;
        return {};
      case 0x07: {  // reference: not resolved, read as undefined
        uint16_t ref;
        if (!u16(ref)) return truncated();
        out.type = AmfValue::Type::Undefined;
        return {};
      }
      case 0x08: {
        uint32_t count;
        // The count is read only to move past it; the end marker decides where the properties
        // stop.
        if (!u32(count)) return truncated();
        out.type = AmfValue::Type::EcmaArray;
        return properties(out, depth, store);
      }
      case 0x0A: {
        uint32_t count;
        if (!u32(count)) return truncated();
        out.type = AmfValue::Type::StrictArray;
        for (uint32_t i = 0; i < count; ++i) {
          // The declared count is not trusted for any allocation. A short message claiming
          // 4294967295 items fails here as soon as its bytes run out.
          if (pos_ >= n_) return truncated();
          AmfValue item;
          if (auto e = value(item, depth + 1, store)) return e;
          if (store) out.items.push_back(std::move(item));
        }
        return {};
      }
      case 0x0B: {
        uint16_t tz;
        out.type = AmfValue::Type::Date;
        // The time zone is consumed so that the next value starts at the right byte, but it is not
        // kept.
        if (!f64(out.number) || !u16(tz)) return truncated();
        return {};
      }
      case 0x0C:
      case 0x0F: {  // long string, XML document
        uint32_t len;
        if (!u32(len)) return truncated();
        out.type = AmfValue::Type::String;
        return bytes(out.string, len, store);
      }
      case 0x0D:
        out.type = AmfValue::Type::Undefined;
        return {};
      case 0x10:  // typed object: class name, then properties
        out.type = AmfValue::Type::Object;
        // The class name lands in out.string, which tells a typed object from a plain one.
        if (auto e = shortString(out.string, store)) return e;
        return properties(out, depth, store);
      case 0x11:
        // Goes to amf3Value and not amf3, because enter has already counted this value at this
        // depth.
        return amf3Value(out, depth, store);
      default:
        return Error("unknown AMF0 marker " + std::to_string(marker));
    }
  }

  // The properties named in `keys` of the object or ECMA array that comes next.
  Err find(const std::vector<std::string>& keys, AmfValue& out) {
    // Counts the container itself, as value would have done, since this path bypasses value.
    if (auto e = enter(0)) return e;
    strings_.clear();
    uint8_t marker;
    uint32_t count;
    // The short circuit reads a count only for an ECMA array; a plain object has none, and reading
    // one would swallow its first key.
    if (!u8(marker) || (marker == 0x08 && !u32(count))) return truncated();
    if (marker != 0x03 && marker != 0x08) return Error("AMF value is not an object");
    // An ECMA array is reported as an Object too, so callers handle one type.
    out.type = AmfValue::Type::Object;
    return properties(out, 0, true, &keys);
  }

 private:
  Err truncated() const { return Error("truncated AMF data"); }
  // Counts a value at `depth` against the limits.
  Err enter(int depth) {
    // A depth equal to the limit still passes. As decoding recurses once or more per level, this
    // also bounds the use of the stack.
    if (depth > limits_.depth) return Error("AMF values nested more than " + std::to_string(limits_.depth) + " deep");
    // Counts first and compares afterwards: with a limit of 100 the 100th value passes and the
    // 101st fails. After a success values_ is therefore at most the limit.
    if (++values_ > limits_.values) return Error("more than " + std::to_string(limits_.values) + " AMF values");
    return {};
  }
  bool u8(uint8_t& v) {
    if (pos_ + 1 > n_) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    // pos_ never exceeds n_, so the subtraction cannot wrap. The wider reads below rely on the
    // same invariant.
    if (n_ - pos_ < 2) return false;
    v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (n_ - pos_ < 4) return false;
    // Big-endian; the casts keep a first byte of 0x80 or more from being shifted into the sign bit
    // of an int.
    v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (n_ - pos_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | d_[pos_ + i];
    // The bits are assembled by value and then copied, so the result does not depend on the host's
    // byte order.
    std::memcpy(&v, &bits, sizeof v);
    pos_ += 8;
    return true;
  }
  Err bytes(std::string& s, size_t len, bool store) {
    // Compared with what remains rather than as pos_ + len, which could overflow for a huge
    // length. On failure the position does not move.
    if (len > n_ - pos_) return truncated();
    if (store) s.assign(reinterpret_cast<const char*>(d_ + pos_), len);
    pos_ += len;
    return {};
  }
  Err shortString(std::string& s, bool store) {
    uint16_t len;
    if (!u16(len)) return truncated();
    return bytes(s, len, store);
  }
  // Key/value pairs up to the empty key followed by the object-end marker.
  // With `only`, just the first property of each of those names is stored,
  // and reading stops once each was found.
  Err properties(AmfValue& out, int depth, bool store, const std::vector<std::string>* only = nullptr) {
    // Counts the wanted names not yet found. A name listed twice counts twice but is stored once,
    // so reading then runs on to the end marker.
    size_t missing = only ? only->size() : 0;
    for (;;) {
      // Tested before the next key is read, so whatever follows the last wanted property is
      // neither read nor checked.
      if (only && missing == 0) return {};
      std::string key;
      // The key is copied even while skipping, because it is needed to recognise the end and to
      // match the wanted names.
      if (auto e = shortString(key, true)) return e;
      if (key.empty()) {
        uint8_t end;
        if (!u8(end)) return truncated();
        if (end == 0x09) return {};
        // Some encoders write an empty key with a value; keep reading.
        --pos_;
      }
      // A value that is not kept is still decoded, as only that shows where it ends. With a list
      // of names, a repeated key keeps its first value; without one, all repeats are stored in
      // order.
      bool keep = store && (!only || (std::find(only->begin(), only->end(), key) != only->end() && !out.get(key)));
      AmfValue v;
      if (auto e = value(v, depth + 1, keep)) return e;
      if (keep) {
        out.props.emplace_back(std::move(key), std::move(v));
        if (only) --missing;
      }
    }
  }

  // --- AMF3, reached through the 0x11 switch marker ---
  bool u29(uint32_t& v) {
    // Each of the first three bytes gives 7 bits, and its high bit says whether another follows.
    // The bytes 0x81 0x00 give 1 << 7 | 0 = 128.
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!u8(b)) return false;
      if (i == 3) {
        // The fourth byte has no continuation flag and gives all 8 bits, for 21 + 8 = 29 in total.
        v = v << 8 | b;
        return true;
      }
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  // Strings are kept for later references even when skipped.
  Err amf3String(std::string& s) {
    uint32_t ref;
    if (!u29(ref)) return truncated();
    // The low bit separates the two forms: 0x04 refers to the string at index 2, while 0x07
    // announces 3 bytes that follow inline.
    if (!(ref & 1)) {
      size_t idx = ref >> 1;
      if (idx >= strings_.size()) return Error("bad AMF3 string reference");
      // References copy earlier strings: bound what a small input can expand to.
      if (strings_[idx].size() > refBudget_) return Error("AMF3 string references expand too far");
      // The check above keeps this from wrapping. The budget is not refilled between top-level
      // values, although the string table is emptied.
      refBudget_ -= strings_[idx].size();
      s = strings_[idx];
      return {};
    }
    if (auto e = bytes(s, ref >> 1, true)) return e;
    // Empty strings get no index in AMF3; storing one would shift every later reference by one.
    if (!s.empty()) strings_.push_back(s);
    return {};
  }
  // Name/value pairs up to the empty name that ends them.
  Err amf3Members(AmfValue& out, int depth, bool store) {
    for (;;) {
      std::string key;
      if (auto e = amf3String(key)) return e;
      if (key.empty()) return {};
      AmfValue v;
      if (auto e = amf3(v, depth + 1, store)) return e;
      if (store) out.props.emplace_back(std::move(key), std::move(v));
    }
  }

  // For nested AMF3 values, which nothing has counted yet; the body is shared with the value
  // reached from AMF0.
  Err amf3(AmfValue& out, int depth, bool store) {
    if (auto e = enter(depth)) return e;
    return amf3Value(out, depth, store);
  }
  Err amf3Value(AmfValue& out, int depth, bool store) {
    uint8_t marker;
    if (!u8(marker)) return truncated();
    switch (marker) {
      case 0x00: out.type = AmfValue::Type::Undefined; return {};
      case 0x01: out.type = AmfValue::Type::Null; return {};
      case 0x02: out.type = AmfValue::Type::Boolean; out.boolean = false; return {};
      case 0x03: out.type = AmfValue::Type::Boolean; out.boolean = true; return {};
      case 0x04: {
        uint32_t v;
        if (!u29(v)) return truncated();
        // Integers are 29-bit two's complement, so a set bit 28 is copied into the three bits
        // above it: 0x1FFFFFFF becomes 0xFFFFFFFF, which is -1.
        int32_t s = (v & 0x10000000) ? static_cast<int32_t>(v | 0xE0000000) : static_cast<int32_t>(v);
        out.type = AmfValue::Type::Number;
        out.number = s;
        return {};
      }
      case 0x05: out.type = AmfValue::Type::Number; return f64(out.number) ? Err{} : truncated();
      case 0x06: {
        out.type = AmfValue::Type::String;
        std::string s;
        // Read into a local because amf3String fills its argument even for a skipped value, and
        // skipped values must come out without strings.
        if (auto e = amf3String(s)) return e;
        if (store) out.string = std::move(s);
        return {};
      }
      case 0x07:
      case 0x0B:
      case 0x0C: {  // XML, XML document, byte array: kept as bytes
        uint32_t ref;
        if (!u29(ref)) return truncated();
        out.type = AmfValue::Type::String;
        // A clear low bit means a reference to an earlier value. It is not resolved: no further
        // bytes belong to it, and the result stays empty.
        if (!(ref & 1)) return {};
        return bytes(out.string, ref >> 1, store);
      }
      case 0x08: {
        uint32_t ref;
        if (!u29(ref)) return truncated();
        out.type = AmfValue::Type::Date;
        if (!(ref & 1)) return {};
        return f64(out.number) ? Err{} : truncated();
      }
      case 0x09: {  // array: associative part, then dense part
        uint32_t ref;
        if (!u29(ref)) return truncated();
        out.type = AmfValue::Type::StrictArray;
        if (!(ref & 1)) return {};
        if (auto e = amf3Members(out, depth, store)) return e;
        // The dense length comes from the header read before the named members, but its items
        // follow them in the data.
        uint32_t count = ref >> 1;
        for (uint32_t i = 0; i < count; ++i) {
          if (pos_ >= n_) return truncated();
          AmfValue v;
          if (auto e = amf3(v, depth + 1, store)) return e;
          if (store) out.items.push_back(std::move(v));
        }
        // Stored names turn the result into an EcmaArray, with the dense part still in items. When
        // skipping, props stays empty and the type remains StrictArray.
        if (!out.props.empty()) out.type = AmfValue::Type::EcmaArray;
        return {};
      }
      case 0x0A: {  // object with inline traits (trait references unsupported)
        uint32_t ref;
        if (!u29(ref)) return truncated();
        // Both low bits must be set: the lowest marks an object given inline, the next one traits
        // given inline.
        if ((ref & 3) != 3) return Error("AMF3 object references are not supported");
        if (ref & 4) return Error("AMF3 externalizable objects are not supported");
        out.type = AmfValue::Type::Object;
        bool dynamic = ref & 8;
        // The flags take the low four bits. A header of 0x2B, for instance, means inline, dynamic
        // and 0x2B >> 4 = 2 sealed members.
        uint32_t sealed = ref >> 4;
        // Each sealed name has a value to come: refuse before reading the names.
        if (sealed > limits_.values - values_) {
          return Error("more than " + std::to_string(limits_.values) + " AMF values");
        }
        std::string className;
        if (auto e = amf3String(className)) return e;
        if (store) out.string = std::move(className);
        // All sealed names come first and their values follow in the same order, so the names must
        // be held until the values are read.
        std::vector<std::string> names;
        for (uint32_t i = 0; i < sealed; ++i) {
          // Each name takes at least one byte, so this ends the loop once the input is used up.
          if (pos_ >= n_) return truncated();
          std::string name;
          if (auto e = amf3String(name)) return e;
          names.push_back(std::move(name));
        }
        for (auto& name : names) {
          AmfValue v;
          if (auto e = amf3(v, depth + 1, store)) return e;
          if (store) out.props.emplace_back(name, std::move(v));
        }
        // A dynamic object goes on with name/value pairs after its sealed values; otherwise the
        // last sealed value ends it.
        return dynamic ? amf3Members(out, depth, store) : Err{};
      }
      default:
        return Error("unsupported AMF3 marker " + std::to_string(marker));
    }
  }

  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  AmfLimits limits_;
  size_t values_ = 0;
  std::vector<std::string> strings_;
  size_t refBudget_;  // for the whole message
};

// Writes the low 16 bits, high byte first. Callers must keep lengths within 0xFFFF, or the written
// length would not match the data.
void putU16(std::string& out, size_t v) {
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void putU32(std::string& out, size_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s & 0xFF);
}
void putKey(std::string& out, const std::string& key) {
  // A key's length field has only 16 bits, so a longer key is cut: of 70000 bytes the first 65535
  // are written, and the length agrees with them.
  size_t n = key.size() > 0xFFFF ? 0xFFFF : key.size();
  putU16(out, n);
  out.append(key, 0, n);
}

}  // namespace

// A linear search that returns the first match. The pointer leads into props and is valid only
// until props changes.
const AmfValue* AmfValue::get(const std::string& key) const {
  for (const auto& [k, v] : props) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<std::vector<AmfValue>> amf0DecodeAll(const uint8_t* data, size_t size, const AmfLimits& limits) {
  // One decoder serves all the values, so the limit on values applies to the message and not to
  // each value in it.
  Decoder d(data, size, limits);
  std::vector<AmfValue> values;
  while (!d.atEnd()) {
    AmfValue v;
    if (auto e = d.value(v, 0, true)) return *e;
    values.push_back(std::move(v));
  }
  return values;
}

Result<AmfValue> amf0FindProperties(const uint8_t* data, size_t size, size_t index,
                                    const std::vector<std::string>& keys, const AmfLimits& limits) {
  Decoder d(data, size, limits);
  // With index 2 the first two values are passed over. They are fully parsed and count against the
  // limits, so a malformed one fails the call.
  for (size_t i = 0; i < index; ++i) {
    AmfValue skipped;
    if (d.atEnd()) return Error("no AMF value " + std::to_string(index));
    if (auto e = d.value(skipped, 0, false)) return *e;
  }
  // Catches a message that holds exactly index values, where the loop succeeds but nothing is left
  // to search.
  if (d.atEnd()) return Error("no AMF value " + std::to_string(index));
  AmfValue found;
  if (auto e = d.find(keys, found)) return *e;
  return found;
}

// Appends to out without clearing it, so several values can be encoded one after another into the
// same message.
void amf0Encode(std::string& out, const AmfValue& v) {
  switch (v.type) {
    case AmfValue::Type::Number:
    case AmfValue::Type::Date: {
      out += static_cast<char>(v.type == AmfValue::Type::Number ? 0x00 : 0x0B);
      uint64_t bits;
      std::memcpy(&bits, &v.number, sizeof bits);
      for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(bits >> s & 0xFF);
      // The decoder expects two time zone bytes after the number, so they are written as zero.
      if (v.type == AmfValue::Type::Date) putU16(out, 0);
      break;
    }
    case AmfValue::Type::Boolean:
      out += '\x01';
      out += static_cast<char>(v.boolean ? 1 : 0);
      break;
    case AmfValue::Type::String:
      // The short form holds up to 65535 bytes; from 65536 on, the marker with a 32-bit length is
      // needed.
      if (v.string.size() > 0xFFFF) {
        out += '\x0C';
        putU32(out, v.string.size());
      } else {
        out += '\x02';
        putU16(out, v.string.size());
      }
      out += v.string;
      break;
    case AmfValue::Type::Object:
    case AmfValue::Type::EcmaArray:
      // A class name held in v.string is not written, so a typed object is encoded as a plain one.
      if (v.type == AmfValue::Type::Object) {
        out += '\x03';
      } else {
        out += '\x08';
        putU32(out, v.props.size());
      }
      for (const auto& [k, val] : v.props) {
        putKey(out, k);
        amf0Encode(out, val);
      }
      // An empty key and the end marker. The length is given explicitly because the literal starts
      // with zero bytes and would otherwise be taken as empty.
      out += std::string("\x00\x00\x09", 3);
      break;
    case AmfValue::Type::Null:
      out += '\x05';
      break;
    case AmfValue::Type::Undefined:
      out += '\x06';
      break;
    case AmfValue::Type::StrictArray:
      out += '\x0A';
      putU32(out, v.items.size());
      for (const auto& item : v.items) amf0Encode(out, item);
      break;
  }
}

}  // namespace orvelo::mediaserver
