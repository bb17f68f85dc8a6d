#include "server/listen_address.h"

#include <algorithm>

namespace orvelo {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& text) {
  Error bad("dirección de escucha no válida: \"" + text + "\" (se espera HOST:PUERTO)");
  std::string host, port;
  if (allDigits(text)) {
    port = text;
  } else if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty() || host.find(':') == std::string::npos) return bad;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 literal is ambiguous with its port: brackets are required.
    if (host.find(':') != std::string::npos || host.find_first_of(" []/") != std::string::npos)
      return bad;
  }
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return bad;
  if (host == "*") host.clear();
  return ListenAddress{host, std::stoi(port)};
}

std::string formatListenAddress(const ListenAddress& a) {
  std::string host = a.host.empty() ? "*" : a.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(a.port);
}

}  // namespace orvelo
