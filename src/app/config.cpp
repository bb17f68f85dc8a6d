#include "app/config.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config_system.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/random.h"

namespace orvelo {

namespace {

constexpr int64_t kDefaultPort = 1935;

// ---- JSON decoding into a Config ---------------------------------------------------

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class Field { None, Port, Key, Remote };

Field fieldFor(const std::string& key) {
  static const std::pair<const char*, Field> names[] = {
      {"rtmp_port", Field::Port}, {"stream_key", Field::Key}, {"remote_url", Field::Remote}};
  for (auto& [name, f] : names)
    if (key == name) return f;
  for (auto& [name, f] : names)
    if (equalFoldAscii(key, name)) return f;
  return Field::None;
}

const char* fieldName(Field f) {
  switch (f) {
    case Field::Port: return "rtmp_port";
    case Field::Key: return "stream_key";
    case Field::Remote: return "remote_url";
    default: return "";
  }
}

// A number too large for a double fails the JSON reader, whatever member holds it, and so
// does a lone surrogate escape: tameForReader hands the reader the document with each
// such number replaced by a stand-in of the same length ("0e000..."), and each lone
// surrogate escape by "\ufffd", keeping every byte position.
bool isStandIn(std::string_view raw) {
  return raw.size() >= 5 && raw.substr(0, 2) == "0e" &&
         raw.find_first_not_of('0', 2) == std::string_view::npos;
}

bool isHex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

unsigned hex4(std::string_view s, size_t at) {
  return static_cast<unsigned>(std::stoul(std::string(s.substr(at, 4)), nullptr, 16));
}

struct Tamed {
  std::string text;
  std::vector<std::string> huge;  // the replaced numbers, in document order
};

Tamed tameForReader(std::string text) {
  Tamed out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == 'u' && isHex4(text, i + 2)) {
          unsigned u = hex4(text, i + 2);
          bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
          bool paired = high && text.compare(i + 6, 2, "\\u") == 0 && isHex4(text, i + 8) &&
                        hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
          if (paired) {
            i += 11;
            continue;
          }
          if (high || low) text.replace(i, 6, "\\ufffd");
          i += 5;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = text.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string::npos) end = text.size();
      std::string raw = text.substr(i, end - i);
      double v = readCNumber(raw);  // as the JSON reader reads it
      if (std::isinf(v) && raw.size() >= 5) {
        out.huge.push_back(raw);
        text.replace(i, raw.size(), "0e" + std::string(raw.size() - 2, '0'));
      }
      i = end - 1;
    }
  }
  out.text = std::move(text);
  return out;
}

// Streams the document and applies the members of the top-level object in document
// order, so that a later duplicate (in any letter case) wins.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `huge`: the numbers that tameForReader replaced, in document order.
  ConfigSax(Config& cfg, std::vector<std::string> huge, size_t size)
      : cfg_(cfg), huge_(std::move(huge)), size_(size) {}
  std::optional<std::string> fault;

  bool null() override {
    if (depth_ == 0) return true;  // a top-level null changes nothing
    take();                        // a null member leaves its default
    return true;
  }
  bool boolean(bool) override { return scalar("un valor lógico"); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      if (depth_ == 1 && pending_ == Field::Port)
        return fail("el número " + std::to_string(v) + " de rtmp_port no cabe en un entero de 64 bits");
      return scalar("");
    }
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    std::string text = raw;
    if (isStandIn(raw) && nextHuge_ < huge_.size()) text = huge_[nextHuge_++];
    return scalar("el número " + text);
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return fail("se esperaba un objeto JSON y hay un texto");
    if (depth_ == 1) {
      Field f = take();
      if (f == Field::Port) return fail("rtmp_port debe ser un número entero, no un texto");
      if (f == Field::Key) cfg_.StreamKey = v;
      if (f == Field::Remote) cfg_.RemoteURL = v;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && !nested("un objeto")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) pending_ = fieldFor(k);
    return true;
  }
  bool end_object() override { --depth_; return true; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("se esperaba un objeto JSON y hay una lista");
    if (depth_ == 1 && !nested("una lista")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { --depth_; return true; }
  // The library's own text is English and quotes the file (which holds the stream key):
  // only the place is told.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (position > size_) return fail("JSON mal formado: el texto se acaba antes de tiempo");
    return fail("JSON mal formado en el byte " + std::to_string(position));
  }

 private:
  Field take() {
    Field f = pending_;
    pending_ = Field::None;
    return f;
  }
  bool fail(std::string why) {
    if (!fault) fault = std::move(why);
    return false;
  }
  bool integer(int64_t v) {
    if (depth_ == 0) return fail("se esperaba un objeto JSON y hay un número");
    if (depth_ == 1) {
      Field f = take();
      if (f == Field::Port) cfg_.RTMPPort = v;
      else if (f != Field::None) return fail(std::string(fieldName(f)) + " debe ser un texto, no un número");
    }
    return true;
  }
  // A scalar that fits no known member: fails at top level and for a known member.
  bool scalar(const std::string& what) {
    if (depth_ == 0) return fail("se esperaba un objeto JSON");
    if (depth_ == 1) {
      Field f = take();
      if (f == Field::Port) return fail("rtmp_port debe ser un número entero" + (what.empty() ? "" : ", no " + what));
      if (f != Field::None) return fail(std::string(fieldName(f)) + " debe ser un texto" + (what.empty() ? "" : ", no " + what));
    }
    return true;
  }
  bool nested(const char* what) {
    Field f = take();
    if (f != Field::None) return fail(std::string(fieldName(f)) + " no puede ser " + what);
    return true;
  }

  Config& cfg_;
  const std::vector<std::string> huge_;
  size_t nextHuge_ = 0;
  const size_t size_;
  int depth_ = 0;
  Field pending_ = Field::None;
};

// ---- JSON encoding -----------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t validUtf8At(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validUtf8At(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // Line and paragraph separators break script contexts: keep them escaped.
    if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{\n  \"rtmp_port\": " + std::to_string(cfg.RTMPPort) + ",\n  \"stream_key\": ";
  appendQuoted(out, cfg.StreamKey);
  if (!cfg.RemoteURL.empty()) {
    out += ",\n  \"remote_url\": ";
    appendQuoted(out, cfg.RemoteURL);
  }
  out += "\n}\n";
  return out;
}

}  // namespace

Result<std::string> userDataDir() {
  auto named = userSettingsDir("Orvelo");
  if (!named) return named.error();
  // Absolute, so that it means the same folder wherever a child process runs.
  auto dir = absolutePath(named.value());
  if (!dir) return Error("no se puede resolver la carpeta de datos " + named.value() + ": " + dir.error().message());
  if (auto err = makeDirs(dir.value(), 0700)) return *err;
  return dir.value();
}

void removeLegacyTunnelFiles(const std::string& dataDir) {
  static const char* const legacy[] = {
      "runtime/cloudflared.exe", "runtime/cloudflared.exe.sha256", "runtime/cloudflared",
      "runtime/cloudflared.sha256", "cloudflared.log"};
  for (const char* rel : legacy) {
    removePath(joinPath(dataDir, rel));  // failures are ignored
  }
}

LoadedConfig loadConfig(const std::string& path) {
  Config cfg{kDefaultPort, "", ""};

  auto read = readFileWhole(path);
  if (!read) {
    if (!pathExists(path)) {
      cfg.StreamKey = randomKey();
      return {cfg, saveConfig(path, cfg)};
    }
    return {Config{}, read.error()};
  }
  std::string content = std::move(read.value());

  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.starts_with(bom)) content.erase(0, bom.size());
  // The JSON reader would skip a byte-order mark by itself: a second one is content, and
  // no JSON value begins with it.
  if (content.starts_with(bom))
    return {Config{}, Error("config.json no es válido: carácter U+FEFF no válido al principio del valor")};

  Tamed tamed = tameForReader(std::move(content));
  ConfigSax sax(cfg, std::move(tamed.huge), tamed.text.size());
  bool ok = nlohmann::json::sax_parse(tamed.text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || sax.fault) {
    return {Config{}, Error("config.json no es válido: " + sax.fault.value_or("JSON mal formado"))};
  }
  if (auto err = normalizeConfig(cfg)) return {Config{}, err};
  return {cfg, {}};
}

Err normalizeConfig(Config& cfg) {
  if (cfg.RTMPPort == 0) cfg.RTMPPort = kDefaultPort;
  if (cfg.RTMPPort < 1 || cfg.RTMPPort > 65535)
    return Error("puerto RTMP inválido: " + std::to_string(cfg.RTMPPort));
  cfg.StreamKey = trimSpace(cfg.StreamKey);
  if (cfg.StreamKey.empty()) cfg.StreamKey = randomKey();
  return {};
}

Err saveConfig(const std::string& path, const Config& cfg) {
  return replaceFileWhole(path, encodeConfig(cfg), 0600);
}

std::string randomKey() {
  unsigned char bytes[18];
  if (Err err = secureRandom(bytes, sizeof bytes)) {
    // Other threads (the window's among them) run: end without exit-time handlers.
    std::fprintf(stderr, "no se pudo generar la stream key: %s\n", err->message().c_str());
    std::_Exit(1);
  }
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key;
  key.reserve(24);
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    key += alphabet[(v >> 18) & 63];
    key += alphabet[(v >> 12) & 63];
    key += alphabet[(v >> 6) & 63];
    key += alphabet[v & 63];
  }
  return key;
}

}  // namespace orvelo
