// What the log does with its descriptor, on either system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvelo::mediaserver {

// True when `fd` is a regular file (which is rotated), with its size.
bool regularFile(int fd, uint64_t& size);

// Writes all of it in as few writes as the system allows; returns the bytes
// written (fewer when a write fails: there is no one to tell).
size_t writeOut(int fd, const char* data, size_t len);

// Renames the file open as `fd` to its name plus ".1" (replacing an older
// one) and makes `fd` a new, empty file under the old name; standard error
// follows when it was the same file (the engine hands both to the relay).
// False when the file cannot be renamed or reopened.
bool rotateFile(int fd);

}  // namespace orvelo::mediaserver
