#include "app/localip.h"

#include <cstring>

namespace orvelo {

namespace {

// The IPv4 address held by 4 bytes or by an IPv4-mapped IPv6 address.
std::optional<std::vector<uint8_t>> asIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), prefix, 12) == 0)
      return std::vector<uint8_t>(ip.begin() + 12, ip.end());
  }
  return std::nullopt;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string pickLANAddress(const std::vector<NetInterface>& interfaces) {
  std::string fallback;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || !iface.addresses) continue;
    for (const auto& ip : *iface.addresses) {
      auto v4 = asIPv4(ip);
      if (!v4 || (*v4)[0] == 127) continue;  // no IP, not IPv4, or loopback
      std::string text = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
                         std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
      if (startsWith(text, "192.168.") || startsWith(text, "10.")) return text;
      if (fallback.empty()) fallback = text;
    }
  }
  return fallback;
}

std::string localIP(const InterfaceLister& lister) {
  auto interfaces = lister ? lister() : systemInterfaces();
  if (!interfaces) return "";
  return pickLANAddress(*interfaces);
}

}  // namespace orvelo
