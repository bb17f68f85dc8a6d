// The control API of Orvelo's own media server (orvelo-relay), on loopback: the paths that
// the relay serves and the program asks for, in one place.
#pragma once

#include <string>
#include <string_view>

#include "base/percent.h"

namespace orvelo::relay_api {

// GET: every path's state (the v3 API of the media server that the relay stands in for).
inline constexpr std::string_view kPathsList = "/v3/paths/list";
// GET + a path's name, %-encoded: that path's state.
inline constexpr std::string_view kPathState = "/v3/paths/get/";
// GET + a path's name, %-encoded: that path's live stream as fragmented MP4 (the relay's own).
inline constexpr std::string_view kPreview = "/orvelo/preview/";

// The path that a stream key publishes to.
inline std::string streamPath(std::string_view streamKey) { return "live/" + std::string(streamKey); }

// The address of the state, or of the preview, of the stream that `streamKey` publishes, on
// the API at 127.0.0.1:`apiPort`.
inline std::string streamStateURL(int apiPort, std::string_view streamKey) {
  return "http://127.0.0.1:" + std::to_string(apiPort) + std::string(kPathState) + "live/" +
         percentEncodeSegment(streamKey);
}
inline std::string previewURL(int apiPort, std::string_view streamKey) {
  return "http://127.0.0.1:" + std::to_string(apiPort) + std::string(kPreview) + "live/" +
         percentEncodeSegment(streamKey);
}

}  // namespace orvelo::relay_api
