// The read-only control API: HTTP/JSON answers in the shape of the media
// server's v3 API (GET /v3/paths/list, GET /v3/paths/get/{name}), with what
// that API does not carry under "orvelo". The relay's loop does the socket
// work; this unit reads requests and writes answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvelo::mediaserver {

// One active path as the API shows it.
struct PathSnapshot {
  std::string name, confName;
  bool ready = false;
  std::string readyTime;  // RFC 3339, UTC; empty when not ready
  std::optional<uint64_t> sourceId;
  std::vector<std::string> tracks;  // "H264", "H265", "MPEG-4 Audio", ...
  uint64_t bytesReceived = 0, bytesSent = 0;
  std::vector<uint64_t> readerIds;
  // Beyond the v3 shape.
  std::string publisherAddress;
  int width = 0, height = 0;
  double fps = 0;
  int sampleRate = 0, channels = 0;
  double bitrateKbps = 0;
  uint64_t reconnects = 0;
  uint64_t droppedMessages = 0;  // audio and video that did not belong to the tracks
};

struct ApiRequest {
  std::string method, target, host;
};

// A whole request head (up to the blank line) parsed, nothing when more
// bytes are needed, or an error text when it can never be one.
struct ApiParse {
  bool complete = false;
  std::string error;
  ApiRequest request;
};
ApiParse parseApiRequest(const std::string& head);

// The whole HTTP answer to a request, given the paths of the moment.
std::string answerApiRequest(const ApiRequest& req, const std::vector<PathSnapshot>& paths);

// The name a track gets in the API for a codec name from media.h.
std::string apiTrackName(const std::string& codec);

}  // namespace orvelo::mediaserver
