// What every program does with its own process first thing in main, how it reads its
// command line, and how it hands freed memory back.
#pragma once

#include <string>
#include <vector>

namespace orvelo {

// Called first in main, before any thread exists. POSIX: SIGTERM and SIGINT are blocked
// in every thread (the program takes them as stop requests), SIGPIPE is ignored (a write
// to a closed connection fails instead of ending the process), and the soft descriptor
// limit is raised to the hard one (service managers and desktop sessions hand down 1024).
// Windows: Winsock is started, and the console shows UTF-8 text until the program ends.
// Child processes start with the system's defaults all the same.
void prepareProcess();

// The arguments after the program's name, as UTF-8 text. On Windows they come from the
// wide command line (argv is in the ANSI code page there), so that a path with letters
// outside that code page (a user name such as "Zoë" or "Łukasz") arrives intact.
std::vector<std::string> programArguments(int argc, char** argv);

// Hands memory that the process has freed back to the system. POSIX (glibc): the
// allocator keeps freed memory between used blocks, so a burst of small allocations would
// leave the process at its peak; malloc_trim returns the free pages. Windows: nothing;
// the system's heap decommits free memory by itself.
void releaseFreedMemory();

}  // namespace orvelo
