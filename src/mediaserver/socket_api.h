// Addresses as the relay's log shows them, for the few files that work with
// addresses (sockaddr, getaddrinfo, inet_pton, ... come with the platform's
// socket header).
#pragma once

#include "platform/socket.h"

#include <string>

namespace orvelo::mediaserver {

// "192.0.2.7:1935" or "[2001:db8::7]:1935"; an IPv4-mapped IPv6 address is
// shown in its IPv4 form.
std::string addressText(const sockaddr_storage& ss);

}  // namespace orvelo::mediaserver
