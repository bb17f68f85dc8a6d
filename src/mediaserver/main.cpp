// orvelo-relay PATH/mediamtx.yml: the RTMP relay that the engine runs.
#include <signal.h>
#include <sys/resource.h>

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
  // Service managers and desktop sessions hand down a soft limit of 1024
  // descriptors; take what the hard limit allows (the connection cap is
  // derived from it).
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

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
