// Name lookups with a deadline: the caller stops waiting when the deadline passes,
// whatever the resolver does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvelo {

// The numeric addresses of `host` (IPv6 ones in brackets), looked up by the system's
// resolver on a thread of its own that nobody waits for: a call returns by `deadline`
// even when the resolver never answers, and one lookup of a name runs at a time however
// many callers ask for it meanwhile.
Result<std::vector<std::string>> lookupHost(const std::string& host,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace orvelo
