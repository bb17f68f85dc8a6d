// The relay's sockets on either system, behind one set of calls: BSD sockets
// on Linux, Winsock on Windows. Code above this header never sees errno,
// WSAGetLastError() or SIGPIPE; the system's socket headers it sees only where
// it works with addresses (socket_api.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvelo::mediaserver {

// A descriptor on Linux, a SOCKET on Windows; both fit, and both systems'
// "no socket" (-1, INVALID_SOCKET) is kNoSocket.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Makes sockets usable: WSAStartup on Windows, once for the process; nothing
// on Linux. Every function here that opens a socket calls it.
void useSockets();

void closeSocket(Socket s);

// The error code of the last failed socket call of this thread (errno, or
// WSAGetLastError() on Windows), what kind of failure it is, and its text.
int socketError();
enum class SocketFault {
  WouldBlock,        // nothing to read, or no room to write, now
  Interrupted,       // try again at once
  Aborted,           // a pending connection went away before accept
  OutOfDescriptors,  // the process (or the system) cannot open another socket
  Other,
};
SocketFault socketFault(int err);
std::string socketErrorText(int err);

// A non-blocking TCP socket that child processes do not inherit; kNoSocket on
// failure (socketError() tells why).
Socket openStreamSocket(int family);

// Takes one pending connection as a non-blocking socket that children do not
// inherit; `peer` (when given) receives its address as the log shows it
// ("192.0.2.7:51000", "[2001:db8::7]:51000"; IPv4 clients of a dual-stack
// listener in IPv4 form). kNoSocket when none is taken.
Socket acceptSocket(Socket listener, std::string* peer = nullptr);

// Connection options of an accepted client: no send delay (Nagle off), and
// keep-alive probes after 30 s of silence, every 10 s, so that a client that
// vanished without a word is noticed.
void tuneConnection(Socket s);

// Sending never raises SIGPIPE; these return the bytes taken, or -1.
std::ptrdiff_t sendSome(Socket s, const char* data, size_t len);
struct OutBuffer {
  const char* data;
  size_t len;
};
constexpr int kMaxOutBuffers = 64;  // per sendBuffers call
std::ptrdiff_t sendBuffers(Socket s, const OutBuffer* buffers, int count);
std::ptrdiff_t recvSome(Socket s, char* data, size_t len);
// Ends the sending direction (the peer reads to the end, then sees the close).
void shutdownSending(Socket s);

// A descriptor held in reserve: when the process runs out, closing it makes
// room to accept a pending connection and refuse it. Linux: /dev/null;
// Windows: an unconnected socket.
Socket spareDescriptor();

// How many descriptors the process may hold (RLIMIT_NOFILE's soft limit on
// Linux); none on Windows, where sockets are kernel handles without a
// per-process cap: there the relay's own connection cap is the only bound.
std::optional<size_t> descriptorLimit();

}  // namespace orvelo::mediaserver
