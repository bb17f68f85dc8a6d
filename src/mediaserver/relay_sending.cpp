// Sending: replies and control messages, and writing a connection's queue out.
#include "mediaserver/relay.h"

namespace orvelo::mediaserver::relay_detail {

void Relay::send(Conn& c, uint32_t csid, uint8_t type, uint32_t msid, const std::string& payload) {
  auto bytes = std::make_shared<std::string>();
  writeChunks(*bytes, csid, type, 0, msid, reinterpret_cast<const uint8_t*>(payload.data()),
              payload.size(), c.sendChunkSize);
  enqueue(c, std::move(bytes), OutKind::Reply);
}

void Relay::sendCommand(Conn& c, uint32_t msid, const std::vector<AmfValue>& values) {
  std::string body;
  if (c.amf3Replies) body += '\0';
  for (const auto& v : values) amf0Encode(body, v);
  send(c, kCsidCommand, c.amf3Replies ? kCommandAmf3 : kCommandAmf0, msid, body);
}

void Relay::sendStatus(Conn& c, uint32_t msid, const std::string& level, const std::string& code,
                       const std::string& description) {
  sendCommand(c, msid,
              {AmfValue::str("onStatus"), AmfValue::num(0), AmfValue::null(),
               AmfValue::object({{"level", AmfValue::str(level)},
                                 {"code", AmfValue::str(code)},
                                 {"description", AmfValue::str(description)}})});
}

void Relay::sendUserControl(Conn& c, uint16_t event, uint32_t value) {
  std::string body;
  body += static_cast<char>(event >> 8);
  body += static_cast<char>(event & 0xFF);
  body += u32be(value);
  send(c, kCsidControl, kUserControl, 0, body);
}

void Relay::updateEvents(Conn& c) {
  poller_->modify(c.fd, c.id, (c.paused ? 0u : Poller::kIn) | (c.pollingOut ? Poller::kOut : 0u));
}

void Relay::flush(Conn& c) {
  while (!c.out.empty()) {
    OutBuffer bufs[kMaxOutBuffers];
    int cnt = c.out.buffers(bufs, kMaxOutBuffers);
    std::ptrdiff_t n = sendBuffers(c.fd, bufs, cnt);
    if (n < 0) {
      int err = socketError();
      if (socketFault(err) == SocketFault::Interrupted) continue;
      if (socketFault(err) == SocketFault::WouldBlock) break;
      close(c, "write error: " + socketErrorText(err));
      return;
    }
    c.lastProgress = now_;
    c.out.sent(static_cast<size_t>(n));
    if (c.role == Conn::Role::Reader && c.path) c.path->bytesSent += static_cast<size_t>(n);
  }
  bool resume = c.paused && c.out.replyCost() <= kReplyQueueBytes / 4;
  if (resume) c.paused = false;
  if (resume || c.pollingOut != !c.out.empty()) {
    c.pollingOut = !c.out.empty();
    updateEvents(c);
  }
  if (c.out.empty() && c.closing && !c.shutDown) {
    // Everything told: let the client read it, then see its close.
    c.shutDown = true;
    shutdownSending(c.fd);
  }
}

}  // namespace orvelo::mediaserver::relay_detail
