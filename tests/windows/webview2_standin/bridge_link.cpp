// Winsock's headers go before windows.h, which the header includes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bridge_link.h"

#include <thread>

namespace orvelo {

struct BridgeLink::State {
  SOCKET socket = INVALID_SOCKET;
  std::mutex sending;
  HWND window = nullptr;
  UINT message = 0;
};

std::unique_ptr<BridgeLink> BridgeLink::connect(const std::string& address, HWND window, UINT message,
                                                std::string* why) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *why = "WSAStartup failed";
    return nullptr;
  }
  const size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    *why = "cannot resolve " + address;
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->window = window;
  state->message = message;
  state->socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool connected =
      state->socket != INVALID_SOCKET && ::connect(state->socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) {
    *why = "cannot connect to the bridge at " + address + " (error " + std::to_string(WSAGetLastError()) + ")";
    if (state->socket != INVALID_SOCKET) closesocket(state->socket);
    return nullptr;
  }
  std::thread([state] {
    std::string pending;
    char buffer[65536];
    while (true) {
      const int n = recv(state->socket, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        auto* line = new nlohmann::json(nlohmann::json::parse(pending.substr(0, end), nullptr, false));
        pending.erase(0, end + 1);
        if (!PostMessageW(state->window, state->message, 0, reinterpret_cast<LPARAM>(line))) delete line;
      }
    }
  }).detach();
  return std::unique_ptr<BridgeLink>(new BridgeLink(state));
}

BridgeLink::~BridgeLink() {
  std::lock_guard lock(state_->sending);
  shutdown(state_->socket, SD_BOTH);
  closesocket(state_->socket);
  state_->socket = INVALID_SOCKET;
}

void BridgeLink::send(const nlohmann::json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(state_->sending);
  for (size_t sent = 0; sent < text.size();) {
    const int n = ::send(state_->socket, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace orvelo
