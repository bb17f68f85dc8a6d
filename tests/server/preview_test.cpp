// orvelo-server's pass-through of the media server's live preview: /api/preview.
#include <gtest/gtest.h>

#include "server_process.h"

using namespace servertest;

namespace {

// A preview request held open: its answer's head, read as soon as it is in; the body
// flows until this goes out of scope, which closes the connection.
class OpenPreview {
 public:
  OpenPreview(int port, const std::string& headers = "Host: 127.0.0.1\r\n") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request = "GET /api/preview HTTP/1.1\r\n" + headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    char buf[4096];
    ssize_t n;
    while (head_.find("\r\n\r\n") == std::string::npos && (n = ::read(fd_, buf, sizeof buf)) > 0)
      head_.append(buf, static_cast<size_t>(n));
  }
  ~OpenPreview() { ::close(fd_); }
  int status() const { return statusCodeOf(head_); }
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  std::string head_;
};

// A preview served (200) within the limit, tried again and again; null when none was.
// A closed one frees its place a moment later, when the server sees the connection go.
std::unique_ptr<OpenPreview> servedPreview(int port, std::chrono::seconds limit) {
  std::unique_ptr<OpenPreview> p;
  testsupport::waitUntil([&] { return (p = std::make_unique<OpenPreview>(port))->status() == 200; }, limit);
  return p->status() == 200 ? std::move(p) : nullptr;
}

// An ffmpeg publisher of 320x240 H.264 and AAC to the server's stream.
testsupport::Background publish(const DataDir& data, const std::string& logPath) {
  return testsupport::Background(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "60",
       "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
       "-c:a", "aac", "-f", "flv",
       "rtmp://127.0.0.1:" + std::to_string(data.rtmpPort) + "/live/" + data.key},
      logPath);
}

TEST(OrveloServerPreview, StreamsThePublishedPicture) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));

  // Nothing published: the media server's refusal, as JSON.
  std::string answer = rawExchange(srv.port(), "GET /api/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusCodeOf(answer), 404) << answer;
  Json refusal = Json::parse(bodyOf(answer), nullptr, false);
  EXPECT_TRUE(refusal.is_object() && refusal["error"].is_string()) << answer;

  TempDir tmp("preview");
  auto publisher = publish(data, (tmp / "publisher.log").string());
  ASSERT_TRUE(publisher.started());
  ASSERT_TRUE(testsupport::waitUntil([&] { return OpenPreview(srv.port()).status() == 200; }, 20s))
      << testsupport::readFile(tmp / "publisher.log");

  OpenPreview preview(srv.port());
  ASSERT_EQ(preview.status(), 200) << preview.head();
  EXPECT_NE(preview.head().find("Content-Type: video/mp4; codecs=\"avc1."), std::string::npos) << preview.head();
  EXPECT_NE(preview.head().find("mp4a.40.2"), std::string::npos) << preview.head();
  EXPECT_NE(preview.head().find("Cache-Control: no-store"), std::string::npos) << preview.head();
  EXPECT_NE(preview.head().find("Transfer-Encoding: chunked"), std::string::npos) << preview.head();

  auto probe = testsupport::runCommand(
      "timeout 30 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
      srv.url() + "/api/preview'");
  EXPECT_EQ(probe.out, "h264,320,240\n");
}

TEST(OrveloServerPreview, OnlyThePanelsOwnPagesMayOpenIt) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  const std::string self = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string method, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "Host: evil.example\r\n", 421},
      {"GET", "", 400},
      {"GET", "Host: " + self + "\r\nOrigin: http://" + self + "\r\nOrigin: http://" + self + "\r\n", 400},
      {"GET", "Host: " + self + "\r\nOrigin: http://evil.example\r\n", 403},
      {"GET", "Host: " + self + "\r\nOrigin: null\r\n", 403},
      {"GET", "Host: " + self + "\r\nReferer: http://evil.example/\r\n", 403},
      // Another site's video or no-cors fetch with no Origin or Referer: the browser's
      // Sec-Fetch-Site tells it.
      {"GET", "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "Host: " + self + "\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"GET", "Host: " + self + "\r\nSec-Fetch-Site: same-origin\r\nReferer: http://" + self + "/\r\n", 404},
      {"POST", "Host: " + self + "\r\n", 405},
      {"HEAD", "Host: " + self + "\r\n", 405},
      // The panel's page and a program pass, and find nothing published.
      {"GET", "Host: " + self + "\r\nReferer: http://" + self + "/index.html\r\n", 404},
      {"GET", "Host: " + self + "\r\nOrigin: http://" + self + "\r\n", 404},
      {"GET", "Host: " + self + "\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    std::string answer = rawExchange(srv.port(), c.method + " /api/preview HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(statusCodeOf(answer), c.status) << answer.substr(0, 300);
    if (c.status == 403 || c.status == 404) {
      EXPECT_TRUE(Json::parse(bodyOf(answer), nullptr, false).is_object()) << answer;
    }
  }

  // With the media server stopped there is nothing to preview either.
  auto res = srv.client().Post("/api/stop");
  ASSERT_TRUE(res);
  res = srv.client().Get("/api/preview");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404) << res->body;
}

TEST(OrveloServerPreview, AFewAtOnceAndAClosedOneFreesItsPlace) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  TempDir tmp("preview");
  auto publisher = publish(data, (tmp / "publisher.log").string());
  ASSERT_TRUE(publisher.started());
  auto first = servedPreview(srv.port(), 20s);
  ASSERT_TRUE(first);
  auto second = servedPreview(srv.port(), 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(OpenPreview(srv.port()).status(), 503);
  EXPECT_EQ(statusOf(srv)["version"], "1.3.0") << "the API answers meanwhile";

  first.reset();  // the page went away
  auto third = servedPreview(srv.port(), 5s);
  EXPECT_TRUE(third);

  // Stopping ends the previews under way, whether they wait for the stream or not.
  ::kill(srv.pid(), stopSignal());
  EXPECT_EQ(srv.waitExit(20s), 0) << srv.stderrText();
}

}  // namespace
