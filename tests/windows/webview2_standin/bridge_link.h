// The stand-in runtime's connection to the page's browser on the Linux side
// (tests/windows/chromium_bridge): JSON lines over loopback TCP.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace orvelo {

class BridgeLink {
 public:
  // Connects to `address` ("port" or "host:port"); each line that comes is posted to `window`
  // as `message` with a new nlohmann::json* in its LPARAM, which the window deletes. Null,
  // with `why` said, when it cannot connect.
  static std::unique_ptr<BridgeLink> connect(const std::string& address, HWND window, UINT message,
                                             std::string* why);
  // Closes the connection; the reading thread ends by itself.
  ~BridgeLink();

  void send(const nlohmann::json& line);

 private:
  struct State;
  explicit BridgeLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Base64 of `bytes`, as the bridge takes a body.
std::string base64(const std::string& bytes);

}  // namespace orvelo
