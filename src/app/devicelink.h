// The link to a device on the LAN that runs orvelo-server: the device address as
// the user types it, and the device's HTTP API.
#pragma once

#include <string>
#include <string_view>

#include "app/status.h"
#include "base/error.h"

namespace orvelo {

// Turns a typed device address into its stored form: scheme http or https in lower
// case, the host as typed (IPv6 literals in brackets, also when typed without them, so
// that "fe80::1:9000" is an address and not a port; a zone as "%25<zone>"), always one
// port (8080 when none was typed), no trailing "/". Host names must be plain ASCII
// (letters, digits, "-", ".", "_", "~"). Blank input gives the empty text (local mode).
// Fails with "dirección no válida: <input as given>".
Result<std::string> normalizeRemoteURL(const std::string& typed);

// Sends METHOD address+path with no body and a 3-second limit on the whole exchange.
// A status below 300 is success; with `result` the answer's first JSON value is read
// into it. A status of 300 or above fails with the device's `error` text or else the
// status line's text ("404 Not Found"). No answer at all fails with
// "no se puede conectar con el equipo <address>: <cause>".
Err remoteCall(const std::string& address, const std::string& method, const std::string& path,
               Status* result);

// The device's status, never failing: on failure only `error`, `remote_url` and
// `version` are set; on success the device's record with `remote_url` and `version`
// replaced by the address and the given version.
Status remoteStatus(const std::string& address, const std::string& version);

// Reads the first JSON value of `body` into a Status: keys match regardless of letter
// case (an exact match wins), unknown keys are ignored, missing keys stay empty, null
// leaves a field empty, a value of the wrong type fails.
Err readStatusJson(std::string_view body, Status& out);

}  // namespace orvelo
