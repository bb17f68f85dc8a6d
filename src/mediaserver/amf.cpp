#include "mediaserver/amf.h"

#include <cstring>

namespace orvelo::mediaserver {
namespace {

constexpr int kMaxDepth = 32;

class Decoder {
 public:
  Decoder(const uint8_t* d, size_t n, size_t pos) : d_(d), n_(n), pos_(pos), refBudget_(n + 4096) {}
  size_t pos() const { return pos_; }

  Err value(AmfValue& out, int depth) {
    if (depth > kMaxDepth) return Error("AMF value nested too deeply");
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
        return shortString(out.string);
      case 0x03:
        out.type = AmfValue::Type::Object;
        return properties(out, depth);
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
        if (!u32(count)) return truncated();
        out.type = AmfValue::Type::EcmaArray;
        return properties(out, depth);
      }
      case 0x0A: {
        uint32_t count;
        if (!u32(count)) return truncated();
        out.type = AmfValue::Type::StrictArray;
        for (uint32_t i = 0; i < count; ++i) {
          if (pos_ >= n_) return truncated();
          AmfValue item;
          if (auto e = value(item, depth + 1)) return e;
          out.items.push_back(std::move(item));
        }
        return {};
      }
      case 0x0B: {
        uint16_t tz;
        out.type = AmfValue::Type::Date;
        if (!f64(out.number) || !u16(tz)) return truncated();
        return {};
      }
      case 0x0C:
      case 0x0F: {  // long string, XML document
        uint32_t len;
        if (!u32(len)) return truncated();
        if (len > n_ - pos_) return truncated();
        out.type = AmfValue::Type::String;
        out.string.assign(reinterpret_cast<const char*>(d_ + pos_), len);
        pos_ += len;
        return {};
      }
      case 0x0D:
        out.type = AmfValue::Type::Undefined;
        return {};
      case 0x10:  // typed object: class name, then properties
        out.type = AmfValue::Type::Object;
        if (auto e = shortString(out.string)) return e;
        return properties(out, depth);
      case 0x11:
        return amf3(out, depth + 1);
      default:
        return Error("unknown AMF0 marker " + std::to_string(marker));
    }
  }

 private:
  Err truncated() const { return Error("truncated AMF data"); }
  bool u8(uint8_t& v) {
    if (pos_ + 1 > n_) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (n_ - pos_ < 2) return false;
    v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (n_ - pos_ < 4) return false;
    v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (n_ - pos_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | d_[pos_ + i];
    std::memcpy(&v, &bits, sizeof v);
    pos_ += 8;
    return true;
  }
  Err shortString(std::string& s) {
    uint16_t len;
    if (!u16(len) || len > n_ - pos_) return truncated();
    s.assign(reinterpret_cast<const char*>(d_ + pos_), len);
    pos_ += len;
    return {};
  }
  // Key/value pairs up to the empty key followed by the object-end marker.
  Err properties(AmfValue& out, int depth) {
    for (;;) {
      std::string key;
      if (auto e = shortString(key)) return e;
      if (key.empty()) {
        uint8_t end;
        if (!u8(end)) return truncated();
        if (end == 0x09) return {};
        // Some encoders write an empty key with a value; keep reading.
        --pos_;
      }
      AmfValue v;
      if (auto e = value(v, depth + 1)) return e;
      out.props.emplace_back(std::move(key), std::move(v));
    }
  }

  // --- AMF3, reached through the 0x11 switch marker ---
  bool u29(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!u8(b)) return false;
      if (i == 3) {
        v = v << 8 | b;
        return true;
      }
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  Err amf3String(std::string& s) {
    uint32_t ref;
    if (!u29(ref)) return truncated();
    if (!(ref & 1)) {
      size_t idx = ref >> 1;
      if (idx >= strings_.size()) return Error("bad AMF3 string reference");
      // References copy earlier strings: bound what a small input can expand to.
      if (strings_[idx].size() > refBudget_) return Error("AMF3 string references expand too far");
      refBudget_ -= strings_[idx].size();
      s = strings_[idx];
      return {};
    }
    size_t len = ref >> 1;
    if (len > n_ - pos_) return truncated();
    s.assign(reinterpret_cast<const char*>(d_ + pos_), len);
    pos_ += len;
    if (!s.empty()) strings_.push_back(s);
    return {};
  }
  // Name/value pairs up to the empty name that ends them.
  Err amf3Members(AmfValue& out, int depth) {
    for (;;) {
      std::string key;
      if (auto e = amf3String(key)) return e;
      if (key.empty()) return {};
      AmfValue v;
      if (auto e = amf3(v, depth + 1)) return e;
      out.props.emplace_back(std::move(key), std::move(v));
    }
  }

  Err amf3(AmfValue& out, int depth) {
    if (depth > kMaxDepth) return Error("AMF value nested too deeply");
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
        int32_t s = (v & 0x10000000) ? static_cast<int32_t>(v | 0xE0000000) : static_cast<int32_t>(v);
        out.type = AmfValue::Type::Number;
        out.number = s;
        return {};
      }
      case 0x05: out.type = AmfValue::Type::Number; return f64(out.number) ? Err{} : truncated();
      case 0x06: out.type = AmfValue::Type::String; return amf3String(out.string);
      case 0x07:
      case 0x0B:
      case 0x0C: {  // XML, XML document, byte array: kept as bytes
        uint32_t ref;
        if (!u29(ref)) return truncated();
        out.type = AmfValue::Type::String;
        if (!(ref & 1)) return {};
        size_t len = ref >> 1;
        if (len > n_ - pos_) return truncated();
        out.string.assign(reinterpret_cast<const char*>(d_ + pos_), len);
        pos_ += len;
        return {};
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
        if (auto e = amf3Members(out, depth)) return e;
        uint32_t count = ref >> 1;
        for (uint32_t i = 0; i < count; ++i) {
          if (pos_ >= n_) return truncated();
          AmfValue v;
          if (auto e = amf3(v, depth + 1)) return e;
          out.items.push_back(std::move(v));
        }
        if (!out.props.empty()) out.type = AmfValue::Type::EcmaArray;
        return {};
      }
      case 0x0A: {  // object with inline traits (trait references unsupported)
        uint32_t ref;
        if (!u29(ref)) return truncated();
        if ((ref & 3) != 3) return Error("AMF3 object references are not supported");
        if (ref & 4) return Error("AMF3 externalizable objects are not supported");
        out.type = AmfValue::Type::Object;
        bool dynamic = ref & 8;
        uint32_t sealed = ref >> 4;
        if (auto e = amf3String(out.string)) return e;  // class name
        std::vector<std::string> names;
        for (uint32_t i = 0; i < sealed; ++i) {
          if (pos_ >= n_) return truncated();
          std::string name;
          if (auto e = amf3String(name)) return e;
          names.push_back(std::move(name));
        }
        for (auto& name : names) {
          AmfValue v;
          if (auto e = amf3(v, depth + 1)) return e;
          out.props.emplace_back(name, std::move(v));
        }
        return dynamic ? amf3Members(out, depth) : Err{};
      }
      default:
        return Error("unsupported AMF3 marker " + std::to_string(marker));
    }
  }

  const uint8_t* d_;
  size_t n_;
  size_t pos_;
  std::vector<std::string> strings_;
  size_t refBudget_;
};

void putU16(std::string& out, size_t v) {
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void putU32(std::string& out, size_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s & 0xFF);
}
void putKey(std::string& out, const std::string& key) {
  size_t n = key.size() > 0xFFFF ? 0xFFFF : key.size();
  putU16(out, n);
  out.append(key, 0, n);
}

}  // namespace

const AmfValue* AmfValue::get(const std::string& key) const {
  for (const auto& [k, v] : props) {
    if (k == key) return &v;
  }
  return nullptr;
}

Err amf0Decode(const uint8_t* data, size_t size, size_t& pos, AmfValue& out) {
  Decoder d(data, size, pos);
  out = AmfValue{};
  if (auto e = d.value(out, 0)) return e;
  pos = d.pos();
  return {};
}

Result<std::vector<AmfValue>> amf0DecodeAll(const uint8_t* data, size_t size) {
  std::vector<AmfValue> values;
  size_t pos = 0;
  while (pos < size) {
    AmfValue v;
    if (auto e = amf0Decode(data, size, pos, v)) return *e;
    values.push_back(std::move(v));
  }
  return values;
}

void amf0Encode(std::string& out, const AmfValue& v) {
  switch (v.type) {
    case AmfValue::Type::Number:
    case AmfValue::Type::Date: {
      out += static_cast<char>(v.type == AmfValue::Type::Number ? 0x00 : 0x0B);
      uint64_t bits;
      std::memcpy(&bits, &v.number, sizeof bits);
      for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(bits >> s & 0xFF);
      if (v.type == AmfValue::Type::Date) putU16(out, 0);
      break;
    }
    case AmfValue::Type::Boolean:
      out += '\x01';
      out += static_cast<char>(v.boolean ? 1 : 0);
      break;
    case AmfValue::Type::String:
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
