#include "engine/mediamtx_config.h"
#include "engine/port_probe.h"
#include "mediaserver/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "support/test_support.h"

using orvelo::EngineSettings;
using orvelo::closeSocket;
using orvelo::kNoSocket;
using orvelo::openTcpSocket;
using orvelo::SocketHandle;

// What the file is for: the media server reads it and takes exactly the configured key's
// path, on the configured port, with nothing else of it switched on.
TEST(MediaServerConfig, TheMediaServerReadsItAndTakesOnlyTheKeysPath) {
  struct Case {
    int port;
    std::string key;
  } cases[] = {{1935, "AbC-12_xyz"}, {65535, R"(a.b+c\d'e)"}, {1, "ñandú[1]*"}};
  const auto noEnvironment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  for (const Case& c : cases) {
    const std::string text = orvelo::renderMediaMTXConfig(EngineSettings{c.port, c.key});
    auto config = orvelo::mediaserver::parseConfig(text, noEnvironment);
    ASSERT_TRUE(config.ok()) << config.error().message() << "\n" << text;
    EXPECT_EQ(config.value().port, c.port) << text;
    EXPECT_EQ(config.value().host, "") << "every local address";
    EXPECT_FALSE(config.value().api) << "no control API unless the engine asks for it";
    EXPECT_TRUE(config.value().accepts("live/" + c.key)) << text;
    const std::vector<std::string> others = {"live/" + c.key + "x", "live/x" + c.key, "other/" + c.key,
                                             "live/",          c.key,            "live/" + c.key + "/more"};
    for (const std::string& other : others) {
      EXPECT_FALSE(config.value().accepts(other)) << other << " in\n" << text;
    }
  }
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
