// How orvelo-server hears that it is asked to stop, which it answers by stopping the media
// server before the process ends.
#pragma once

namespace orvelo {

// Starts taking stop requests, right after prepareProcess: on Windows the console control
// handler is installed (POSIX takes the signals that prepareProcess blocked).
void watchStopRequests();

// Blocks until the program is asked to stop: SIGTERM or SIGINT on POSIX; Ctrl+C,
// Ctrl+Break, closing the console window, logging off or shutting down on Windows.
void waitForStopRequest();

// Called once the program has stopped what it runs. On Windows closing the console,
// logging off and shutting down end the process as soon as the console handler
// returns: the handler waits for this (within the few seconds that the system allows).
void stopCompleted();

#ifdef _WIN32
// The console control handler that watchStopRequests installs, as the system calls it on
// a thread of its own for each console event; nonzero when the event is handled.
int __stdcall onConsoleEvent(unsigned long event);
#endif

}  // namespace orvelo
