#include "app/localip.h"

// winsock2.h must come before iphlpapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace orvelo {

std::optional<std::vector<NetInterface>> systemInterfaces() {
  // The list's size is known only by asking; it can grow between two calls.
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return std::nullopt;

  // One entry per adapter, in the system's order, each with its unicast addresses.
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetInterface n;
    n.name = a->AdapterName ? a->AdapterName : "";  // the adapter's GUID
    n.up = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    n.addresses.emplace();
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        n.addresses->emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        n.addresses->emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace orvelo
