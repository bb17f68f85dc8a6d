// The read-only control API: HTTP/JSON answers in the shape of the media
// server's v3 API (GET /v3/paths/list, GET /v3/paths/get/{name}), with what
// that API does not carry under "orvelo". The relay's loop does the socket
// work; this unit reads requests and writes answers.
//
// GET /orvelo/preview/{name} is the path's live stream for a preview in the
// panel: 200 with video/mp4 (its codecs parameter naming the tracks), no
// length and the connection closing at its end; the body is fragmented MP4
// (fmp4_stream.h) from the latest key frame on, for as long as the client
// reads it and the stream's codec records stay those of its start. The
// client is one more reader, with a reader's bounds. Refused with a JSON
// error: 404 when the path is not publishing (or has no audio or video
// yet), 415 when its video is in a codec the preview cannot show (or it
// has no track it can), 503 when kMaxPreviews are open.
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
  std::vector<uint64_t> readerIds;  // readers of the stream, previews not among them
  // Beyond the v3 shape.
  std::string publisherAddress;
  int width = 0, height = 0;
  double fps = 0;
  int sampleRate = 0, channels = 0;
  double bitrateKbps = 0;
  uint64_t reconnects = 0;
  uint64_t droppedMessages = 0;  // audio and video that did not belong to the tracks, data other than metadata
  size_t previews = 0;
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

// The path name of a preview request; nothing for any other request, or one
// that answerApiRequest refuses (method, host).
std::optional<std::string> previewPathName(const ApiRequest& req);
// The head of a preview's answer, for the codecs parameter of its type.
std::string previewHead(const std::string& codecs);
// An answer with a status of 400 and above and {"error": message}.
std::string apiError(int status, const std::string& message);

// The name a track gets in the API for a codec name from media.h.
std::string apiTrackName(const std::string& codec);

}  // namespace orvelo::mediaserver
