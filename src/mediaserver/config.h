// The relay's configuration: the media server file (mediamtx.yml) that the
// engine writes, read and checked before anything is opened.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace orvelo::mediaserver {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// One entry of `paths`: a literal path, or (name starting with "~") a regular
// expression in RE2 syntax that must match the whole requested path.
struct PathRule {
  std::string name;                   // as written in the file
  std::shared_ptr<const re2::RE2> re;  // set for "~" names
  bool matches(const std::string& path) const;
};

struct RelayConfig {
  LogLevel logLevel = LogLevel::Info;
  std::string host;   // empty: every local address, IPv4 and IPv6
  int port = 1935;
  std::string address = ":1935";  // rtmpAddress as written
  // The read-only control API (HTTP/JSON), on a loopback address only.
  bool api = false;
  std::string apiHost = "127.0.0.1";
  int apiPort = 9997;
  std::string apiAddress = "127.0.0.1:9997";
  std::vector<PathRule> paths;

  // True when some entry of `paths` accepts the path.
  bool accepts(const std::string& path) const;
};

// The value of an environment variable, if it is set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnvironment(const std::string& name);

// Parses the text of a configuration file. As the media server it stands in
// for does, a variable MTX_ plus a key in capitals (MTX_RTMPADDRESS) takes the
// place of that key's value in the file, and is checked the same way; a list
// is given with commas (MTX_LOGDESTINATIONS=stdout). Never throws.
Result<RelayConfig> parseConfig(const std::string& text, const Environment& env = processEnvironment);

// Reads and parses a file; its name (UTF-8) starts the error messages.
Result<RelayConfig> loadConfig(const std::string& path, const Environment& env = processEnvironment);

// Whether `host` is a loopback address literal: 127.0.0.0/8 or ::1.
bool isLoopbackLiteral(const std::string& host);

// A path made safe for the log: each element past the first (the stream
// name, which is the secret key) is cut to its first characters.
std::string shortenPath(const std::string& path);

}  // namespace orvelo::mediaserver
