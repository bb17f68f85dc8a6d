// The client side of RTMP as the benchmark's tools speak it: the plain
// handshake, the commands of a player and of a publisher, acknowledgements,
// and a blocking connection that hands over the server's messages one by one.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mediaserver/amf.h"
#include "mediaserver/chunk.h"

namespace orvelo::bench {

using mediaserver::AmfValue;
using mediaserver::Message;

struct RtmpUrl {
  std::string host, port, app, name;
  std::string tcUrl() const { return "rtmp://" + host + ":" + port + "/" + app; }
};
// rtmp://HOST:PORT/APP/NAME
std::optional<RtmpUrl> parseRtmpUrl(const std::string& url);

// A TCP socket to the URL's server with TCP_NODELAY, bound first to
// `source` (an IPv4 address) when given. Non-blocking sockets return with
// the connect in progress. -1 on failure, with the reason on stderr.
int dialTcp(const RtmpUrl& url, const std::string& source = "", bool nonBlocking = false);

// C0 + C1 of the plain handshake; the server answers with S0 + S1 + S2.
std::string handshakeHello();
constexpr size_t kServerHelloSize = 1 + 2 * 1536;

// A protocol control message (Set Chunk Size, Acknowledgement, ...) on the
// control chunk stream, and a command message on the command chunk stream,
// both in 128-byte chunks.
std::string controlMessage(uint8_t type, const std::string& body);
std::string commandMessage(const std::vector<AmfValue>& values, uint32_t streamId);

// What a player sends after C2 without waiting for answers: connect,
// createStream and play on stream 1 (the first stream every server gives).
std::string playRequest(const RtmpUrl& url);

// The acknowledgements a peer owes the server: after each window of bytes
// received (the size set by the server's Window Acknowledgement Size), an
// Acknowledgement message.
class AckKeeper {
 public:
  void onMessage(const Message& m);
  // Counts `n` received bytes; returns the Acknowledgement to send, if due.
  std::string received(size_t n);

 private:
  uint32_t window_ = 0;
  uint64_t received_ = 0, acked_ = 0;
};

// A blocking connection after the handshake. Control messages are handled
// on the way (acknowledgements, pings) and delivered as well.
class Client {
 public:
  // Connects and shakes hands; check ok(). Reads and writes time out after 15 s.
  explicit Client(const RtmpUrl& url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  bool send(const std::string& bytes);
  // The next message; with `wait` false, only one already received or
  // readable now. False when there is none, or on end or error (then ok()
  // turns false).
  bool next(Message& m, bool wait = true);
  // Reads until the answer to transaction `txid` (_result or _error), or
  // until onStatus when txid is 0; returns the command's values.
  std::optional<std::vector<AmfValue>> await(double txid);
  // Unblocks a read in another thread; the connection ends.
  void shutdown();

 private:
  bool fill(bool wait);

  int fd_ = -1;
  std::string error_;
  std::string in_;
  mediaserver::ChunkReader reader_;
  std::deque<Message> ready_;
  AckKeeper acks_;
};

}  // namespace orvelo::bench
