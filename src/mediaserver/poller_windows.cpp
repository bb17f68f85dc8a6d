// The poller on Windows: WSAPoll over every watched socket (see poller.h for
// why not an I/O completion port).
#include <unordered_map>

#include "mediaserver/poller.h"
#include "mediaserver/socket_api.h"

namespace orvelo::mediaserver {
namespace {

class WsaPoller : public Poller {
 public:
  void add(Socket s, uint64_t id, uint32_t events) override {
    at_[s] = fds_.size();
    fds_.push_back(WSAPOLLFD{static_cast<SOCKET>(s), mask(events), 0});
    ids_.push_back(id);
  }
  void modify(Socket s, uint64_t id, uint32_t events) override {
    auto it = at_.find(s);
    if (it == at_.end()) return;
    fds_[it->second].events = mask(events);
    ids_[it->second] = id;
  }
  void remove(Socket s) override {
    auto it = at_.find(s);
    if (it == at_.end()) return;
    size_t i = it->second, last = fds_.size() - 1;
    at_.erase(it);
    if (i != last) {
      fds_[i] = fds_[last];
      ids_[i] = ids_[last];
      at_[static_cast<Socket>(fds_[i].fd)] = i;
    }
    fds_.pop_back();
    ids_.pop_back();
  }

  int wait(std::vector<Event>& out, int timeoutMs) override {
    out.clear();
    if (fds_.empty()) {
      ::Sleep(static_cast<DWORD>(timeoutMs));
      return 0;
    }
    int n = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), timeoutMs);
    if (n == SOCKET_ERROR) return -1;
    for (size_t i = 0; i < fds_.size() && static_cast<int>(out.size()) < n; ++i) {
      SHORT r = fds_[i].revents;
      if (r == 0) continue;
      out.push_back({ids_[i], ((r & POLLRDNORM) ? kIn : 0) | ((r & POLLWRNORM) ? kOut : 0) |
                                  ((r & (POLLHUP | POLLERR | POLLNVAL)) ? kClosed : 0)});
    }
    return static_cast<int>(out.size());
  }

 private:
  // WSAPoll refuses flags it does not support (POLLPRI among them): only the
  // normal-data ones are asked for.
  static SHORT mask(uint32_t events) {
    return static_cast<SHORT>(((events & kIn) ? POLLRDNORM : 0) | ((events & kOut) ? POLLWRNORM : 0));
  }
  std::vector<WSAPOLLFD> fds_;
  std::vector<uint64_t> ids_;
  std::unordered_map<Socket, size_t> at_;  // index in fds_ and ids_
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::open() {
  useSockets();
  return std::unique_ptr<Poller>(new WsaPoller());
}

}  // namespace orvelo::mediaserver
