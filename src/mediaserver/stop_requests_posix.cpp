/*
 * Turns SIGTERM and SIGINT into a readable descriptor: open() makes a signalfd for the two, and
 * take() drains it into names. Both signals must already be blocked, or their default action ends
 * the process instead.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "mediaserver/stop_requests.h"

namespace orvelo::mediaserver {
namespace {

class SignalRequests : public StopRequests {
 public:
  explicit SignalRequests(int fd) : fd_(fd) {}
  ~SignalRequests() override { ::close(fd_); }
  Socket handle() const override { return fd_; }
  std::vector<std::string> take() override {
    std::vector<std::string> names;
    // The descriptor is non-blocking, so the read that finds nothing pending fails and ends the
    // loop.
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
  if (fd < 0) return Error(socketErrorText(errno));
  return std::unique_ptr<StopRequests>(new SignalRequests(fd));
}

}  // namespace orvelo::mediaserver
