// The device HTTP API (/api/status, /api/start, /api/stop, /api/qr) and the panel
// files, served by orvelo-server on one origin.
#pragma once

#include <cstddef>

namespace httplib {
class Server;
}

namespace orvelo {

class App;

// Requests with a larger body are refused with 413.
constexpr size_t kMaxRequestBody = 64 * 1024;

// Installs every route on the server. The app must outlive the server's listening.
void installDeviceAPI(httplib::Server& server, App& app);

}  // namespace orvelo
