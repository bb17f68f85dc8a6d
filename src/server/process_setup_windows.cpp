#include "server/process_setup.h"

#include <windows.h>

namespace orvelo {

namespace {

// Manual-reset events: set once, seen by every waiter.
HANDLE stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE stopDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

}  // namespace

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stopRequested);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns, and the system ends it anyway after a few
      // seconds (five for a closed console): hold it until the media server is stopped.
      ::SetEvent(stopRequested);
      ::WaitForSingleObject(stopDone, 20000);
      return TRUE;
    default:
      return FALSE;
  }
}

void watchStopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void waitForStopRequest() { ::WaitForSingleObject(stopRequested, INFINITE); }

void stopCompleted() { ::SetEvent(stopDone); }

}  // namespace orvelo
