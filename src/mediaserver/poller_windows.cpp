// The poller on Windows: WSAPoll over every watched socket (see poller.h for
// why not an I/O completion port).
#include <unordered_map>

#include "mediaserver/poller.h"
#include "mediaserver/socket_api.h"

namespace orvelo::mediaserver {
namespace {

class WsaPoller : public Poller {
 public:
  void add(SocketHandle s, uint64_t id, uint32_t events) override {
    at_[s] = fds_.size();
    fds_.push_back(WSAPOLLFD{});
    socks_.push_back(s);
    ids_.push_back(id);
    set(fds_.size() - 1, events);
  }
  void modify(SocketHandle s, uint64_t id, uint32_t events) override {
    auto it = at_.find(s);
    if (it == at_.end()) return;
    ids_[it->second] = id;
    set(it->second, events);
  }
  void remove(SocketHandle s) override {
    auto it = at_.find(s);
    if (it == at_.end()) return;
    size_t i = it->second, last = fds_.size() - 1;
    at_.erase(it);
    if (i != last) {
      fds_[i] = fds_[last];
      socks_[i] = socks_[last];
      ids_[i] = ids_[last];
      at_[socks_[i]] = i;
    }
    fds_.pop_back();
    socks_.pop_back();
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
      // (Wine marks a left-out entry POLLNVAL, without counting it.)
      if (r == 0 || fds_[i].fd == INVALID_SOCKET) continue;
      out.push_back({ids_[i], ((r & POLLRDNORM) ? kIn : 0) | ((r & POLLWRNORM) ? kOut : 0) |
                                  ((r & (POLLHUP | POLLERR | POLLNVAL)) ? kClosed : 0)});
    }
    return static_cast<int>(out.size());
  }

 private:
  // WSAPoll refuses flags it does not support (POLLPRI among them): only the
  // normal-data ones are asked for. A socket watched for nothing (a paused
  // reader) is left out as WSAPoll documents, by a negative descriptor, as
  // Windows does not say that it takes an entry without flags; its hang-up is
  // then not reported (the relay's time-outs close it).
  void set(size_t i, uint32_t events) {
    auto flags = static_cast<SHORT>(((events & kIn) ? POLLRDNORM : 0) | ((events & kOut) ? POLLWRNORM : 0));
    fds_[i].fd = flags ? static_cast<SOCKET>(socks_[i]) : INVALID_SOCKET;
    fds_[i].events = flags;
  }
  std::vector<WSAPOLLFD> fds_;
  std::vector<SocketHandle> socks_;  // the watched socket of each entry of fds_
  std::vector<uint64_t> ids_;
  std::unordered_map<SocketHandle, size_t> at_;  // index in fds_, socks_ and ids_
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::open() {
  networkingError();
  return std::unique_ptr<Poller>(new WsaPoller());
}

}  // namespace orvelo::mediaserver
