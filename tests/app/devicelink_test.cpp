/*
 * Drives remoteCall and remoteStatus against peers on loopback: an httplib server for ordinary
 * answers, a raw peer that sends fixed bytes for odd or stalled ones, a TLS server with a
 * self-signed certificate, and a child process whose name server stays silent. Where a peer is
 * needed it is started first, and its own URL is the address called. Failures come back in two
 * ways: remoteCall returns an optional error, while remoteStatus puts the text in Error and still
 * fills RemoteURL and Version. Several tests also measure time, because a call may not outlast its
 * 3 second limit.
 */
#include "app/devicelink.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "test_support.h"

using orvelo::remoteCall;
using orvelo::remoteStatus;
using orvelo::Status;

namespace {

// ---------------------------------------------------------------------------
// A device on loopback

class Device {
 public:
  // Routes go in before the port is bound and the thread starts, so no request meets a half-filled
  // table. The system picks the port, and the loop then waits up to 500 x 10 ms = 5 s for the
  // server to report that it runs.
  explicit Device(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The order matters: stop() makes listen_after_bind return, and only then can join() finish.
  // Without the join, destroying a running std::thread would end the process.
  ~Device() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The version and remote_url here differ from the values GoodDevice expects, so a Status that took
// them over from the device would fail there.
const char kGoodStatus[] =
    R"({"running":true,"error":"","stream_key":"abc","local_ip":"192.168.1.9",)"
    R"("server_url":"rtmp://192.168.1.9:1935/live","rtmp_play":"rtmp://192.168.1.9:1935/live/abc",)"
    R"("version":"0.9.0","remote_url":"http://elsewhere:8080"})";

TEST(RemoteCall, GoodDevice) {
  std::string startMethod, startBody, startLength;
  // The handlers run on the server's threads and write to the three strings by reference. The
  // strings are declared before dev and so outlive it, and they are read only after the call has
  // had its answer.
  Device dev([&](httplib::Server& s) {
    s.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kGoodStatus, "application/json");
    });
    s.Post("/api/start", [&](const httplib::Request& req, httplib::Response& res) {
      startMethod = req.method;
      startBody = req.body;
      startLength = req.get_header_value("Content-Length");
      res.set_content("{\"ok\":true}", "application/json");
    });
    // 204 carries no body, so success must not depend on finding JSON.
    s.Post("/api/stop", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });

  Status s = remoteStatus(dev.url(), "1.3.0");
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.StreamKey, "abc");
  EXPECT_EQ(s.LocalIP, "192.168.1.9");
  EXPECT_EQ(s.ServerURL, "rtmp://192.168.1.9:1935/live");
  EXPECT_EQ(s.RTMPPlay, "rtmp://192.168.1.9:1935/live/abc");
  EXPECT_EQ(s.Version, "1.3.0");        // this program's version, not the device's
  EXPECT_EQ(s.RemoteURL, dev.url());    // the address asked, not what the device says

  // A name is looked up before the call (here in the hosts file).
  const std::string byName = "http://localhost:" + dev.url().substr(dev.url().rfind(':') + 1);
  EXPECT_EQ(remoteStatus(byName, "1.3.0").StreamKey, "abc");

  // An empty optional means success, hence EXPECT_FALSE. With nullptr the caller asks for no
  // Status.
  EXPECT_FALSE(remoteCall(dev.url(), "POST", "/api/start", nullptr));
  EXPECT_EQ(startMethod, "POST");
  EXPECT_EQ(startBody, "");
  // A POST without a body must still announce its length as 0.
  EXPECT_EQ(startLength, "0");
  EXPECT_FALSE(remoteCall(dev.url(), "POST", "/api/stop", nullptr));
}

TEST(RemoteCall, FailureAnswers) {
  Device dev([](httplib::Server& s) {
    s.Post("/api/start", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"el puerto RTMP 1935 ya está en uso por otro programa"})",
                      "application/json");
    });
    // An empty error text counts as no message, so the caller gets the status line instead: "503
    // Service Unavailable".
    s.Post("/api/stop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"error":""})", "application/json");
    });
    s.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;  // and no body at all
    });
    // A path in the address stays in front of the request path: the address ending in /missing
    // asks for /missing/api/status.
    s.Get("/missing/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"running":true,"stream_key":"k2"})", "application/json");
    });
  });

  auto err = remoteCall(dev.url(), "POST", "/api/start", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "el puerto RTMP 1935 ya está en uso por otro programa");

  err = remoteCall(dev.url(), "POST", "/api/stop", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "503 Service Unavailable");

  // An unknown path: the server's own 404 page.
  err = remoteCall(dev.url(), "GET", "/nothing-here", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "404 Not Found");

  // 200 with an empty body: not running, the reader's message in `error`.
  Status empty = remoteStatus(dev.url(), "1.3.0");
  EXPECT_FALSE(empty.Running);
  EXPECT_FALSE(empty.Error.empty());
  EXPECT_EQ(empty.StreamKey, "");
  EXPECT_EQ(empty.RemoteURL, dev.url());
  EXPECT_EQ(empty.Version, "1.3.0");

  // A status answer that lacks keys: those stay empty, the two own fields are filled.
  Status partial = remoteStatus(dev.url() + "/missing", "1.3.0");
  EXPECT_TRUE(partial.Running);
  EXPECT_EQ(partial.StreamKey, "k2");
  EXPECT_EQ(partial.Error, "");
  EXPECT_EQ(partial.LocalIP, "");
  EXPECT_EQ(partial.ServerURL, "");
  EXPECT_EQ(partial.RemoteURL, dev.url() + "/missing");
  EXPECT_EQ(partial.Version, "1.3.0");
}

// The JSON error text comes first; failing that, the code and the phrase from the peer's own
// status line, which is why "418 Soy una tetera" comes back unchanged. The last case also shows
// that the key matches in another letter case and that the "xx" after the object does no harm.
TEST(RemoteCall, StatusLineTextAsSent) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 26\r\n\r\n"
       "<html>no such page</html>\n",
       "404 Not Found"},
      {"HTTP/1.1 418 Soy una tetera\r\nContent-Length: 0\r\n\r\n", "418 Soy una tetera"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 9\r\n\r\nnot json!", "502 Bad Gateway"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 28\r\n\r\n{\"Error\":\"motor detenido\"}xx",
       "motor detenido"},
  };
  for (const auto& c : cases) {
    testsupport::RawPeer peer(c.answer);
    auto err = remoteCall(peer.url(), "POST", "/api/start", nullptr);
    ASSERT_TRUE(err) << c.answer;
    EXPECT_EQ(err->message(), c.want);
  }
}

TEST(RemoteCall, SuccessWithoutReadingTheBody) {
  // A start answer whose body never ends is still a success once the headers are in.
  testsupport::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(remoteCall(peer.url(), "POST", "/api/start", nullptr));
  // The bound lies below the 3 s limit, so a call that waited for the other 99993 bytes until it
  // was cut off would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_NE(peer.lastRequest().find("POST /api/start HTTP/1.1\r\n"), std::string::npos);
}

TEST(RemoteCall, NoAnswer) {
  // Unreachable: nothing listens on the port.
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closedPort());
  auto err = remoteCall(closed, "GET", "/api/status", nullptr);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a "begins with" test. The reason
  // after the prefix is left open and printed on failure.
  EXPECT_EQ(err->message().rfind("no se puede conectar con el equipo " + closed + ": ", 0), 0u)
      << err->message();

  // Accepts, never answers: the whole exchange is cut at 3 seconds.
  testsupport::RawPeer silent("");
  auto t0 = std::chrono::steady_clock::now();
  Status s = remoteStatus(silent.url(), "1.3.0");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited for its limit and did not fail early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error.rfind("no se puede conectar con el equipo " + silent.url() + ": ", 0), 0u)
      << s.Error;
  EXPECT_EQ(s.RemoteURL, silent.url());
  EXPECT_EQ(s.Version, "1.3.0");
}

TEST(RemoteCall, FirstJsonValueIsEnough) {
  // A whole status, then a body that stalls or ends early: the status is the answer.
  const std::string status = R"({"running":true,"stream_key":"k"})";
  struct Case {
    const char* name;
    std::string answer;
    bool keepOpen;
  };
  // None of these bodies is complete: 5000 bytes are announced and far fewer sent, or the closing
  // zero-length chunk is missing. The chunk size must be hexadecimal, so the 33 bytes of status
  // are written as "21". In "then more" a second value begins and breaks off, which must not spoil
  // the first.
  const Case cases[] = {
      {"stalls", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + status + " ", true},
      {"closes early", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + status + "\n", false},
      {"chunked, stalls", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              (std::stringstream() << std::hex << status.size()).str() + "\r\n" +
                              status + "\r\n", true},
      {"then more", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + status + "{\"x\":", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawPeer peer(c.answer, c.keepOpen);
    auto t0 = std::chrono::steady_clock::now();
    Status s;
    auto err = remoteCall(peer.url(), "GET", "/api/status", &s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.StreamKey, "k");
  }
  // An error answer's message is taken the same way.
  testsupport::RawPeer failing(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 900\r\n\r\n{\"error\":\"motor detenido\"}", true);
  auto t0 = std::chrono::steady_clock::now();
  auto err = remoteCall(failing.url(), "POST", "/api/start", nullptr);
  // Of 900 announced bytes only 26 arrive, but the object is closed, so its message can be used
  // without waiting for the rest.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "motor detenido");
}

// Runs fn in a child process with network and mount namespaces of its own, where the only
// name server is one on loopback that takes queries and never answers. Returns the
// child's exit status: fn's result, or 90 and up when the namespaces cannot be made.
template <class Fn>
int withSilentResolver(Fn fn) {
  // The directory belongs to the parent, which removes it after waitpid. The child leaves through
  // _exit or exit, neither of which destroys local objects, so it cannot delete the directory
  // while the parent still holds it.
  testsupport::TempDir dir("resolver");
  const std::string conf = (dir / "resolv.conf").string();
  // One attempt of 20 s is far longer than the limit under test, so the resolver giving up cannot
  // be what ends a call in time.
  testsupport::writeFile(conf, "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without root, a user namespace has to come first to gain the rights for the other two. The
    // ids are read before unshare because afterwards they show as unmapped. For uid 1000 the map
    // "0 1000 1" makes that one user root inside.
    if (::geteuid() != 0) {
      uid_t uid = ::geteuid();
      gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(90);
      // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write comes
      // first.
      testsupport::writeFile("/proc/self/setgroups", "deny");
      testsupport::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      testsupport::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(91);
    // Where / is a shared mount, the bind mount below would otherwise spread to the rest of the
    // system and replace its resolv.conf.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(92);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(93);
    int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) ::_exit(94);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) ::_exit(94);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both sockets hold port 53 but nobody reads from them, so queries simply wait. With the port
    // unbound, the lookup would be refused at once and the test would prove nothing.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0), tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 8) != 0)
      ::_exit(95);
    std::exit(fn());  // ends like a program does, with lookups still running
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, for example 139 for signal 11, so a
  // crash cannot pass for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the kernel's own count. The line reads like "Threads:\t3"; substr(8) leaves "\t3", and
// stoi skips the tab. Gives -1 when there is no such line.
int threadCount() {
  std::istringstream in(testsupport::readFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(RemoteCall, NameLookupThatNeverAnswersKeepsTheLimit) {
  const auto t0 = std::chrono::steady_clock::now();
  // The lambda runs in the forked child, where a failed gtest check would not reach the parent, so
  // each outcome is a number handed over as the exit status.
  int status = withSilentResolver([] {
    const std::string address = "http://equipo.orvelo-prueba:8080";
    auto start = std::chrono::steady_clock::now();
    Status s = remoteStatus(address, "1.3.0");
    auto took = std::chrono::steady_clock::now() - start;
    // The 3 s limit plus 1.5 s of slack.
    if (took > std::chrono::milliseconds(4500)) return 1;
    if (s.Error.rfind("no se puede conectar con el equipo " + address + ": ", 0) != 0) return 2;
    // Calls that overlap share one lookup; each still ends in time.
    std::vector<std::thread> calls;
    std::atomic<int> wrong{0};
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i)
      calls.emplace_back([&] {
        // No error is the wrong result here, since the name can never be resolved.
        if (!remoteCall(address, "POST", "/api/start", nullptr)) ++wrong;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(4500)) ++wrong;
      });
    for (auto& t : calls) t.join();
    if (wrong) return 3;
    // The main thread and one lookup still waiting make 2. A lookup for each of the seven calls
    // would leave up to 8.
    if (threadCount() > 2) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: a call outlived its limit, 2: wrong error, 3: one of several "
                          "calls failed its limit, 4: lookups pile up, 90+: no namespaces";
  // The process ended without waiting for the resolver (which would take 20 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(RemoteCall, HttpsChecksTheDeviceCertificate) {
  // A device with a self-signed certificate is refused like any unreachable one.
  testsupport::TempDir dir("tls");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto gen = testsupport::runCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>&1");
  ASSERT_EQ(gen.status, 0) << gen.out;
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content(R"({"running":true})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  testsupport::waitUntil([&] { return server.is_running(); }, std::chrono::seconds(5));

  const std::string address = "https://127.0.0.1:" + std::to_string(port);
  Status s = remoteStatus(address, "1.3.0");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error.rfind("no se puede conectar con el equipo " + address + ": ", 0), 0u) << s.Error;
  // Tells a refused certificate from a plain connection failure, which would have the same prefix.
  EXPECT_NE(s.Error.find("certificate"), std::string::npos) << s.Error;
  // The handshake fails before any request is sent, so the handler must not have run.
  EXPECT_FALSE(reached);
  server.stop();
  t.join();
}

TEST(RemoteCall, RequestURLThatDoesNotParse) {
  // An address edited by hand in the settings file is used without normalisation.
  auto err = remoteCall("http://bad host", "GET", "/api/status", nullptr);
  ASSERT_TRUE(err);
  // The URL is rejected before any connection is tried, so the message must not blame the device
  // for being unreachable.
  EXPECT_EQ(err->message().find("no se puede conectar"), std::string::npos) << err->message();
  // Only http and https are ever spoken.
  err = remoteCall("file:///etc", "GET", "/passwd", nullptr);
  ASSERT_TRUE(err);
}

}  // namespace
