// orvelo-relay PATH/mediamtx.yml: the RTMP relay that the engine runs.
#include <signal.h>

#include <cstdio>

#include "mediaserver/config.h"
#include "mediaserver/log.h"
#include "mediaserver/server.h"

using namespace orvelo::mediaserver;

int main(int argc, char** argv) {
  Log log;
  if (argc != 2) {
    log.error("usage: orvelo-relay PATH/mediamtx.yml");
    return 2;
  }
  // Termination is read from a signalfd inside the loop; writes to closed
  // sockets must fail with EPIPE instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = loadConfig(argv[1]);
  if (!cfg) {
    log.error("configuration error: " + cfg.error().message());
    return 1;
  }
  log.setLevel(cfg.value().logLevel);
  auto server = Server::open(cfg.value(), log);
  if (!server) {
    log.error(server.error().message());
    return 1;
  }
  return server.value()->run();
}
