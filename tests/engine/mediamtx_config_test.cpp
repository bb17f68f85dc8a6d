#include "engine/mediamtx_config.h"
#include "engine/port_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/socket.h"
#include "support/test_support.h"

using orvelo::EngineSettings;
using orvelo::closeSocket;
using orvelo::kNoSocket;
using orvelo::openTcpSocket;
using orvelo::SocketHandle;

TEST(MediaServerConfig, RendersTheWholeFile) {
  const std::string expected =
      "# Generado por Orvelo. Se regenera en cada arranque.\n"
      "logLevel: info\n"
      "logDestinations: [stdout]\n"
      "\n"
      "api: no\n"
      "metrics: no\n"
      "pprof: no\n"
      "playback: no\n"
      "rtsp: no\n"
      "hls: no\n"
      "webrtc: no\n"
      "srt: no\n"
      "moq: no\n"
      "\n"
      "rtmp: yes\n"
      "rtmpEncryption: \"no\"\n"
      "rtmpAddress: \":1935\"\n"
      "\n"
      "paths:\n"
      "  '~^live/AbC-12_xyz$':\n"
      "    source: publisher\n";
  EXPECT_EQ(orvelo::renderMediaMTXConfig(EngineSettings{1935, "AbC-12_xyz"}), expected);
}

TEST(MediaServerConfig, PortAndQuotedPathName) {
  auto text = orvelo::renderMediaMTXConfig(EngineSettings{65535, R"(a.b+c\d'e)"});
  EXPECT_NE(text.find("rtmpAddress: \":65535\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n  '~^live/a\\.b\\+c\\\\d''e$':\n    source: publisher\n"), std::string::npos) << text;
}

TEST(MediaServerConfig, EscapesEachMetacharacterOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-KEY_09", "plain-KEY_09"},
      {R"(\.+*?()|[]{}^$)", R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)"},
      {"ñandú/#-", "ñandú/#-"},  // other bytes, non-ASCII included, stay as they are
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(orvelo::quoteRegexp(c.in), c.out) << c.in;
}

TEST(MediaServerConfig, YamlSingleQuoting) {
  EXPECT_EQ(orvelo::yamlString(""), "''");
  EXPECT_EQ(orvelo::yamlString("it's"), "'it''s'");
  EXPECT_EQ(orvelo::yamlString("''"), "''''''");
  EXPECT_EQ(orvelo::yamlString(R"(a\b"c)"), R"('a\b"c')");
}

namespace {

// A listener on 127.0.0.1, closed on destruction. Its port is drawn below the range of
// outgoing ports, so that once it is closed no client socket of another test can hold it.
struct Listener {
  SocketHandle fd = kNoSocket;
  int port = 0;
  explicit Listener(bool reuse = false) {
    fd = openTcpSocket(AF_INET);
    int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
      port = orvelo::testing::freePort();
      addr.sin_port = htons(static_cast<uint16_t>(port));
    } while (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0);
    ::listen(fd, 1);
  }
  ~Listener() {
    if (fd != kNoSocket) closeSocket(fd);
  }
};

}  // namespace

TEST(PortProbe, BusyPortIsReported) {
  for (bool reuse : {false, true}) {
    Listener other(reuse);
    auto err = orvelo::checkPortFree(other.port);
    ASSERT_TRUE(err) << "listener with address reuse " << reuse;
    EXPECT_EQ(err->message(), "el puerto RTMP " + std::to_string(other.port) + " ya está en uso por otro programa");
  }
}

TEST(PortProbe, ConnectionsOfAStoppedServerDoNotHoldThePort) {
  Listener server(/*reuse=*/true);  // as the media server listens
  SocketHandle client = openTcpSocket(AF_INET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SocketHandle accepted = ::accept(server.fd, nullptr, nullptr);
  ASSERT_NE(accepted, kNoSocket);
  closeSocket(accepted);  // the server closes first: its side lingers in TIME_WAIT
  char buf;
  ASSERT_EQ(::recv(client, &buf, 1, 0), 0);
  closeSocket(client);
  int port = server.port;
  closeSocket(server.fd);
  server.fd = kNoSocket;
  EXPECT_FALSE(orvelo::checkPortFree(port));
}

TEST(PortProbe, FreePortStaysFreeAfterTheProbe) {
  // Borrow a free port number, then release it; another program of the suite may take
  // it meanwhile, so try a few.
  int port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    int candidate;
    {
      Listener picked;
      candidate = picked.port;
    }
    if (!orvelo::checkPortFree(candidate)) port = candidate;
  }
  ASSERT_GT(port, 0);
  ASSERT_FALSE(orvelo::checkPortFree(port));  // the probe left no socket behind
  // And a real listener can take it at once.
  SocketHandle fd = openTcpSocket(AF_INET6);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  closeSocket(fd);
}
