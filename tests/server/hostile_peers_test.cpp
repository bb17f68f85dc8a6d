// orvelo-server against peers that try to exhaust it or to drive it from another page.
// The honest client speaks from 127.0.0.1; attackers from other loopback addresses, so
// that the per-address limit that stops them never stops it. Every flood is bounded in
// count and time; memory is read from the kernel's peak figure for the process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>

#include "server_process.h"

using namespace servertest;

namespace {

// A connection from a given loopback address; -1 when it could not be made in 5 s.
int connectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) ||
      ::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (what it sent before is skipped).
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A figure in kB from /proc/PID/status: VmHWM is the peak resident memory.
long procStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long peakMiB(pid_t pid) { return procStatusKiB(pid, "VmHWM") / 1024; }

// Enough descriptors for the floods below, whatever the shell's soft limit.
void allowDescriptors(rlim_t wanted) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < wanted) {
    r.rlim_cur = std::min(wanted, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

enum class FloodEnd { Closed, Stalled, AllSent };

// Sends `head`, then pieces until `total` bytes have gone, for at most `limit`. Ends
// early when the server closes the connection or stops reading for 2 s.
FloodEnd flood(int fd, const std::string& head, const std::string& piece, size_t total,
               std::chrono::seconds limit, size_t* sentOut) {
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  std::string out = head;
  size_t at = 0;
  while (sent < total && std::chrono::steady_clock::now() < end) {
    if (at == out.size()) {
      out = piece;
      at = 0;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) {
      *sentOut = sent;
      return FloodEnd::Stalled;
    }
    ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      *sentOut = sent;
      return FloodEnd::Closed;
    }
    at += static_cast<size_t>(n);
    sent += static_cast<size_t>(n);
  }
  *sentOut = sent;
  return sent < total ? FloodEnd::Stalled : FloodEnd::AllSent;
}

// How long the honest client waits for the status; -1 s when it gets none.
std::chrono::milliseconds statusTime(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(5s);
  const auto t0 = std::chrono::steady_clock::now();
  auto res = c.Get("/api/status");
  if (!res || res->status != 200) return -1000ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Connections that hold the server's slots from many addresses, on a thread of their own:
// each sends `head`, then a header byte every 2 s, and is made again from its address as
// soon as the server closes it. What the server answers on them is read and dropped.
class SlotHolders {
 public:
  SlotHolders(int port, std::string head, std::vector<std::string> addresses, int perAddress)
      : port_(port), head_(std::move(head)), addresses_(std::move(addresses)), perAddress_(perAddress),
        thread_([this] { run(); }) {}
  ~SlotHolders() {
    done_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }
  int closed() const { return closed_; }

 private:
  struct Held {
    int fd;
    size_t address;
  };

  void open(size_t address) {
    int fd = connectFrom(addresses_[address], port_);
    if (fd < 0) return;  // made again when the next byte is due
    if (::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head_.size())) {
      ::close(fd);
      return;
    }
    held_.push_back({fd, address});
    ++opened_;
  }

  // Opens what each address lacks of its share.
  void fill() {
    std::vector<int> count(addresses_.size());
    for (const Held& h : held_) ++count[h.address];
    for (size_t a = 0; a < addresses_.size(); ++a)
      for (int i = count[a]; i < perAddress_ && !done_; ++i) open(a);
  }

  void run() {
    fill();
    auto nextByte = std::chrono::steady_clock::now() + 2s;
    while (!done_) {
      std::vector<pollfd> fds;
      for (const Held& h : held_) fds.push_back({h.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      std::vector<size_t> reopen;
      for (size_t i = fds.size(); i-- > 0;) {
        if (!fds[i].revents || !closedByServer(held_[i].fd)) continue;
        ::close(held_[i].fd);
        reopen.push_back(held_[i].address);
        held_.erase(held_.begin() + static_cast<long>(i));
        ++closed_;
      }
      for (size_t a : reopen) open(a);
      if (std::chrono::steady_clock::now() >= nextByte) {
        nextByte += 2s;
        for (const Held& h : held_) ::send(h.fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        fill();
      }
    }
    for (const Held& h : held_) ::close(h.fd);
  }

  const int port_;
  const std::string head_;
  const std::vector<std::string> addresses_;
  const int perAddress_;
  std::vector<Held> held_;  // the thread's own
  std::atomic<int> opened_{0}, closed_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: starts once the rest is set
};

TEST(OrveloServerUnderAttack, RequestDataIsBounded) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_GE(statusTime(srv.port()).count(), 0);
  const long before = peakMiB(srv.pid());

  const std::string body(64 * 1024, ' ');
  std::string headerLines;
  for (int i = 0; headerLines.size() < 64 * 1024; ++i)
    headerLines += "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'a') + "\r\n";
  struct Case {
    std::string name, head, piece;
  };
  const Case cases[] = {
      {"a chunked body without end",
       "POST /api/qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + body + "\r\n"},
      {"header lines without end", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", headerLines},
  };
  constexpr size_t kTotal = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectFrom("127.0.0.2", srv.port());
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    FloodEnd end = flood(fd, c.head, c.piece, kTotal, 20s, &sent);
    EXPECT_NE(end, FloodEnd::AllSent) << "the server took all " << (kTotal >> 20) << " MiB";
    EXPECT_LT(sent, 16u << 20) << "bytes taken before the server stopped reading or closed";
    ::close(fd);
  }

  // Many overlapping ranges of the largest file: answered whole, never one part per range.
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 1000; ++i) ranges += ",0-";
  const std::string rangeRequest = "GET /Orvelo%20Logo.png HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " +
                                   ranges + "\r\nConnection: close\r\n\r\n";
  const std::string logo = testsupport::readFile(std::string(ORVELO_FRONTEND_DIR) + "/Orvelo Logo.png");
  std::vector<std::thread> readers;
  std::vector<std::string> answers(2);
  for (auto& answer : answers)
    readers.emplace_back([&, out = &answer] { *out = rawExchange(srv.port(), rangeRequest); });
  for (auto& t : readers) t.join();
  for (const auto& answer : answers) {
    EXPECT_NE(statusCodeOf(answer), 206);
    EXPECT_LE(bodyOf(answer).size(), logo.size());
  }

  EXPECT_LT(peakMiB(srv.pid()) - before, 16) << "peak resident memory grew by this many MiB";
  EXPECT_GE(statusTime(srv.port()).count(), 0) << "the status answers after the floods";
}

TEST(OrveloServerUnderAttack, SlowAndIdleConnectionsLeaveTheStatusAnswered) {
  constexpr int kSlow = 70, kIdle = 700, kIdleAddresses = 10, kPerAddressLimit = 32;
  allowDescriptors(4096);
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_GE(statusTime(srv.port()).count(), 0);
  const long before = peakMiB(srv.pid());

  // Slow requests, one header byte a second from three addresses; idle connections from
  // ten, 70 each: more than one address may keep open.
  std::vector<int> slow, idle;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectFrom("127.0.0." + std::to_string(2 + i % 3), srv.port());
    ASSERT_GE(fd, 0);
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  for (int i = 0; i < kIdle; ++i) {
    int fd = connectFrom("127.0.0." + std::to_string(10 + i / (kIdle / kIdleAddresses)), srv.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const auto attackStart = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::vector<double> slowClosedAfter(kSlow, -1);
  std::thread trickle([&] {
    while (!done && std::chrono::steady_clock::now() - attackStart < 30s) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (slowClosedAfter[i] >= 0) continue;
        if (::send(slow[i], "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 || closedByServer(slow[i]))
          slowClosedAfter[i] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - attackStart).count();
      }
      std::this_thread::sleep_for(1s);
    }
  });

  // The status keeps answering at once, as the panel's poll every 2 s needs.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) {
    auto t = statusTime(srv.port());
    EXPECT_GE(t.count(), 0) << "no status under the attack";
    EXPECT_LT(t, 2000ms) << "status under the attack";
    std::this_thread::sleep_for(500ms);
  }
  // Past one address's limit, connections are closed at once.
  for (int a = 0; a < kIdleAddresses; ++a) {
    int open = 0;
    for (int i = 0; i < kIdle / kIdleAddresses; ++i)
      if (!closedByServer(idle[static_cast<size_t>(a * (kIdle / kIdleAddresses) + i)])) ++open;
    EXPECT_LE(open, kPerAddressLimit) << "open connections from 127.0.0." << 10 + a;
  }
  // Trickled bytes do not keep a request alive: each one ends within its deadline.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return std::all_of(slowClosedAfter.begin(), slowClosedAfter.end(), [](double s) { return s >= 0; });
      },
      25s))
      << "slow requests still open after 25 s";
  done = true;
  trickle.join();
  EXPECT_LT(*std::max_element(slowClosedAfter.begin(), slowClosedAfter.end()), 20.0);
  EXPECT_LT(peakMiB(srv.pid()) - before, 32) << "peak resident memory grew by this many MiB";
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
  EXPECT_GE(statusTime(srv.port()).count(), 0);
}

// Every slot held from 16 addresses, as many as one address may hold each, made again as
// soon as the server closes one; also with whole requests pipelined first on each. A
// newcomer makes the connection that has waited longest leave, and while the slots are
// full each answer is the last on its connection, so the status keeps answering at once.
TEST(OrveloServerUnderAttack, HeldSlotsMakeRoomForTheStatus) {
  constexpr int kAddresses = 16, kPerAddress = 32;
  allowDescriptors(4096);
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
  const std::string trickled = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const std::string qrBody = R"({"text": "rtmp://192.168.1.20:1935/live/clave"})";
  const std::string qr = "POST /api/qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(qrBody.size()) + "\r\n\r\n" + qrBody;
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += qr;
  const std::pair<std::string, std::string> cases[] = {
      {"a request trickled", trickled},
      {"8 whole /api/qr back to back, then a request trickled", pipelined + trickled},
  };
  for (const auto& [name, head] : cases) {
    SCOPED_TRACE(name);
    DataDir data;
    ServerProcess srv(data.args());
    ASSERT_GT(srv.port(), 0) << srv.stderrText();
    ASSERT_GE(statusTime(srv.port()).count(), 0);
    SlotHolders attack(srv.port(), head, addresses, kPerAddress);
    ASSERT_TRUE(testsupport::waitUntil([&] { return attack.opened() >= kAddresses * kPerAddress; }, 10s))
        << attack.opened() << " connections made";

    // Longer than the 10 s within which a request must be in, so that the held
    // connections' own deadlines fall in it too.
    const auto end = std::chrono::steady_clock::now() + 12s;
    for (int asked = 1; std::chrono::steady_clock::now() < end; ++asked) {
      auto t = statusTime(srv.port());
      EXPECT_GE(t.count(), 0) << "no status under the attack, request " << asked;
      EXPECT_LT(t, 2000ms) << "status under the attack, request " << asked << "; "
                           << attack.closed() << " held connections closed so far";
      std::this_thread::sleep_for(500ms);
    }
  }
}

TEST(OrveloServerUnderAttack, ForeignPagesCannotDriveTheDevice) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  const std::string port = std::to_string(srv.port());
  const std::string self = "127.0.0.1:" + port;
  char ownName[256] = {};
  ASSERT_EQ(::gethostname(ownName, sizeof ownName - 1), 0);
  std::string shouted = ownName;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string method, path, headers;  // headers end with CRLF each
    int status;
  };
  auto host = [](const std::string& h) { return "Host: " + h + "\r\n"; };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::vector<Case> cases = {
      // A rebound DNS name reaches the device with that name as Host.
      {"GET", "/api/status", host("evil.example"), 421},
      {"GET", "/api/status", host("evil.example:" + port), 421},
      {"GET", "/api/status", host("127.0.0.1.evil.example"), 421},
      {"GET", "/", host("localhost.evil.example:" + port), 421},
      // Two Hosts, Origins or Referers, of which a proxy on the way may have read the
      // other; a Host that is missing, empty or names a port no client can reach.
      {"GET", "/api/status", host("evil.example") + host(self), 400},
      {"GET", "/api/status", host(self) + host(self), 400},
      {"POST", "/api/stop", host(self) + "Origin: http://evil.example\r\nOrigin: http://" + self + "\r\n", 400},
      {"GET", "/api/status", host(self) + "Origin: http://" + self + "\r\nOrigin: http://" + self + "\r\n", 400},
      {"POST", "/api/stop", host(self) + "Referer: http://evil.example/\r\nReferer: http://" + self + "/\r\n", 400},
      {"GET", "/api/status", "", 400},
      {"GET", "/api/status", host(""), 400},
      {"GET", "/api/status", host("127.0.0.1:99999"), 400},
      {"GET", "/api/status", host("127.0.0.1:0"), 400},
      {"GET", "/api/status", host("127.0.0.1:"), 400},
      {"GET", "/api/status", host("[::1]:65536"), 400},
      {"GET", "/api/status", host("[::1"), 400},
      // Names a browser can only use for this device.
      {"GET", "/api/status", host(self), 200},
      {"GET", "/api/status", host("[::1]:" + port), 200},
      {"GET", "/api/status", host("[::1]"), 200},
      {"GET", "/api/status", host("127.0.0.1:65535"), 200},
      {"GET", "/api/status", host("LocalHost:" + port), 200},
      {"GET", "/api/status", host(std::string(ownName) + ":" + port), 200},
      {"GET", "/", host(shouted + ".LOCAL:" + port), 200},
      {"GET", "/api/status", host("192.168.1.20"), 200},
      // Cross-site POSTs: a form, Origin null (sandboxed frames, files), a Referer alone.
      {"POST", "/api/stop", host(self) + form + "Origin: http://evil.example\r\n", 403},
      {"POST", "/api/stop", host(self) + "Content-Type: text/plain\r\nOrigin: null\r\n", 403},
      {"POST", "/api/stop", host(self) + "Referer: http://evil.example/" + self + "/\r\n", 403},
      {"POST", "/api/stop", host(self) + "Origin: ftp://" + self + "\r\n", 403},
      {"POST", "/api/start", host(self) + "Origin: http://127.0.0.1:1\r\n", 403},
      {"POST", "/api/qr", host(self) + "Content-Type: application/json\r\nOrigin: http://localhost:" + port + "\r\n", 403},
      {"POST", "/api/stop", host(self) + "Sec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.headers);
    std::string answer = rawExchange(srv.port(), c.method + " " + c.path + " HTTP/1.1\r\n" + c.headers +
                                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(statusCodeOf(answer), c.status) << answer.substr(0, 300);
  }
  EXPECT_EQ(statusOf(srv)["running"], true) << "no refused POST stopped the media server";

  // The panel's own page, and the desktop program's link with no Origin at all.
  const std::pair<std::string, std::string> ownPages[] = {
      {self, "Origin: http://" + self + "\r\n"},
      {self, "Referer: http://" + self + "/index.html\r\n"},
      {self, "Origin: https://" + self + "\r\n"},  // through a proxy that adds TLS
      {"localhost:" + port, "Origin: http://LOCALHOST:" + port + "\r\n"},
      {self, ""},
  };
  for (const auto& [hostName, from] : ownPages) {
    SCOPED_TRACE(hostName + " " + from);
    for (const char* path : {"/api/stop", "/api/start"}) {
      std::string answer = rawExchange(srv.port(), std::string("POST ") + path + " HTTP/1.1\r\n" + host(hostName) +
                                                       from + "Connection: close\r\n\r\n");
      EXPECT_EQ(statusCodeOf(answer), 200) << path << ": " << answer.substr(0, 300);
    }
  }

  // No page of another site may frame the panel, and the panel loads only its own files.
  for (const char* path : {"/", "/app.js", "/api/status", "/no-such-file"}) {
    SCOPED_TRACE(path);
    auto res = srv.client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  }
}

TEST(OrveloServerUnderAttack, ConcurrentStartsAndStopsNeverCollide) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  constexpr int kThreads = 8, kCalls = 40;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c = srv.client();
      for (int i = 0; i < kCalls; ++i) {
        auto res = c.Post((i + t) % 2 ? "/api/start" : "/api/stop");
        if (!res || res->status != 200) {
          std::lock_guard lock(mu);
          failures.push_back(res ? std::to_string(res->status) + " " + res->body : "no answer");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kCalls
                                << " calls failed, the first: " << failures.front();
  auto res = srv.client().Post("/api/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
}

}  // namespace
