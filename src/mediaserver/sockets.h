// The relay's non-blocking socket calls on either system: BSD sockets on Linux,
// Winsock on Windows. The socket type, its start-up, error codes and their texts
// are the platform's (platform/socket.h). Code above this header never sees errno,
// WSAGetLastError() or SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace orvelo::mediaserver {

// A non-blocking TCP socket that child processes do not inherit; kNoSocket on
// failure (socketError() tells why).
SocketHandle openStreamSocket(int family);

// Takes one pending connection as a non-blocking socket that children do not
// inherit; `peer` (when given) receives its address as the log shows it
// ("192.0.2.7:51000", "[2001:db8::7]:51000"; IPv4 clients of a dual-stack
// listener in IPv4 form). kNoSocket when none is taken.
SocketHandle acceptSocket(SocketHandle listener, std::string* peer = nullptr);

// Connection options of an accepted client: no send delay (Nagle off), and
// keep-alive probes after 30 s of silence, every 10 s, so that a client that
// vanished without a word is noticed.
void tuneConnection(SocketHandle s);

// Sending never raises SIGPIPE; these return the bytes taken, or -1.
std::ptrdiff_t sendSome(SocketHandle s, const char* data, size_t len);
struct OutBuffer {
  const char* data;
  size_t len;
};
constexpr int kMaxOutBuffers = 64;  // per sendBuffers call
std::ptrdiff_t sendBuffers(SocketHandle s, const OutBuffer* buffers, int count);
std::ptrdiff_t recvSome(SocketHandle s, char* data, size_t len);
// Ends the sending direction (the peer reads to the end, then sees the close).
void shutdownSending(SocketHandle s);

// A descriptor held in reserve: when the process runs out, closing it makes
// room to accept a pending connection and refuse it. Linux: /dev/null;
// Windows: an unconnected socket.
SocketHandle spareDescriptor();

// How many descriptors the process may hold (RLIMIT_NOFILE's soft limit on
// Linux); none on Windows, where sockets are kernel handles without a
// per-process cap: there the relay's own connection cap is the only bound.
std::optional<size_t> descriptorLimit();

}  // namespace orvelo::mediaserver
