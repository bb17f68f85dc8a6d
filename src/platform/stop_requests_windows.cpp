#include "platform/stop_requests.h"

#include <atomic>
#include <mutex>

namespace orvelo {
namespace {

// A connected pair of loopback sockets: the console handler writes one byte per event to
// `writer`, the loop reads `reader`. Another local program could connect to the
// short-lived listener first: the pair is made only of the connection whose address is
// the writer's own.
struct SocketPair {
  SOCKET reader = INVALID_SOCKET, writer = INVALID_SOCKET;
};

Result<SocketPair> loopbackPair() {
  auto fail = [](const char* what, SOCKET a, SOCKET b, SOCKET c) -> Result<SocketPair> {
    SystemErrorCode e = socketError();
    for (SOCKET s : {a, b, c}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
    return systemError(what, e);
  };
  if (int rc = networkingError(); rc != 0) return systemError("WSAStartup", static_cast<SystemErrorCode>(rc));
  SOCKET l = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (l == INVALID_SOCKET) return fail("socket", l, INVALID_SOCKET, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("listen", l, INVALID_SOCKET, INVALID_SOCKET);
  }
  SOCKET w = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (w == INVALID_SOCKET || ::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("connect", l, w, INVALID_SOCKET);
  }
  sockaddr_in own{};
  len = sizeof own;
  ::getsockname(w, reinterpret_cast<sockaddr*>(&own), &len);
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_in from{};
    len = sizeof from;
    SOCKET r = ::accept(l, reinterpret_cast<sockaddr*>(&from), &len);
    if (r == INVALID_SOCKET) return fail("accept", l, w, INVALID_SOCKET);
    if (from.sin_port != own.sin_port || from.sin_addr.s_addr != own.sin_addr.s_addr) {
      ::closesocket(r);
      continue;
    }
    ::closesocket(l);
    u_long on = 1;
    ::ioctlsocket(r, FIONBIO, &on);
    ::ioctlsocket(w, FIONBIO, &on);
    return SocketPair{r, w};
  }
  ::WSASetLastError(WSAECONNREFUSED);
  return fail("accept", l, w, INVALID_SOCKET);
}

class ConsoleRequests;
std::mutex handlerLock;              // guards `current`
ConsoleRequests* current = nullptr;  // the console handler takes no context
std::atomic<bool> programStopped{false};

class ConsoleRequests : public StopRequests {
 public:
  explicit ConsoleRequests(SocketPair pair) : pair_(pair) {
    {
      std::lock_guard<std::mutex> hold(handlerLock);
      current = this;
    }
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
  ~ConsoleRequests() override {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard<std::mutex> hold(handlerLock);
    current = nullptr;
    ::closesocket(pair_.reader);
    ::closesocket(pair_.writer);
  }
  SocketHandle handle() const override { return pair_.reader; }
  std::vector<std::string> take() override {
    std::vector<std::string> names;
    char buf[64];
    int n;
    while ((n = ::recv(pair_.reader, buf, sizeof buf, 0)) > 0) {
      for (int i = 0; i < n; ++i) names.push_back(buf[i] == 'I' ? "SIGINT" : "SIGTERM");
    }
    return names;
  }
  void stopped() override { programStopped = true; }

 private:
  // Called by the system on a thread of its own. Returning TRUE from Ctrl+C and
  // Ctrl+Break keeps the process running until the program has stopped; for a closed
  // console, logoff and shutdown the system ends the process when this returns (or at
  // its own limit), so it waits for stopped().
  static BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        break;
      default:
        return FALSE;  // for the next handler
    }
    {
      std::lock_guard<std::mutex> hold(handlerLock);
      if (!current) return FALSE;
      char c = type == CTRL_C_EVENT ? 'I' : 'T';
      ::send(current->pair_.writer, &c, 1, 0);
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      for (int waited = 0; waited < kStoppingTimeMs && !programStopped; waited += 20) ::Sleep(20);
    }
    return TRUE;
  }

  SocketPair pair_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> StopRequests::open() {
  auto pair = loopbackPair();
  if (!pair) return pair.error();
  return std::unique_ptr<StopRequests>(new ConsoleRequests(pair.value()));
}

void StopRequests::wait() {
  for (;;) {
    WSAPOLLFD p{handle(), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, -1) == SOCKET_ERROR) return;
    if (!take().empty()) return;
  }
}

}  // namespace orvelo
