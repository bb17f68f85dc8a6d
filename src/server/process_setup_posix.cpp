#include "server/process_setup.h"

#include <pthread.h>
#include <signal.h>

namespace orvelo {

namespace {

// SIGTERM and SIGINT are blocked in every thread and taken by sigwait; the engine's
// children start with an empty mask and default dispositions.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void onBrokenPipe(int) {}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void prepareProcess() {
  // Every thread started afterwards inherits the mask.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction pipeAction {};
  sigemptyset(&pipeAction.sa_mask);
  pipeAction.sa_handler = onBrokenPipe;  // a client that went away is not fatal
  sigaction(SIGPIPE, &pipeAction, nullptr);
}

void waitForStopRequest() {
  const sigset_t stops = stopSignals();
  int sig = 0;
  sigwait(&stops, &sig);
}

void stopCompleted() {}

}  // namespace orvelo
