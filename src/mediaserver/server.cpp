#include "mediaserver/server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mediaserver/listener.h"

namespace orvelo::mediaserver {
namespace {

class Relay : public Server {
 public:
  Relay(const RelayConfig& cfg, Log& log, Listener l) : cfg_(cfg), log_(log), listener_(l) {}
  ~Relay() override {
    if (listener_.fd >= 0) ::close(listener_.fd);
  }
  int port() const override { return listener_.port; }

  int run() override {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_.fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_.fd, &ev);
    ev.data.fd = sfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);
    log_.info("[RTMP] listener opened on " + listener_.shown + " (TCP)");
    for (;;) {
      epoll_event evs[16];
      int n = ::epoll_wait(ep, evs, 16, 1000);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == sfd) {
          log_.info("[RTMP] terminated by signal, closing");
          ::close(sfd);
          ::close(ep);
          return 0;
        }
        int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    }
  }

 private:
  RelayConfig cfg_;
  Log& log_;
  Listener listener_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::open(const RelayConfig& cfg, Log& log) {
  auto l = openListener(cfg.host, cfg.port);
  if (!l) return Error("cannot listen on " + cfg.address + ": " + l.error().message());
  return std::unique_ptr<Server>(new Relay(cfg, log, l.value()));
}

}  // namespace orvelo::mediaserver
