// What the panel shows, and what a device answers to a status request.
#pragma once

#include <string>

namespace orvelo {

struct Status {
  bool Running = false;
  std::string Error;
  std::string StreamKey;
  std::string LocalIP;
  std::string ServerURL;
  std::string RTMPPlay;
  std::string Version;
  std::string RemoteURL;
  // The live state of the stream, as the JSON text of an object, or "null" when it
  // is unknown (the server does not run or does not answer).
  std::string Stream = "null";
  bool operator==(const Status&) const = default;
};

// The JSON object with the eight keys in their fixed order, every key always written,
// and `stream` after them.
std::string toJson(const Status& s);

}  // namespace orvelo
