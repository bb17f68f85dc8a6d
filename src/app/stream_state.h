// The state of the stream on the local media server, from its control API:
// the `stream` member of the status.
#pragma once

#include <string>

namespace orvelo {

// The `stream` object as JSON text for the stream key's path on the media server
// whose control API listens on 127.0.0.1:apiPort: whether a publisher is sending,
// since when, the video's codec, size and rate, the audio's codec, sample rate and
// channels, the publisher's bitrate, the readers and the publisher's reconnections.
// "null" when the port is 0 or the API does not answer within a short time.
std::string localStreamState(int apiPort, const std::string& streamKey);

// The same from the API's answer for the path: its status code (404: no such path
// yet, which is a stream that is not live) and body.
std::string streamStateFromApi(long status, const std::string& body);

}  // namespace orvelo
