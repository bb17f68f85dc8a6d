// What orvelo-server needs from the system around main: its arguments, and the request
// to stop, which it answers by stopping the media server before the process ends.
#pragma once

#include <string>
#include <vector>

namespace orvelo {

// The command-line arguments after the program's name, as UTF-8 text (on Windows read
// from the wide command line: argv is in the ANSI code page there).
std::vector<std::string> programArguments(int argc, char** argv);

// Sets the process up, first thing in main: for waitForStopRequest and, on Windows, for
// UTF-8 text on the console.
void prepareProcess();

// Blocks until the program is asked to stop: SIGTERM or SIGINT on POSIX; Ctrl+C,
// Ctrl+Break, closing the console window, logging off or shutting down on Windows.
void waitForStopRequest();

// Called once the program has stopped what it runs. On Windows closing the console,
// logging off and shutting down end the process as soon as the console handler
// returns: the handler waits for this (within the few seconds that the system allows).
void stopCompleted();

#ifdef _WIN32
// The console control handler that prepareProcess installs, as the system calls it on a
// thread of its own for each console event; nonzero when the event is handled.
int __stdcall onConsoleEvent(unsigned long event);
#endif

}  // namespace orvelo
