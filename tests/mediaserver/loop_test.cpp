// The event loop's seam with real sockets on loopback: the poller (epoll on
// Linux, WSAPoll on Windows) and the socket calls the relay makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mediaserver/listener.h"
#include "mediaserver/poller.h"
#include "mediaserver/socket_api.h"
#include "mediaserver/sockets.h"

using namespace orvelo;
using namespace orvelo::mediaserver;
using namespace std::chrono_literals;

namespace {

// A client socket connecting (non-blocking) to 127.0.0.1:port.
SocketHandle connectTo(int port) {
  SocketHandle s = openStreamSocket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// Waits (at most 5 s) until the poller reports one of `events` for `id`;
// what it reported for each id meanwhile.
std::map<uint64_t, uint32_t> waitFor(Poller& p, uint64_t id, uint32_t events) {
  std::map<uint64_t, uint32_t> seen;
  std::vector<Poller::Event> out;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && (seen[id] & events) == 0) {
    EXPECT_GE(p.wait(out, 100), 0) << socketErrorText(socketError());
    for (const auto& e : out) seen[e.id] |= e.events;
  }
  return seen;
}

// What the poller reports within `span`, by id.
std::map<uint64_t, uint32_t> quietFor(Poller& p, std::chrono::milliseconds span) {
  std::map<uint64_t, uint32_t> seen;
  std::vector<Poller::Event> out;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    p.wait(out, 20);
    for (const auto& e : out) seen[e.id] |= e.events;
  }
  return seen;
}

SocketHandle acceptOne(Poller& p, const Listener& l, uint64_t listenerId, std::string* peer = nullptr) {
  SocketHandle s = kNoSocket;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (s == kNoSocket && std::chrono::steady_clock::now() < end) {
    waitFor(p, listenerId, Poller::kIn);
    s = acceptSocket(l.fd, peer);
  }
  return s;
}

// A poller watching a listener on 127.0.0.1 (id 1).
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = openListener("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = l.value();
    auto opened = Poller::open();
    ASSERT_TRUE(opened) << opened.error().message();
    poller_ = std::move(opened.value());
    poller_->add(listener_.fd, 1, Poller::kIn);
  }
  void TearDown() override {
    if (poller_) poller_->remove(listener_.fd);
    closeSocket(listener_.fd);
  }
  Listener listener_;
  std::unique_ptr<Poller> poller_;
};

TEST_F(PollerTest, ReportsConnectionsDataRoomAndTheEnd) {
  Poller& p = *poller_;
  SocketHandle client = connectTo(listener_.port);
  std::string peer;
  SocketHandle s = acceptOne(p, listener_, 1, &peer);
  ASSERT_NE(s, kNoSocket);
  EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
  tuneConnection(s);
  p.add(s, 2, Poller::kIn);
  EXPECT_EQ(quietFor(p, 100ms).count(2), 0u) << "nothing to read yet";

  // Data in, gathered from several buffers.
  const OutBuffer parts[] = {{"one ", 4}, {"two ", 4}, {"three", 5}};
  ASSERT_EQ(sendBuffers(client, parts, 3), 13);
  EXPECT_TRUE(waitFor(p, 2, Poller::kIn)[2] & Poller::kIn);
  char buf[64];
  std::string got;
  for (int i = 0; i < 50 && got.size() < 13; ++i) {
    std::ptrdiff_t n = recvSome(s, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n < 0) quietFor(p, 20ms);
  }
  EXPECT_EQ(got, "one two three");
  EXPECT_EQ(recvSome(s, buf, sizeof buf), -1);
  EXPECT_EQ(socketFault(socketError()), SocketFault::WouldBlock);

  // Room to write is reported only while asked for.
  p.modify(s, 2, Poller::kIn | Poller::kOut);
  EXPECT_TRUE(waitFor(p, 2, Poller::kOut)[2] & Poller::kOut);
  p.modify(s, 2, Poller::kIn);
  EXPECT_EQ(quietFor(p, 100ms).count(2), 0u);

  // Watched for nothing (a paused reader): data waits unreported, other
  // sockets are still served, and asked for again it is reported.
  p.modify(s, 2, 0);
  ASSERT_EQ(sendSome(client, "y", 1), 1);
  SocketHandle other = connectTo(listener_.port);
  auto paused = waitFor(p, 1, Poller::kIn);
  EXPECT_EQ(paused.count(2), 0u);
  SocketHandle second = acceptSocket(listener_.fd);
  EXPECT_NE(second, kNoSocket);
  closeSocket(second);
  closeSocket(other);
  p.modify(s, 2, Poller::kIn);
  EXPECT_TRUE(waitFor(p, 2, Poller::kIn)[2] & Poller::kIn);
  EXPECT_EQ(recvSome(s, buf, sizeof buf), 1);

  // A removed socket is not reported; added again, it is.
  p.remove(s);
  ASSERT_EQ(sendSome(client, "x", 1), 1);
  EXPECT_EQ(quietFor(p, 100ms).count(2), 0u);
  p.add(s, 3, Poller::kIn);
  EXPECT_TRUE(waitFor(p, 3, Poller::kIn)[3] & Poller::kIn);
  EXPECT_EQ(recvSome(s, buf, sizeof buf), 1);

  // The client leaves: readable or hung up (Wine's WSAPoll reports a peer's
  // close as POLLHUP alone), and the read tells the end.
  closeSocket(client);
  EXPECT_NE(waitFor(p, 3, Poller::kIn | Poller::kClosed)[3], 0u);
  EXPECT_EQ(recvSome(s, buf, sizeof buf), 0);
  p.remove(s);
  closeSocket(s);
}

// Hundreds of readers: every socket with data is reported under its own id,
// also after sockets in the middle of the set have gone.
TEST_F(PollerTest, ServesHundredsOfSocketsUnderTheirIds) {
  constexpr int kCount = 300;
  Poller& p = *poller_;
  std::vector<SocketHandle> clients, servers;
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(connectTo(listener_.port));
    SocketHandle s = acceptOne(p, listener_, 1);
    ASSERT_NE(s, kNoSocket) << i << ": " << socketErrorText(socketError());
    servers.push_back(s);
    p.add(s, 100 + static_cast<uint64_t>(i), Poller::kIn);
  }
  auto sendAllAndCollect = [&](const std::vector<bool>& live) {
    for (int i = 0; i < kCount; ++i) {
      if (live[i]) {
        EXPECT_EQ(sendSome(clients[i], "r", 1), 1);
      }
    }
    std::map<uint64_t, uint32_t> seen;
    std::vector<Poller::Event> out;
    size_t want = static_cast<size_t>(std::count(live.begin(), live.end(), true));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < want && std::chrono::steady_clock::now() < end) {
      p.wait(out, 100);
      for (const auto& e : out) {
        seen[e.id] |= e.events;
        char c;
        if (e.id >= 100) recvSome(servers[e.id - 100], &c, 1);
      }
    }
    return seen;
  };
  std::vector<bool> live(kCount, true);
  auto seen = sendAllAndCollect(live);
  EXPECT_EQ(seen.size(), size_t(kCount));
  // Every third one goes, from the middle of the set as well as its ends.
  for (int i = 0; i < kCount; i += 3) {
    p.remove(servers[i]);
    closeSocket(servers[i]);
    closeSocket(clients[i]);
    live[i] = false;
  }
  seen = sendAllAndCollect(live);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(seen.count(100 + static_cast<uint64_t>(i)), live[i] ? 1u : 0u) << i;
  }
  for (int i = 0; i < kCount; ++i) {
    if (!live[i]) continue;
    p.remove(servers[i]);
    closeSocket(servers[i]);
    closeSocket(clients[i]);
  }
}

}  // namespace
