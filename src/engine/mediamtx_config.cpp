#include "engine/mediamtx_config.h"

namespace orvelo {

std::string quoteRegexp(std::string_view s) {
  static constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string yamlString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string renderMediaMTXConfig(const EngineSettings& settings) {
  const std::string path = yamlString("~^live/" + quoteRegexp(settings.streamKey) + "$");
  return "# Generado por Orvelo. Se regenera en cada arranque.\n"
         "logLevel: info\n"
         "logDestinations: [stdout]\n"
         "\n"
         "api: no\n"
         "metrics: no\n"
         "pprof: no\n"
         "playback: no\n"
         "rtsp: no\n"
         "hls: no\n"
         "webrtc: no\n"
         "srt: no\n"
         "moq: no\n"
         "\n"
         "rtmp: yes\n"
         "rtmpEncryption: \"no\"\n"
         "rtmpAddress: \":" + std::to_string(settings.rtmpPort) + "\"\n"
         "\n"
         "paths:\n"
         "  " + path + ":\n"
         "    source: publisher\n";
}

}  // namespace orvelo
