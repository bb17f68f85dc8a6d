#include "app/stream_state.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/http_client.h"
#include "base/relay_api.h"

namespace orvelo {
namespace {

using Json = nlohmann::ordered_json;

// The API answers on loopback within a millisecond; a server that does not is
// reported as unknown rather than holding up the panel's poll.
constexpr std::chrono::milliseconds kTimeout{300};
constexpr size_t kMaxBody = 256 * 1024;

// "H264" -> "H.264", "MPEG-4 Audio" -> "AAC": the names the panel shows.
std::string codecName(const std::string& track) {
  if (track == "H264") return "H.264";
  if (track == "H265") return "H.265";
  if (track == "MPEG-4 Audio") return "AAC";
  if (track == "MPEG-1/2 Audio") return "MP3";
  return track;
}

bool isAudio(const std::string& track) { return track.find("Audio") != std::string::npos || track == "Opus"; }

}  // namespace

std::string streamStateFromApi(long status, const std::string& body) {
  Json s;
  s["live"] = false;
  s["since"] = nullptr;
  s["video"] = nullptr;
  s["audio"] = nullptr;
  s["bitrate_kbps"] = 0;
  s["readers"] = 0;
  s["reconnects"] = 0;
  if (status == 404) return s.dump();
  if (status != 200) return "null";
  Json p = Json::parse(body, nullptr, false);
  if (!p.is_object()) return "null";
  const Json& extra = p.contains("orvelo") && p["orvelo"].is_object() ? p["orvelo"] : Json::object();
  auto number = [](const Json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key] : Json(0); };
  s["live"] = p.value("ready", false);
  if (s["live"] == true && p.contains("readyTime") && p["readyTime"].is_string()) s["since"] = p["readyTime"];
  std::string video, audio;
  if (p.contains("tracks") && p["tracks"].is_array()) {
    for (const auto& t : p["tracks"]) {
      if (!t.is_string()) continue;
      (isAudio(t.get<std::string>()) ? audio : video) = codecName(t.get<std::string>());
    }
  }
  if (!video.empty()) {
    const Json& v = extra.contains("video") && extra["video"].is_object() ? extra["video"] : Json::object();
    s["video"] = {{"codec", video}, {"width", number(v, "width")}, {"height", number(v, "height")}, {"fps", number(v, "fps")}};
  }
  if (!audio.empty()) {
    const Json& a = extra.contains("audio") && extra["audio"].is_object() ? extra["audio"] : Json::object();
    s["audio"] = {{"codec", audio}, {"sample_rate", number(a, "sampleRate")}, {"channels", number(a, "channels")}};
  }
  s["bitrate_kbps"] = number(extra, "bitrateKbps");
  s["readers"] = number(extra, "readerCount");
  s["reconnects"] = number(extra, "reconnects");
  return s.dump();
}

std::string localStreamState(int apiPort, const std::string& streamKey) {
  if (apiPort <= 0) return "null";
  HttpRequest request;
  request.url = relay_api::streamStateURL(apiPort, streamKey);
  request.connectTimeout = kTimeout;
  request.deadline = kTimeout;
  std::string body;
  request.onBody = [&body](const char* data, size_t size) {
    body.append(data, size);
    return body.size() <= kMaxBody;
  };
  const HttpOutcome outcome = httpTransfer(request);
  if (outcome.end != HttpOutcome::End::Complete) return "null";
  return streamStateFromApi(outcome.status, body);
}

}  // namespace orvelo
