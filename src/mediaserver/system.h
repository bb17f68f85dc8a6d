// What the relay asks of the operating system besides sockets: setting up
// its process and its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvelo::mediaserver {

// Called first in main. Linux: SIGTERM and SIGINT are blocked (the loop reads
// them through StopRequests), SIGPIPE is ignored, and the soft descriptor
// limit is raised to the hard one (service managers and desktop sessions hand
// down 1024; the connection cap is derived from it). Windows: Winsock is
// started.
void prepareProcess();

// The arguments after the program's name. On Windows they come from the wide
// command line, so that a path with letters outside the ANSI code page (a
// user name such as "Zoë" or "Łukasz") reaches the file system intact.
std::vector<std::filesystem::path> programArguments(int argc, char** argv);

}  // namespace orvelo::mediaserver
