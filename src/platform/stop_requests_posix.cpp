#include "platform/stop_requests.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace orvelo {
namespace {

class SignalRequests : public StopRequests {
 public:
  explicit SignalRequests(int fd) : fd_(fd) {}
  ~SignalRequests() override { ::close(fd_); }
  SocketHandle handle() const override { return fd_; }
  std::vector<std::string> take() override {
    std::vector<std::string> names;
    signalfd_siginfo si{};
    while (::read(fd_, &si, sizeof si) == sizeof si) names.push_back(si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
    return names;
  }
  void stopped() override {}

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> StopRequests::open() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return systemError("signalfd", errno);
  return std::unique_ptr<StopRequests>(new SignalRequests(fd));
}

void StopRequests::wait() {
  for (;;) {
    pollfd p{handle(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (!take().empty()) return;
  }
}

}  // namespace orvelo
