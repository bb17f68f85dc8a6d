#include "app/sockets.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvelo {

void startNetworking() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      // Without Winsock neither the panel's server nor the device link can work.
      std::fprintf(stderr, "no se pudo iniciar Winsock (error %d)\n", rc);
      std::_Exit(1);
    }
  });
}

}  // namespace orvelo
