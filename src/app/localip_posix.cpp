#include "app/localip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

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

}  // namespace orvelo
