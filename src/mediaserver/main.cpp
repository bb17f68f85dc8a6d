// orvelo-relay PATH/mediamtx.yml: the RTMP relay that the engine runs.
#include "mediaserver/config.h"
#include "mediaserver/log.h"
#include "mediaserver/server.h"
#include "platform/process_setup.h"

using namespace orvelo;
using namespace orvelo::mediaserver;

int main(int argc, char** argv) {
  prepareProcess();
  Log log;
  auto args = programArguments(argc, argv);
  if (args.size() != 1) {
    log.error("usage: orvelo-relay PATH/mediamtx.yml");
    return 2;
  }
  auto cfg = loadConfig(args[0]);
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
