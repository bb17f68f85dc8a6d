// The system's socket headers (sockaddr, getaddrinfo, inet_pton, ...), for
// the few files that work with addresses; the rest of the relay uses
// "mediaserver/sockets.h" alone.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <string>

namespace orvelo::mediaserver {

// "192.0.2.7:1935" or "[2001:db8::7]:1935"; an IPv4-mapped IPv6 address is
// shown in its IPv4 form.
std::string addressText(const sockaddr_storage& ss);

}  // namespace orvelo::mediaserver
