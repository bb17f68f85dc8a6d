#include "app/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/files_posix.h"

namespace orvelo {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultPort = 1935;

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> userConfigDir() {
  std::string xdg = envOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') return Error("la ruta de $XDG_CONFIG_HOME es relativa");
    return xdg;
  }
  std::string home = envOrEmpty("HOME");
  if (home.empty()) return Error("no están definidas ni $XDG_CONFIG_HOME ni $HOME");
  return (fs::path(home) / ".config").string();
}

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

// Streams the document and applies the members of the top-level object in document
// order, so that a later duplicate (in any letter case) wins.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigSax(Config& cfg) : cfg_(cfg) {}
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
    return scalar("el número " + raw);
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library's text reads "[json.exception.parse_error.101] parse error at ...": keep the part
    // after the tag, which says where and what.
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return fail("JSON mal formado (byte " + std::to_string(position) + "): " + what);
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
  std::string base = envOrEmpty("LOCALAPPDATA");
  if (base.empty()) {
    auto dir = userConfigDir();
    if (!dir) return dir.error();
    base = dir.value();
  }
  // Absolute, so that it means the same folder wherever a child process runs.
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(base) / "Orvelo", ec).lexically_normal();
  if (ec) return Error("no se puede resolver la carpeta de datos " + base + ": " + ec.message());
  if (auto err = makeDirs(dir.string(), 0700)) return *err;
  return dir.string();
}

void removeLegacyTunnelFiles(const std::string& dataDir) {
  static const char* const legacy[] = {
      "runtime/cloudflared.exe", "runtime/cloudflared.exe.sha256", "runtime/cloudflared",
      "runtime/cloudflared.sha256", "cloudflared.log"};
  for (const char* rel : legacy) {
    fs::path p = fs::path(dataDir) / fs::path(rel).make_preferred();
    std::remove(p.c_str());  // a file, or an empty folder; failures are ignored
  }
}

LoadedConfig loadConfig(const std::string& path) {
  Config cfg{kDefaultPort, "", ""};

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      cfg.StreamKey = randomKey();
      return {cfg, saveConfig(path, cfg)};
    }
    return {Config{}, sysError("open", path, err)};
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {Config{}, sysError("read", path, err)};
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);

  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.starts_with(bom)) content.erase(0, bom.size());
  // The JSON reader would skip a byte-order mark by itself: a second one is content, and
  // no JSON value begins with it.
  if (content.starts_with(bom))
    return {Config{}, Error("config.json no es válido: carácter U+FEFF no válido al principio del valor")};

  ConfigSax sax(cfg);
  bool ok = nlohmann::json::sax_parse(content, &sax, nlohmann::json::input_format_t::json, true);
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
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other threads (the window's among them) run: end without exit-time handlers.
      std::fprintf(stderr, "no se pudo generar la stream key: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    got += static_cast<size_t>(n);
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
