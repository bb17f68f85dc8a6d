#include "app/status.h"

#include <nlohmann/json.hpp>

namespace orvelo {

std::string toJson(const Status& s) {
  nlohmann::ordered_json j;
  j["running"] = s.Running;
  j["error"] = s.Error;
  j["stream_key"] = s.StreamKey;
  j["local_ip"] = s.LocalIP;
  j["server_url"] = s.ServerURL;
  j["rtmp_play"] = s.RTMPPlay;
  j["version"] = s.Version;
  j["remote_url"] = s.RemoteURL;
  auto stream = nlohmann::ordered_json::parse(s.Stream, nullptr, false);
  j["stream"] = stream.is_object() ? stream : nlohmann::ordered_json(nullptr);
  // Bytes that are not UTF-8 (a hand-edited key, say) become U+FFFD instead of failing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvelo
