#include "mediaserver/server.h"

#include "mediaserver/relay.h"

namespace orvelo::mediaserver {

Result<std::unique_ptr<Server>> Server::open(const RelayConfig& cfg, Log& log) {
  auto l = openListener(cfg.host, cfg.port);
  if (!l) return Error("cannot listen on " + cfg.address + ": " + l.error().message());
  Listener api;
  if (cfg.api) {
    auto a = openListener(cfg.apiHost, cfg.apiPort);
    if (!a) {
      closeSocket(l.value().fd);
      return Error("cannot listen on the API address " + cfg.apiAddress + ": " + a.error().message());
    }
    api = a.value();
  }
  return std::unique_ptr<Server>(new relay_detail::Relay(cfg, log, l.value(), api));
}

}  // namespace orvelo::mediaserver
