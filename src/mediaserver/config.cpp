/*
 * Turns YAML text into a RelayConfig, or into an error for the first thing this relay cannot
 * honour. The text becomes a node tree, values from the environment are written into that tree,
 * and one walk over it then checks the keys and fills the config, so both sources meet the same
 * checks. Unknown and repeated keys are errors, and an absent key leaves its default in place. The
 * finished config then decides which requested paths are accepted.
 */
#include "mediaserver/config.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "mediaserver/socket_api.h"
#include "platform/files.h"

namespace orvelo::mediaserver {
namespace {

// Services that this server does not offer: each must be switched off.
const char* const kOffSwitches[] = {"metrics", "pprof", "playback", "rtsp", "hls", "webrtc", "srt", "moq"};

// The keys that a variable MTX_<KEY> may set.
const char* const kEnvironmentKeys[] = {"logLevel", "logDestinations", "api",  "apiAddress", "metrics",
                                        "pprof",    "playback",        "rtsp", "hls",        "webrtc",
                                        "srt",      "moq",             "rtmp", "rtmpEncryption", "rtmpAddress"};

Result<bool> asBool(const YAML::Node& node, const std::string& key) {
  bool v = false;
  // The decode looks only at the scalar's text and takes yes/no, true/false and on/off, quoted or
  // not, so plain text from the environment works here too.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, v)) {
    return Error("key '" + key + "': expected yes or no");
  }
  return v;
}

Result<std::string> asString(const YAML::Node& node, const std::string& key) {
  // A key with nothing after it is a null node, not a scalar, so it is refused here and not read
  // as an empty text.
  if (!node.IsScalar()) return Error("key '" + key + "': expected a text value");
  return node.Scalar();
}

// Host and port from "host:port", ":port" or "[v6]:port".
Err parseAddress(const std::string& key, const std::string& addr, std::string& hostOut, int& portOut) {
  // The last colon splits off the port: "[::1]:1935" gives "[::1]" and "1935", and the brackets
  // come off below. Unbracketed, "::1:1935" leaves "::1", which still holds a colon and is
  // refused.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("key '" + key + "': expected host:port, got '" + addr + "'");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("key '" + key + "': IPv6 hosts must be in brackets, got '" + addr + "'");
  }
  // At most five digits get as far as std::stoi, so it can neither throw nor overflow; the range
  // check then refuses 65536 to 99999. Port 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Error("key '" + key + "': invalid port in '" + addr + "'");
  }
  hostOut = host;
  portOut = std::stoi(port);
  return {};
}


// Puts the MTX_ variables that are set in place of the file's values.
void applyEnvironment(YAML::Node& root, const Environment& env) {
  for (const char* key : kEnvironmentKeys) {
    std::string name = "MTX_";
    for (const char* k = key; *k; ++k) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*k)));
    auto value = env(name);
    if (!value) continue;
    // An empty file loads as null, not as a map; it is made one here so that variables alone can
    // set keys.
    if (!root.IsMap()) root = YAML::Node(YAML::NodeType::Map);
    if (std::string(key) == "logDestinations") {
      YAML::Node list(YAML::NodeType::Sequence);
      size_t at = 0;
      // The test is <= so that the text after the last comma is taken even when empty: "stdout,"
      // gives "stdout" and "", and apply() refuses the second. After the last piece `at` is size +
      // 1, which ends the loop.
      while (at <= value->size()) {
        size_t comma = value->find(',', at);
        if (comma == std::string::npos) comma = value->size();
        list.push_back(value->substr(at, comma - at));
        at = comma + 1;
      }
      root[key] = list;
    } else {
      root[key] = *value;
    }
  }
}

Err parsePaths(const YAML::Node& node, RelayConfig& cfg) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Error("key 'paths': expected a map of path names");
  // yaml-cpp hands over repeated map keys one by one without rejecting them, so they have to be
  // caught here.
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return Error("key 'paths': path names must be texts");
    const std::string name = entry.first.Scalar();
    const std::string shown = shortenPath(name);
    if (name.empty()) return Error("key 'paths': empty path name");
    if (!seen.insert(name).second) return Error("key 'paths': path '" + shown + "' given twice");
    PathRule rule;
    rule.name = name;
    if (name[0] == '~') {
      RE2::Options opts;
      // RE2 would otherwise log a bad pattern itself, in full, past the shortening done for our
      // own messages.
      opts.set_log_errors(false);
      auto re = std::make_shared<RE2>(name.substr(1), opts);
      if (!re->ok()) {
        // RE2 appends the offending part of the pattern, which may hold the key.
        std::string why = re->error().substr(0, re->error().find(':'));
        return Error("path '" + shown + "': invalid regular expression: " + why);
      }
      rule.re = std::move(re);
    }
    const YAML::Node& body = entry.second;
    // An entry with no settings is a null node and is accepted as it stands.
    if (!body.IsNull()) {
      if (!body.IsMap()) return Error("path '" + shown + "': expected a map of settings");
      std::set<std::string> keys;
      for (const auto& kv : body) {
        if (!kv.first.IsScalar()) return Error("path '" + shown + "': setting names must be texts");
        const std::string key = kv.first.Scalar();
        if (!keys.insert(key).second) return Error("path '" + shown + "': key '" + key + "' given twice");
        if (key != "source") return Error("path '" + shown + "': unknown key '" + key + "'");
        auto v = asString(kv.second, "source");
        if (!v) return wrap("path '" + shown + "'", v.error());
        if (v.value() != "publisher") {
          return Error("path '" + shown + "': key 'source': only 'publisher' is supported, got '" +
                       v.value() + "'");
        }
      }
    }
    cfg.paths.push_back(std::move(rule));
  }
  return {};
}

// Stops at the first error, which can leave cfg half filled; parseConfig then returns the error
// and drops cfg. A null root, from an empty file, keeps the defaults, among them an empty list of
// paths, with which accepts() refuses every path.
Err apply(const YAML::Node& root, RelayConfig& cfg) {
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Error("the configuration must be a map of keys");
  std::set<std::string> seen;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) return Error("configuration keys must be texts");
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (!seen.insert(key).second) return Error("key '" + key + "' given twice");

    bool isSwitch = false;
    for (const char* s : kOffSwitches) isSwitch = isSwitch || key == s;
    if (isSwitch) {
      auto b = asBool(v, key);
      if (!b) return b.error();
      if (b.value()) return Error("key '" + key + "': this server offers RTMP only; set it to no");
    } else if (key == "logLevel") {
      auto s = asString(v, key);
      if (!s) return s.error();
      if (s.value() == "error") cfg.logLevel = LogLevel::Error;
      else if (s.value() == "warn") cfg.logLevel = LogLevel::Warn;
      else if (s.value() == "info") cfg.logLevel = LogLevel::Info;
      else if (s.value() == "debug") cfg.logLevel = LogLevel::Debug;
      else return Error("key 'logLevel': expected error, warn, info or debug, got '" + s.value() + "'");
    } else if (key == "logDestinations") {
      if (!v.IsSequence()) return Error("key 'logDestinations': expected a list such as [stdout]");
      for (const auto& d : v) {
        auto s = asString(d, key);
        if (!s) return s.error();
        if (s.value() != "stdout") {
          return Error("key 'logDestinations': only stdout is supported, got '" + s.value() + "'");
        }
      }
    } else if (key == "rtmp") {
      auto b = asBool(v, key);
      if (!b) return b.error();
      if (!b.value()) return Error("key 'rtmp': RTMP is this server's only service; set it to yes");
    } else if (key == "rtmpEncryption") {
      auto s = asString(v, key);
      if (!s) return s.error();
      bool off = false;
      // `off` receives the decoded value itself, so it is true when encryption is switched on. A
      // text that is no boolean, such as strict, fails to decode and is refused as well.
      if (!YAML::convert<bool>::decode(v, off) || off) {
        return Error("key 'rtmpEncryption': only \"no\" is supported, got '" + s.value() + "'");
      }
    } else if (key == "rtmpAddress") {
      auto s = asString(v, key);
      if (!s) return s.error();
      if (auto e = parseAddress(key, s.value(), cfg.host, cfg.port)) return e;
      cfg.address = s.value();
    } else if (key == "api") {
      auto b = asBool(v, key);
      if (!b) return b.error();
      cfg.api = b.value();
    } else if (key == "apiAddress") {
      auto s = asString(v, key);
      if (!s) return s.error();
      if (auto e = parseAddress(key, s.value(), cfg.apiHost, cfg.apiPort)) return e;
      // Only an address literal passes: the empty host of ":9997" is refused, and so is localhost,
      // so no name lookup decides where the API listens.
      if (!isLoopbackLiteral(cfg.apiHost)) {
        return Error("key 'apiAddress': the control API listens on a loopback address only (127.0.0.1 or [::1]), got '" +
                     s.value() + "'");
      }
      cfg.apiAddress = s.value();
    } else if (key == "paths") {
      if (auto e = parsePaths(v, cfg)) return e;
    } else {
      return Error("unknown key '" + key + "'");
    }
  }
  return {};
}

}  // namespace

bool PathRule::matches(const std::string& path) const {
  // FullMatch ties the pattern to both ends: "~live/.*" accepts live/a but not xlive/a. The stored
  // name keeps its "~" and is compared only for literal entries.
  if (re) return RE2::FullMatch(path, *re);
  return path == name;
}

bool RelayConfig::accepts(const std::string& path) const {
  for (const auto& p : paths) {
    if (p.matches(path)) return true;
  }
  return false;
}

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty comes back as an empty text, not as nothing, so it still
  // replaces the file's value.
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<RelayConfig> parseConfig(const std::string& text, const Environment& env) {
  RelayConfig cfg;
  try {
    YAML::Node root = YAML::Load(text);
    applyEnvironment(root, env);
    if (auto e = apply(root, cfg)) return *e;
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so its handler has to come first or the line
    // would be lost. Marks count lines from 0, hence the + 1 below.
    std::string msg = e.msg;
    if (!e.mark.is_null()) msg += " at line " + std::to_string(e.mark.line + 1);
    return Error("invalid YAML: " + msg);
  } catch (const std::exception& e) {
    return Error(std::string("invalid configuration: ") + e.what());
  }
  return cfg;
}

Result<RelayConfig> loadConfig(const std::string& path, const Environment& env) {
  auto text = readFileWhole(path);
  if (!text) return Error("cannot read the configuration: " + text.error().message());
  auto r = parseConfig(text.value(), env);
  if (!r) return wrap(path, r.error());
  return r;
}

bool isLoopbackLiteral(const std::string& host) {
  // (inet_pton needs no WSAStartup on Windows.)
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Everything after the first slash is cut as one piece, further slashes included: "live/ab/cdef"
// becomes "live/ab/c...". Without a slash the whole path is cut the same way, "abcdefgh" to
// "abcd...". Four bytes or fewer stay whole.
std::string shortenPath(const std::string& path) {
  auto slash = path.find('/');
  if (slash == std::string::npos) {
    return path.size() > 4 ? path.substr(0, 4) + "..." : path;
  }
  std::string out = path.substr(0, slash + 1);
  std::string rest = path.substr(slash + 1);
  if (rest.size() > 4) rest = rest.substr(0, 4) + "...";
  return out + rest;
}

}  // namespace orvelo::mediaserver
