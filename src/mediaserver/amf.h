// AMF0 values (with the AMF3 values that an AMF0 stream may switch to), as
// carried by RTMP commands and data messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvelo::mediaserver {

struct AmfValue {
  enum class Type { Number, Boolean, String, Object, Null, Undefined, EcmaArray, StrictArray, Date };
  Type type = Type::Null;
  double number = 0;    // Number, Date
  bool boolean = false;
  std::string string;   // String; class name of a typed object
  std::vector<std::pair<std::string, AmfValue>> props;  // Object, EcmaArray
  std::vector<AmfValue> items;                          // StrictArray

  static AmfValue num(double v) { AmfValue a; a.type = Type::Number; a.number = v; return a; }
  static AmfValue boolean_(bool v) { AmfValue a; a.type = Type::Boolean; a.boolean = v; return a; }
  static AmfValue str(std::string v) { AmfValue a; a.type = Type::String; a.string = std::move(v); return a; }
  static AmfValue null() { return AmfValue{}; }
  static AmfValue undefined() { AmfValue a; a.type = Type::Undefined; return a; }
  static AmfValue object(std::vector<std::pair<std::string, AmfValue>> p) {
    AmfValue a; a.type = Type::Object; a.props = std::move(p); return a;
  }

  // The property `key` of an object or ECMA array, or nullptr.
  const AmfValue* get(const std::string& key) const;
  // The text of a String value, or `fallback`.
  std::string text(const std::string& fallback = "") const {
    return type == Type::String ? string : fallback;
  }
  bool operator==(const AmfValue&) const = default;
};

// What decoding one message may cost. Every value read counts against
// `values`, nested and skipped ones included; a value inside more than `depth`
// objects and arrays is refused. Nothing is reserved from a declared count or
// length, so what the decoded values hold stays within `values` values (a few
// hundred bytes each at most) and, in strings, three times the input's size
// and 4 KiB.
struct AmfLimits {
  size_t values;
  int depth;
};

// Decodes every value of a command or data message body. Fails on malformed
// or truncated input and on input over `limits`.
Result<std::vector<AmfValue>> amf0DecodeAll(const uint8_t* data, size_t size, const AmfLimits& limits);

// The properties named in `keys` of the object or ECMA array that is value
// number `index` of a message body (the first of each name), as an object,
// without decoding the rest: the values before it and its other properties
// are checked and skipped, and reading stops once every key was found.
// Fails as amf0DecodeAll does on what it reads.
Result<AmfValue> amf0FindProperties(const uint8_t* data, size_t size, size_t index,
                                    const std::vector<std::string>& keys, const AmfLimits& limits);

// Appends the AMF0 form of `v`.
void amf0Encode(std::string& out, const AmfValue& v);

}  // namespace orvelo::mediaserver
