/*
 * Sets process-wide signal and descriptor state, copies arguments and trims the heap.
 */
#include "platform/process_setup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

namespace orvelo {

void prepareProcess() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Every thread started afterwards inherits the mask.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  // Raising the soft limit this far needs no privilege; on failure the inherited limit stays.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

// The 0 asks for no spare room at the heap's top.
void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace orvelo
