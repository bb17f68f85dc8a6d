// The poller on Linux: epoll.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "mediaserver/poller.h"

namespace orvelo::mediaserver {
namespace {

class EpollPoller : public Poller {
 public:
  explicit EpollPoller(int ep) : ep_(ep) {}
  ~EpollPoller() override { ::close(ep_); }

  void add(SocketHandle s, uint64_t id, uint32_t events) override { control(EPOLL_CTL_ADD, s, id, events); }
  void modify(SocketHandle s, uint64_t id, uint32_t events) override { control(EPOLL_CTL_MOD, s, id, events); }
  void remove(SocketHandle s) override { ::epoll_ctl(ep_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

  int wait(std::vector<Event>& out, int timeoutMs) override {
    int n = ::epoll_wait(ep_, evs_, kMaxEvents, timeoutMs);
    out.clear();
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
      uint32_t e = evs_[i].events;
      out.push_back({evs_[i].data.u64, ((e & EPOLLIN) ? kIn : 0) | ((e & EPOLLOUT) ? kOut : 0) |
                                           ((e & (EPOLLHUP | EPOLLERR)) ? kClosed : 0)});
    }
    return n;
  }

 private:
  static constexpr int kMaxEvents = 256;
  void control(int op, SocketHandle s, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = ((events & kIn) ? uint32_t(EPOLLIN) : 0u) | ((events & kOut) ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = id;
    ::epoll_ctl(ep_, op, static_cast<int>(s), &ev);
  }
  int ep_;
  epoll_event evs_[kMaxEvents];
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::open() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Error(socketErrorText(errno));
  return std::unique_ptr<Poller>(new EpollPoller(ep));
}

}  // namespace orvelo::mediaserver
