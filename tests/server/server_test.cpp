// orvelo-server as a program: its API, panel files, signals, command line and addresses.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/devicelink.h"
#include "server_process.h"

using namespace servertest;

namespace {

// One round through the API: status while running, stop, start again. No start request comes
// first, so "running" in the first status also proves that the program starts its media server by
// itself.
TEST(OrveloServer, StatusStartAndStop) {
  DataDir data;
  ServerProcess srv(data.args());
  // port() stays 0 when no listening line could be read from the program's output, so this ends
  // the test early and prints what the program wrote to stderr instead.
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  const std::string rtmp = std::to_string(data.rtmpPort);

  auto res = srv.client().Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  Json st = Json::parse(res->body);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  // Json is nlohmann's ordered_json, which keeps the order of the document, so this pins the order
  // of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "error", "stream_key", "local_ip", "server_url",
                                            "rtmp_play", "version", "remote_url", "stream"}));
  EXPECT_EQ(st["running"], true) << st.dump();
  // "stream" may not be an object yet in the first status, so fresh ones are fetched until it is.
  // A failed request gives a null Json, whose "stream" is no object either, and counts as not
  // ready.
  ASSERT_TRUE(testsupport::waitUntil([&] { return statusOf(srv)["stream"].is_object(); }, 10s));
  EXPECT_EQ(statusOf(srv)["stream"]["live"], false) << "running, nobody publishes yet";
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["stream_key"], data.key);
  EXPECT_EQ(st["version"], "1.3.0");
  EXPECT_EQ(st["remote_url"], "");
  // With no local address found, the URLs carry a placeholder in place of the host, so the
  // expected URLs are built the same way and the test also passes on a machine without a network.
  const std::string host = st["local_ip"].get<std::string>().empty()
                               ? "<IP_DEL_PC>"
                               : st["local_ip"].get<std::string>();
  EXPECT_EQ(st["server_url"], "rtmp://" + host + ":" + rtmp + "/live");
  EXPECT_EQ(st["rtmp_play"], "rtmp://" + host + ":" + rtmp + "/live/" + data.key);

  ASSERT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  // Kept from before the stop, because afterwards the list can no longer tell which process to
  // look for.
  const int first = mediaServers(srv)[0];

  res = srv.client().Post("/api/stop");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // On Linux a zombie still accepts signal 0, so this passes only once the server has also reaped
  // its ended child.
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(statusOf(srv)["running"], false);
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));

  res = srv.client().Post("/api/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(statusOf(srv)["running"], true);
  EXPECT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
}

// Sends a generated picture and tone through the media server with one ffmpeg and decodes them
// with another. Ten decoded video frames count as proof that the relay works.
TEST(OrveloServer, RelaysAPublisherToAReader) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  Json st = statusOf(srv);
  ASSERT_EQ(st["running"], true) << st.dump();
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));

  // The playback URL of the status, pointed at loopback.
  std::string play = st["rtmp_play"];
  play = std::regex_replace(play, std::regex("^rtmp://[^:/]+:"), "rtmp://127.0.0.1:");
  TempDir tmp("relay");
  const std::string pubLog = (tmp / "publisher.log").string();
  // -re sends at real-time speed, so the stream lasts about 40 seconds rather than being over at
  // once. With -g 25 at 25 frames a second there is a key frame about once a second, which a
  // reader joining midway needs before it can decode.
  testsupport::Background publisher(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
       "-t", "40", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", play},
      pubLog);
  ASSERT_TRUE(publisher.started());

  bool played = false;
  std::string readerOut;
  // The reader may connect before the publisher's stream is up, which ends it with an error, so it
  // is tried up to 20 times. "timeout 30" bounds a single attempt, and -rw_timeout, in
  // microseconds, gives up on a silent connection after 15 seconds.
  for (int attempt = 0; attempt < 20 && !played; ++attempt) {
    auto r = testsupport::runCommand(
        "timeout 30 ffmpeg -hide_banner -nostdin -loglevel error -rw_timeout 15000000 -i '" + play +
        "' -map 0:v:0 -frames:v 10 -f framemd5 - 2>&1");
    size_t frames = 0;
    // framemd5 writes one line per frame that begins with the stream index, here 0, after header
    // lines that begin with "#". The leading line feed in the pattern ties the match to the start
    // of a line, and ++p moves past the match just counted.
    for (size_t p = 0; (p = r.out.find("\n0,", p)) != std::string::npos; ++p) ++frames;
    played = r.status == 0 && frames == 10;
    readerOut = r.out;
    if (!played) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(played) << "reader: " << readerOut << "\npublisher: " << testsupport::readFile(pubLog)
                      << "\nserver: " << testsupport::readFile(data.dir / "mediamtx.log");
}

// Takes the QR image the whole way round: text to the API, PNG out of the data URL, and back to
// text with zbarimg.
TEST(OrveloServer, QRImageDecodes) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  const std::string text = "rtmp://192.168.1.20:1935/live/" + data.key;
  // The spaces around the text are deliberate: the decoded code must hold the text without them.
  auto res = srv.client().Post("/api/qr", Json{{"text", "  " + text + " "}}.dump(),
                               "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = Json::parse(res->body);
  ASSERT_TRUE(body.is_string());
  const std::string url = body;
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  TempDir tmp("qr");
  const std::string png = testsupport::base64Decode(url.substr(prefix.size()));
  EXPECT_EQ(testsupport::pngSize(png), std::make_pair(512u, 512u));
  testsupport::writeFile(tmp / "qr.png", png);
  auto z = testsupport::runCommand("zbarimg --quiet --raw '" + (tmp / "qr.png").string() + "'");
  EXPECT_EQ(z.status, 0);
  // zbarimg ends the decoded text with a line feed of its own, which is not part of the QR
  // content.
  EXPECT_EQ(z.out, text + "\n");
}

// Sends faulty requests as raw bytes, so that the method, headers and body reach the server
// exactly as written. Besides the status, each answer must be a JSON object with a text under
// "error", including those for unknown paths and methods.
TEST(OrveloServer, BadRequestsGetClearErrors) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  // Content-Length is computed from the body, so a case fails for its intended fault and not for a
  // wrong length. "Connection: close" lets rawExchange read to the end of the answer.
  auto post = [](const std::string& path, const std::string& type, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto req = [](const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string request;
    int status;
    std::string error;  // empty: any non-empty text
  };
  // Some expectations depend on which check comes first. The 204800 spaces are no valid JSON
  // either, yet must give 413 and not 400, so size is judged before content. The text/plain case
  // has a good body and fails on its type alone. 3000 characters pass the size limit but exceed
  // the 2953 bytes that the largest QR code holds.
  const std::vector<Case> cases = {
      {post("/api/qr", "application/json", "{not json"), 400, ""},
      {post("/api/qr", "application/json", R"({"text": 5})"), 400, ""},
      {post("/api/qr", "application/json", R"(["text"])"), 400, ""},
      {post("/api/qr", "application/json", R"({"text": "   "})"), 400, "no hay texto que codificar"},
      {post("/api/qr", "application/json", R"({})"), 400, "no hay texto que codificar"},
      {post("/api/qr", "application/json", Json{{"text", std::string(3000, 'x')}}.dump()), 400,
       "content too long to encode"},
      {post("/api/qr", "text/plain", R"({"text": "a"})"), 415, ""},
      {post("/api/qr", "application/json", std::string(200 * 1024, ' ')), 413, ""},
      {req("GET", "/api/nothing"), 404, ""},
      {req("GET", "/no-such-file.html"), 404, ""},
      {req("GET", "/api/qr"), 405, ""},
      {req("GET", "/api/start"), 405, ""},
      {req("DELETE", "/api/status"), 405, ""},
      {req("PUT", "/index.html"), 405, ""},
      {req("PATCH", "/api/start"), 405, ""},
      {req("OPTIONS", "/api/status"), 405, ""},
      {req("BREW", "/"), 400, ""},
  };
  for (const auto& c : cases) {
    // The first 60 characters show the request line without printing a body of up to 200 KiB.
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string answer = rawExchange(srv.port(), c.request);
    EXPECT_EQ(statusCodeOf(answer), c.status) << answer.substr(0, 300);
    // With exceptions off, a body that is no JSON gives a discarded value, which is no object, so
    // the next line reports the answer instead of the test ending in an exception.
    Json body = Json::parse(bodyOf(answer), nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.substr(0, 300);
    ASSERT_TRUE(body["error"].is_string());
    if (c.error.empty())
      EXPECT_FALSE(body["error"].get<std::string>().empty());
    else
      EXPECT_EQ(body["error"], c.error);
  }
  // A POST without Content-Length has no body, and needs none.
  std::string answer = rawExchange(srv.port(), req("POST", "/api/stop"));
  EXPECT_EQ(statusCodeOf(answer), 200) << answer;
  // The server is still there.
  EXPECT_EQ(statusOf(srv)["version"], "1.3.0");
}

TEST(OrveloServer, PanelFilesAndNothingElse) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  const std::string frontend = ORVELO_FRONTEND_DIR;
  // path is what goes on the request line, percent-encoded where needed; name is the file in the
  // frontend folder that must come back byte for byte; type is only the start of the Content-Type.
  struct File {
    std::string path, name, type;
  };
  const File files[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/styles.css", "styles.css", "text/css"},
      {"/app.js", "app.js", "text/javascript"},
      {"/api-shim.js", "api-shim.js", "text/javascript"},
      {"/Orvelo%20Logo.png", "Orvelo Logo.png", "image/png"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto res = srv.client().Get(f.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // rfind with position 0 tests for a prefix, so a parameter such as a charset may follow the
    // type.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(f.type, 0), 0u);
    EXPECT_EQ(res->body, testsupport::readFile(frontend + "/" + f.name));
  }
  auto head = srv.client().Head("/styles.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // Exact request lines, so that no client tidies the path first.
  for (const char* path :
       {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd",
        "//etc/passwd", "/frontend/index.html", "/index.html/..", "/./index.html", "/%00index.html",
        "/.", "/api/../index.html", "/index.html%00.png", "/src/", "/styles.css/"}) {
    // Some of these would name a panel file once tidied, such as "/./index.html" and
    // "/api/../index.html". They must be refused all the same: the path has to match as sent.
    SCOPED_TRACE(path);
    std::string answer = rawExchange(
        srv.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // statusCodeOf gives 0 for an empty answer, so dropping the connection without a reply fails
    // here too.
    EXPECT_GE(statusCodeOf(answer), 400) << answer.substr(0, 200);
    // Lines of /etc/passwd start with a user name and a colon, so this catches its content even
    // inside an error answer.
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
}

TEST(OrveloServer, SignalsStopTheMediaServerAndExitZero) {
  // The Windows program's stop request is Ctrl+C (SIGINT under Wine); Wine ends a Windows
  // program at once on SIGTERM, as TerminateProcess does (see the next test).
  const std::vector<int> stops = windowsExe().empty() ? std::vector<int>{SIGTERM, SIGINT} : std::vector<int>{SIGINT};
  // A signal ends the server, so each one gets a new process and a new data folder.
  for (int sig : stops) {
    SCOPED_TRACE(strsignal(sig));
    DataDir data;
    ServerProcess srv(data.args());
    ASSERT_GT(srv.port(), 0) << srv.stderrText();
    ASSERT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
    // On Linux mediaServers lists the children of the server, so the pid has to be taken while the
    // server still runs.
    const int media = mediaServers(srv)[0];
    ASSERT_EQ(::kill(srv.pid(), sig), 0);
    // waitExit returns 128 plus the signal number for a process that a signal killed, 143 for
    // SIGTERM, so 0 means that the program handled the signal and exited by itself.
    EXPECT_EQ(srv.waitExit(30s), 0) << srv.stderrText();
    EXPECT_TRUE(processGone(media));
    EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
  }
}

// Ended without a chance to stop anything (SIGKILL; for the Windows program also SIGTERM,
// which Wine carries out as TerminateProcess), the server takes its media server with it.
TEST(OrveloServer, EndedAtOnceLeavesNoMediaServer) {
  const std::vector<int> ends = windowsExe().empty() ? std::vector<int>{SIGKILL} : std::vector<int>{SIGKILL, SIGTERM};
  for (int sig : ends) {
    SCOPED_TRACE(strsignal(sig));
    DataDir data;
    ServerProcess srv(data.args());
    ASSERT_GT(srv.port(), 0) << srv.stderrText();
    ASSERT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
    const int media = mediaServers(srv)[0];
    // Without first seeing the port open, the check at the end that it is closed would also pass
    // for a media server that never got that far.
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
    ASSERT_EQ(::kill(srv.pid(), sig), 0);
    // Only the end itself matters here, as -1 means still running. The code depends on how the
    // process was ended: 137 for SIGKILL on Linux, which is 128 + 9.
    EXPECT_NE(srv.waitExit(30s), -1);
    EXPECT_TRUE(processGone(media));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !testsupport::accepting(data.rtmpPort); }, 15s));
  }
}

TEST(OrveloServer, IdleConnectionsDoNotStallRequests) {
  DataDir data;
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  // Connections that send nothing, as browsers keep them open in reserve; each holds a
  // worker until the server's 5-second idle limit.
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // connect succeeds as soon as the system has queued the connection. The pause gives the server
  // time to accept the 24 connections and tie up its workers before the real request arrives.
  std::this_thread::sleep_for(200ms);
  httplib::Client c("127.0.0.1", srv.port());
  c.set_read_timeout(4s);  // well below the idle limit that a stalled request would wait for
  auto res = c.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Closed only after the answer is in, so that the connections stay idle during the whole
  // request.
  for (int fd : idle) ::close(fd);
}

// A data folder whose path has a space and letters outside ASCII, as a user name can give
// it: the settings are read from it and the media server runs from it.
TEST(OrveloServer, DataFolderWithSpaceAndAccents) {
  DataDir data;
  const std::filesystem::path dir = data.dir / "Núñez Peña";
  std::filesystem::create_directories(dir);
  // The copy keeps the port and key of the outer folder, so the key in the status shows that this
  // file was read.
  std::filesystem::copy_file(data.dir / "config.json", dir / "config.json");
  // Written out because data.args() would name the outer folder.
  ServerProcess srv({"--listen", "127.0.0.1:0", "--data-dir", programPath(dir)});
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  Json st = statusOf(srv);
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["stream_key"], data.key);
  EXPECT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  EXPECT_TRUE(std::filesystem::exists(dir / "mediamtx.log"));
}

TEST(OrveloServer, StartupFailureShowsInTheStatus) {
  DataDir data;
  // Replaces the valid settings that DataDir wrote, and must do so before the server starts. 70000
  // is above 65535, the highest port number.
  testsupport::writeFile(data.dir / "config.json", "{\"rtmp_port\": 70000}\n");
  ServerProcess srv(data.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  // Bad settings must not end the program: it goes on serving HTTP, so that the panel can show the
  // reason.
  Json st = statusOf(srv);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["error"], "puerto RTMP inválido: 70000");
  auto res = srv.client().Post("/api/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body)["error"], "la configuración de la aplicación no está disponible");
  EXPECT_EQ(srv.waitExit(0s), -1);  // still serving
}

TEST(OrveloServer, CommandLine) {
  {
    // false skips the wait for a listening line, which these runs never print. Their output is
    // then read by waitExit, so it has to be called before stdoutText.
    ServerProcess help({"--help"}, false);
    EXPECT_EQ(help.waitExit(10s), 0);
    EXPECT_NE(help.stdoutText().find("--listen HOST:PUERTO"), std::string::npos);
  }
  {
    ServerProcess version({"--version"}, false);
    EXPECT_EQ(version.waitExit(10s), 0);
    EXPECT_EQ(version.stdoutText(), "orvelo-server 1.3.0\n");
  }
  DataDir data;
  // The port of a running server is busy for a second one.
  ServerProcess first(data.args());
  ASSERT_GT(first.port(), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(first.port());
  // The first cases fail on reading the arguments: a missing value, a missing port, a port above
  // 65535, an IPv6 address without its brackets or with one missing. The last two are well formed
  // and fail on listening, one on an address reserved for documentation, which the machine should
  // not have, the other on the busy port.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"--listen"},
           {"--listen", "127.0.0.1"},
           {"--listen", "127.0.0.1:99999"},
           {"--listen", "::1:8080"},
           {"--listen", "[::1:8080"},
           {"--data-dir"},
           {"--listen", "203.0.113.77:0"},
           {"--listen", busy, "--data-dir", (data.dir / "second").string()},
       }) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ServerProcess bad(args, false);
    // A run that hangs gives -1 and so fails here as well as one that exits with 0.
    EXPECT_GT(bad.waitExit(20s), 0);
    std::string err = bad.stderrText();
    EXPECT_EQ(err.rfind("orvelo-server: ", 0), 0u) << err;
    // One line feed means a single line of message, with no usage text after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(data.dir / "second"));  // nothing started
}

TEST(OrveloServer, ListenAddresses) {
  struct Case {
    std::string listen;
    std::vector<std::string> reachableOn;
  };
  const Case cases[] = {
      {"[::1]:0", {"::1"}},
      {":0", {"127.0.0.1", "::1"}},  // every address, both families
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    DataDir data;
    ServerProcess srv({"--listen", c.listen, "--data-dir", data.dir.path().string()});
    // Port 0 lets the system choose, so the real port comes from the listening line. The pattern
    // there takes the digits after the last colon, which also works for a bracketed IPv6 address.
    ASSERT_GT(srv.port(), 0) << srv.stderrText() << srv.stdoutText();
    for (const auto& host : c.reachableOn) {
      // srv.client() connects over IPv4 loopback only, so a client is made here for each host. For
      // ":0" both families must answer on the same port.
      httplib::Client client(host, srv.port());
      auto res = client.Get("/api/status");
      ASSERT_TRUE(res) << host;
      EXPECT_EQ(res->status, 200);
    }
  }
}

// The desktop side's device link against the real device program.
TEST(OrveloServer, DesktopDeviceModeAgainstTheServer) {
  DataDir device;
  ServerProcess srv(device.args());
  ASSERT_GT(srv.port(), 0) << srv.stderrText();
  ASSERT_EQ(statusOf(srv)["running"], true);

  // The media server's control API answers once the server has come up.
  ASSERT_TRUE(testsupport::waitUntil([&] { return statusOf(srv)["stream"].is_object(); }, 10s));
  // Taken only now, so that it holds the full stream state to compare with.
  Json direct = statusOf(srv);
  // The version passed in differs from the device's own 1.3.0, so the check below shows that the
  // status carries the caller's version.
  orvelo::Status s = orvelo::remoteStatus(srv.url(), "2.0.0");
  EXPECT_TRUE(s.Running) << s.Error;
  EXPECT_EQ(s.StreamKey, device.key);
  EXPECT_EQ(s.ServerURL, direct["server_url"]);
  EXPECT_EQ(s.Version, "2.0.0");
  EXPECT_EQ(s.RemoteURL, srv.url());
  // The device's stream state passes through unchanged.
  EXPECT_EQ(Json::parse(s.Stream)["live"], false) << s.Stream;
  EXPECT_EQ(Json::parse(s.Stream).size(), direct["stream"].size());

  // The desktop application in device mode.
  TempDir desktopDir("desktop");
  orvelo::AppOptions o;
  o.dataDir = desktopDir.path().string();
  auto app = orvelo::NewApp("1.3.0", std::move(o));
  // Gives the desktop its own free RTMP port, apart from the device's, and has to be in place
  // before startup.
  testsupport::writeFile(desktopDir / "config.json",
                         "{\"rtmp_port\": " + std::to_string(testsupport::freePort()) + "}");
  app->startup(nullptr);
  ASSERT_FALSE(app->SetRemoteURL("127.0.0.1:" + std::to_string(srv.port())));
  // The desktop's own settings name no stream key, so this one can only come from the device.
  EXPECT_EQ(app->GetStatus().StreamKey, device.key);

  ASSERT_FALSE(app->StopService());
  EXPECT_EQ(app->GetStatus().Running, false);
  // Checked without waiting: the device's media server must be gone by the time StopService
  // returns.
  EXPECT_TRUE(mediaServers(srv).empty());
  ASSERT_FALSE(app->StartService());
  EXPECT_EQ(app->GetStatus().Running, true);
  EXPECT_TRUE(testsupport::waitUntil([&] { return mediaServers(srv).size() == 1; }, 15s));
  // Stops the device without going through the application, whose next status must show it and so
  // cannot rest on its own earlier StartService.
  EXPECT_FALSE(orvelo::remoteCall(srv.url(), "POST", "/api/stop", nullptr));
  EXPECT_FALSE(app->GetStatus().Running);
  app->shutdown();
}

}  // namespace
