/*
 * Parses HTTP request heads and builds the answers as text, keeping no state between calls. The
 * request taken from a head is either a preview, for which only the path name is extracted, or a
 * query answered in full from the path snapshots handed in. Both routes check Host and method
 * before they look at the target. Each answer announces that the connection closes after it.
 */
#include "mediaserver/control_api.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/percent.h"
#include "base/relay_api.h"
#include "mediaserver/config.h"

namespace orvelo::mediaserver {
namespace {

using nlohmann::json;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only names of this machine's loopback: a page elsewhere that got a name
// of its own to point at 127.0.0.1 (DNS rebinding) is not answered.
bool loopbackHost(const std::string& hostPort) {
  std::string host = hostPort;
  // "[::1]:9997" gives "::1": the closing bracket is at 4, so three characters from 1 are taken. A
  // request without a Host leaves an empty text, which matches nothing and is refused.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (host.find(':') != std::string::npos) {
    host = host.substr(0, host.find(':'));
  }
  return lower(host) == "localhost" || isLoopbackLiteral(host);
}

// The id goes out as text, so a client that reads JSON numbers as doubles, exact only to 2^53,
// still gets all 64 bits.
json conn(uint64_t id) { return {{"type", "rtmpConn"}, {"id", std::to_string(id)}}; }

json pathJson(const PathSnapshot& p) {
  json readers = json::array();
  for (uint64_t id : p.readerIds) readers.push_back(conn(id));
  json video = nullptr, audio = nullptr;
  if (p.width > 0) video = {{"width", p.width}, {"height", p.height}, {"fps", p.fps}};
  if (p.sampleRate > 0) audio = {{"sampleRate", p.sampleRate}, {"channels", p.channels}};
  return {
      {"name", p.name},
      {"confName", p.confName},
      {"source", p.sourceId ? conn(*p.sourceId) : json(nullptr)},
      {"ready", p.ready},
      {"readyTime", p.readyTime.empty() ? json(nullptr) : json(p.readyTime)},
      {"tracks", p.tracks},
      {"bytesReceived", p.bytesReceived},
      {"bytesSent", p.bytesSent},
      {"readers", readers},
      {"orvelo",
       {{"readerCount", p.readerIds.size()},
        {"publisherAddress", p.publisherAddress.empty() ? json(nullptr) : json(p.publisherAddress)},
        {"video", video},
        {"audio", audio},
        {"bitrateKbps", p.bitrateKbps},
        {"reconnects", p.reconnects},
        {"droppedMessages", p.droppedMessages},
        {"previewCount", p.previews}}},
  };
}

// `extra` is pasted in as it is, so it must be whole header lines, each with its own line end.
// Content-Length counts the bytes of the serialised body.
std::string response(int status, const char* reason, const json& body, const char* extra = "") {
  std::string text = body.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

const char* reason(int status) {
  switch (status) {
    case 404: return "Not Found";
    case 415: return "Unsupported Media Type";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}


}  // namespace

ApiParse parseApiRequest(const std::string& head) {
  ApiParse r;
  auto end = head.find("\r\n\r\n");
  // `complete` stays false until the blank line has arrived. A malformed request line gives
  // `complete` with `error` set, so a caller must look at both.
  if (end == std::string::npos) return r;
  r.complete = true;
  auto eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  // The target lies between the first and the last space: in "GET /v3/paths/list HTTP/1.1" these
  // are at 3 and 18, giving 14 characters from 4. With fewer than two spaces the line is refused.
  if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    r.error = "bad request line";
    return r;
  }
  r.request.method = line.substr(0, sp1);
  r.request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // `end` is where the last field's line end begins, so the loop stops before the blank line; a
  // head without fields has eol == end and skips it.
  for (size_t at = eol + 2; at < end;) {
    size_t next = head.find("\r\n", at);
    std::string field = head.substr(at, next - at);
    auto colon = field.find(':');
    if (colon != std::string::npos && lower(field.substr(0, colon)) == "host") {
      size_t v = field.find_first_not_of(" \t", colon + 1);
      r.request.host = v == std::string::npos ? "" : field.substr(v, field.find_last_not_of(" \t") - v + 1);
    }
    at = next + 2;
  }
  return r;
}

std::string answerApiRequest(const ApiRequest& req, const std::vector<PathSnapshot>& paths) {
  if (!loopbackHost(req.host)) return response(403, "Forbidden", {{"error", "host not allowed"}});
  if (req.method != "GET") return response(405, "Method Not Allowed", {{"error", "only GET"}}, "Allow: GET\r\n");
  std::string target = req.target.substr(0, req.target.find('?'));
  if (target == relay_api::kPathsList) {
    json items = json::array();
    for (const auto& p : paths) items.push_back(pathJson(p));
    return response(200, "OK", {{"pageCount", paths.empty() ? 0 : 1}, {"itemCount", paths.size()}, {"items", items}});
  }
  // rfind from position 0 is a starts-with test. The rest is percent-decoded before it is
  // compared, and a name that cannot be decoded matches nothing and ends in the 404.
  if (target.rfind(relay_api::kPathState, 0) == 0) {
    const auto name = percentDecodePath(std::string_view(target).substr(relay_api::kPathState.size()));
    for (const auto& p : paths) {
      if (name && p.name == *name) return response(200, "OK", pathJson(p));
    }
    return response(404, "Not Found", {{"error", "path not found"}});
  }
  return response(404, "Not Found", {{"error", "not found"}});
}

std::optional<std::string> previewPathName(const ApiRequest& req) {
  // These are the checks of answerApiRequest, so a preview request refused here gets its 403 or
  // 405 there.
  if (!loopbackHost(req.host) || req.method != "GET") return std::nullopt;
  std::string target = req.target.substr(0, req.target.find('?'));
  if (target.rfind(relay_api::kPreview, 0) != 0) return std::nullopt;
  return percentDecodePath(std::string_view(target).substr(relay_api::kPreview.size()));
}

std::string previewHead(const std::string& codecs) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4; codecs=\"" + codecs +
         "\"\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

std::string apiError(int status, const std::string& message) {
  return response(status, reason(status), {{"error", message}});
}

std::string apiTrackName(const std::string& codec) {
  // Names without an entry here, such as H264, pass through unchanged.
  if (codec == "HEVC") return "H265";
  if (codec == "AAC") return "MPEG-4 Audio";
  if (codec == "MP3") return "MPEG-1/2 Audio";
  return codec;
}

}  // namespace orvelo::mediaserver
