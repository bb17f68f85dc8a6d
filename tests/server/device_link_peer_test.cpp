// The device link (libcurl and the name lookup) against orvelo-server's own HTTP server
// (libmicrohttpd, with work answered by a worker) on loopback, in one process. The
// Windows build runs it; on Linux the server tests and the app's device-link tests cover
// both sides against other peers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/devicelink.h"
#include "server/http_server.h"
#include "server/listen_address.h"

using namespace orvelo;

namespace {

const char kStatus[] =
    R"({"running":true,"error":"","stream_key":"abc","local_ip":"192.168.1.9",)"
    R"("server_url":"rtmp://192.168.1.9:1935/live","rtmp_play":"rtmp://192.168.1.9:1935/live/abc",)"
    R"("version":"0.9.0","remote_url":""})";

// A device on the loopback address `host` that answers its status from a worker and
// refuses to start.
class Device {
 public:
  explicit Device(const std::string& host)
      : server_(
            [this](const HttpRequest& r) -> std::variant<HttpAnswer, HttpWork> {
              if (r.path == "/api/status")
                return HttpWork{0, [] { return HttpAnswer{.contentType = "application/json", .body = kStatus}; }};
              if (r.path == "/api/start" && r.method == "POST") {
                ++starts;
                return HttpAnswer{.status = 500, .contentType = "application/json",
                                  .body = R"({"error":"el puerto RTMP está ocupado"})"};
              }
              return HttpAnswer{.status = 404, .body = "nada"};
            },
            {.maxBody = 1024}, 1) {
    address_.host = host;
    address_.port = 0;
    auto socket = openListenSocket(address_);
    if (socket) started_ = server_.start(socket.value());
  }
  bool started() const { return started_; }
  int port() const { return address_.port; }
  void stop() { server_.stop(); }
  std::atomic<int> starts{0};

 private:
  HttpServer server_;
  ListenAddress address_;
  bool started_ = false;
};

TEST(DeviceLinkPeer, StatusErrorsAndNoAnswer) {
  Device dev("127.0.0.1");
  ASSERT_TRUE(dev.started());
  const std::string port = std::to_string(dev.port());

  // By address and by name (looked up before the call, with its deadline).
  for (const std::string& url : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SCOPED_TRACE(url);
    Status s = remoteStatus(url, "1.3.0");
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.StreamKey, "abc");
    EXPECT_EQ(s.RTMPPlay, "rtmp://192.168.1.9:1935/live/abc");
    EXPECT_EQ(s.Version, "1.3.0");
    EXPECT_EQ(s.RemoteURL, url);
  }

  const std::string url = "http://127.0.0.1:" + port;
  Err refused = remoteCall(url, "POST", "/api/start", nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "el puerto RTMP está ocupado");
  EXPECT_EQ(dev.starts, 1);
  Err missing = remoteCall(url, "GET", "/api/none", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message(), "404 Not Found");

  dev.stop();
  Status gone = remoteStatus(url, "1.3.0");
  EXPECT_EQ(gone.Error.rfind("no se puede conectar con el equipo " + url + ": ", 0), 0u) << gone.Error;
  EXPECT_FALSE(gone.Running);
}

TEST(DeviceLinkPeer, IPv6Loopback) {
  Device dev("::1");
  ASSERT_TRUE(dev.started());
  Status s = remoteStatus("http://[::1]:" + std::to_string(dev.port()), "1.3.0");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.StreamKey, "abc");
}

}  // namespace
