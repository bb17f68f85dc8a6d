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
  bool operator==(const Status&) const = default;
};

// The JSON object with the eight keys in their fixed order, every key always written.
std::string toJson(const Status& s);

}  // namespace orvelo
