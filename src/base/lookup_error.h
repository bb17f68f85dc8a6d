// The text of a failed name lookup, for the panel's device link and the relay alike.
#pragma once

#include <string>

namespace orvelo {

// The system's text for a getaddrinfo() error code, in UTF-8, safe to ask for from any
// number of threads at once: glibc's gai_strerror gives constant texts, but Windows' writes
// them into one buffer that every caller shares, so there the text comes from the system's
// message table (a Winsock error code, which getaddrinfo returns there) instead.
std::string lookupErrorText(int code);

}  // namespace orvelo
