#include <malloc.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cstdlib>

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

void randomBytes(uint8_t* p, size_t n) {
  // A short read is padded.
  ssize_t got = ::getrandom(p, n, GRND_NONBLOCK);
  for (size_t i = got > 0 ? static_cast<size_t>(got) : 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand());
}

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace orvelo::mediaserver
