// Whole-file reads and writes with exact permission bits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvelo {

// Creates dir and every missing parent; each folder created here gets exactly `mode`.
// Errors read "mkdir <path>: <reason>".
Err makeDirs(const std::string& dir, unsigned mode);

// Writes `data` as the whole content of `path`, creating or truncating it; the file gets
// exactly `mode` whatever the umask. With `durable`, the data reaches the disk before the
// call returns. Errors read "open|write|close <path>: <reason>".
Err writeFileWhole(const std::string& path, std::string_view data, unsigned mode, bool durable = false);

// Replaces the content of `path` so that a crash at any moment leaves either the old or
// the new content: the data goes to "<path>.tmp", reaches the disk and is renamed over
// `path`. An existing file keeps its permissions and must be writable (else the open
// error, and the file stays as it was); a new one gets exactly `newMode`. A symbolic link
// is followed. Errors read "open|write|sync|rename <path>: <reason>".
Err replaceFileWhole(const std::string& path, std::string_view data, unsigned newMode);

// The whole content of `path`.
Result<std::string> readFileWhole(const std::string& path);

}  // namespace orvelo
