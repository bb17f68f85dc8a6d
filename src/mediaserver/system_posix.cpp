#include <signal.h>
#include <sys/resource.h>

#include "mediaserver/system.h"

namespace orvelo::mediaserver {

void prepareProcess() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Writes to closed sockets fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::vector<std::filesystem::path> programArguments(int argc, char** argv) {
  return std::vector<std::filesystem::path>(argv + 1, argv + argc);
}

}  // namespace orvelo::mediaserver
