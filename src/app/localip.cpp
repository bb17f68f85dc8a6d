#include "app/localip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orvelo {

std::optional<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // getifaddrs gives one entry per address; interfaces are gathered in the order in
  // which they first appear (the link-layer entries come first, in index order).
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetInterface n;
      n.name = a->ifa_name;
      n.up = (a->ifa_flags & IFF_UP) != 0;
      n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      n.addresses.emplace();
      out.push_back(std::move(n));
      it = out.end() - 1;
    }
    const sockaddr* sa = a->ifa_addr;
    if (!sa) continue;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      it->addresses->emplace_back(b, b + 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      it->addresses->emplace_back(b, b + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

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
