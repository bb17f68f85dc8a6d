#include "server/process_setup.h"

#include <signal.h>

namespace orvelo {

namespace {

// SIGTERM and SIGINT, which prepareProcess blocked in every thread, are taken by sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void watchStopRequests() {}

void waitForStopRequest() {
  const sigset_t stops = stopSignals();
  int sig = 0;
  sigwait(&stops, &sig);
}

void stopCompleted() {}

}  // namespace orvelo
