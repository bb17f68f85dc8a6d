// The PC's address on the local network, shown in the panel and used in the RTMP URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvelo {

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address's IP as 4 or 16 bytes; empty for an address that carries no IP.
  // nullopt when the interface's addresses could not be listed.
  std::optional<std::vector<std::vector<uint8_t>>> addresses;
};

// The system's interfaces in the system's order; nullopt when they cannot be listed.
using InterfaceLister = std::function<std::optional<std::vector<NetInterface>>()>;
std::optional<std::vector<NetInterface>> systemInterfaces();

// The first IPv4 address (IPv4-mapped IPv6 included) of an up, non-loopback interface
// that starts with "192.168." or "10."; else the first other IPv4 address; else "".
std::string pickLANAddress(const std::vector<NetInterface>& interfaces);

// pickLANAddress of the lister's interfaces (the system's by default); "" when they
// cannot be listed.
std::string localIP(const InterfaceLister& lister = {});

}  // namespace orvelo
