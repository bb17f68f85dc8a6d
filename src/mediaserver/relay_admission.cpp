// Admission and limits: accepting, refusing the excess, request and memory budgets.
#include "mediaserver/relay.h"

namespace orvelo::mediaserver::relay_detail {

void Relay::acceptAll() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    std::string peer;
    SocketHandle fd = acceptSocket(listener_.fd, &peer);
    if (fd != kNoSocket) {
      admit(fd, std::move(peer));
      continue;
    }
    int err = socketError();
    SocketFault fault = socketFault(err);
    if (fault == SocketFault::Interrupted || fault == SocketFault::Aborted) continue;
    if (fault == SocketFault::OutOfDescriptors) {
      refusePending();
    } else if (fault != SocketFault::WouldBlock && lines_.allow("accept", now_)) {
      log_.error("[RTMP] accept failed: " + socketErrorText(err));
    }
    return;
  }
}

void Relay::refusePending() {
  // Out of descriptors (something else holds them): take what is pending with
  // the spare descriptor and drop it, so the listener does not stay readable.
  // Without a spare, stop listening for a moment instead of spinning.
  size_t refused = 0;
  while (reserveFd_ != kNoSocket && refused < kAcceptsPerTurn) {
    closeSocket(reserveFd_);
    SocketHandle c = acceptSocket(listener_.fd);
    reserveFd_ = spareDescriptor();
    if (c == kNoSocket) break;
    closeSocket(c);
    ++refused;
  }
  if (reserveFd_ == kNoSocket && !listenerPaused_) {
    listenerPaused_ = true;
    listenerResume_ = now_ + 1s;
    poller_->remove(listener_.fd);
  }
  if (lines_.allow("too many open files", now_)) {
    log_.error("[RTMP] too many open files: connections are refused until some close");
  }
}

void Relay::admit(SocketHandle fd, std::string peer) {
  std::string addr = addressGroup(peer);
  const char* refusal = nullptr;
  bool crowded = admission_.size() >= unprovenCap() / 2;
  if (crowded && admission_.inGroup(addr) >= kUnprovenPerAddress) {
    refusal = "too many connections from this address";
  } else if (live_ >= maxConns_ && admission_.size() == 0) {
    refusal = "too many connections";
  }
  if (refusal) {
    closeSocket(fd);
    if (lines_.allow(addr, now_)) log_.warn("[RTMP] connection from " + peer + " refused: " + refusal);
    return;
  }
  if (admission_.size() >= unprovenCap() || live_ >= maxConns_) {
    close(*conns_.at(*admission_.victim(now_)), "made room for a new connection");
  }
  tuneConnection(fd);
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->fd = fd;
  c->peer = std::move(peer);
  c->addr = std::move(addr);
  c->created = c->lastRecv = c->lastProgress = c->tokensAt = now_;
  c->reader.setPendingLimit(kPendingUnproven);
  admission_.add(c->id, c->addr, now_);
  ++live_;
  watch(fd, c->id, Poller::kIn);
  connLog(*c, LogLevel::Info, "opened");
  conns_.emplace(c->id, std::move(c));
}

void Relay::prove(Conn& c) {
  if (c.proven) return;
  c.proven = true;
  admission_.remove(c.id);
}

bool Relay::takeRequest(Conn& c) {
  double elapsed = std::chrono::duration<double>(now_ - c.tokensAt).count();
  c.tokensAt = now_;
  c.requestTokens = std::min(kRequestBurst, c.requestTokens + elapsed * kRequestsPerSecond);
  if (c.requestTokens < 1) return false;
  c.requestTokens -= 1;
  return true;
}

void Relay::accountPending(Conn& c) {
  if (c.publisherAllowance || c.dead) return;
  size_t now = c.reader.pending();
  poolUsed_ = poolUsed_ - c.poolShare + now;
  c.poolShare = now;
}

void Relay::connLog(Conn& c, LogLevel level, const std::string& msg) {
  // Debug lines are asked for by whoever reads them; they take nothing from
  // the budget of the lines written by default.
  if (!log_.enabled(level)) return;
  if (c.proven || level == LogLevel::Debug || lines_.allow(c.addr, now_)) log_.write(level, c.log() + msg);
}

}  // namespace orvelo::mediaserver::relay_detail
