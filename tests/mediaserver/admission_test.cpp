// Which unproven connection makes room, and the address groups of the
// per-address limits. Pure functions: the addresses here are never dialled.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "mediaserver/admission.h"

using namespace orvelo::mediaserver;
using namespace std::chrono_literals;
using Stage = Admission::Stage;
using Clock = Admission::Clock;

namespace {

TEST(AddressGroup, IPv4ByAddressIPv6ByItsSlash64) {
  struct Case {
    const char* peer;
    const char* group;
  } cases[] = {
      {"192.0.2.7:51000", "192.0.2.7"},
      {"192.0.2.8:51000", "192.0.2.8"},
      {"[2001:db8::7]:51000", "2001:db8::/64"},
      {"[2001:db8::ffff:1:2:3]:1935", "2001:db8::/64"},
      {"[2001:db8:0:0:8000::]:1935", "2001:db8::/64"},
      {"[2001:db8:0:1::7]:51000", "2001:db8:0:1::/64"},
      {"[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:1", "2001:db8:ffff:ffff::/64"},
      {"[::ffff:192.0.2.7]:51000", "192.0.2.7"},
      {"[::1]:51000", "::/64"},
      {"[fe80::1:2]:51000", "fe80::/64"},
      {"2001:db8::9", "2001:db8::/64"},
      {"192.0.2.9", "192.0.2.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.peer), c.group) << c.peer;
}

Clock::time_point at(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

TEST(Admission, RefusedThenWithoutAWholeC1ThenTheLeastRecentProgress) {
  Admission a;
  EXPECT_FALSE(a.victim(at(0)));
  // One connection per address; each took its last step at its own time.
  struct Step {
    uint64_t id;
    Stage stage;
    int ms;
  } steps[] = {
      {1, Stage::Connected, 30}, {2, Stage::HandshakeAnswered, 20}, {3, Stage::HandshakeDone, 10},
      {4, Stage::Accepted, 40},  {5, Stage::Refused, 50},
  };
  for (const auto& s : steps) {
    a.add(s.id, "192.0.2." + std::to_string(s.id), at(0));
    a.setStage(s.id, s.stage, at(s.ms));
  }
  a.setStage(3, Stage::HandshakeDone, at(35));  // the same stage again is no progress
  for (uint64_t expected : {5, 4, 3, 2, 1}) {
    auto v = a.victim(at(60));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, expected);
    a.remove(*v);
  }
  EXPECT_FALSE(a.victim(at(60)));
  EXPECT_EQ(a.size(), 0u);
}

TEST(Admission, TheGroupWithTheMostGivesUpItsLeastRecent) {
  Admission a;
  a.add(1, "192.0.2.1", at(0));  // the least recent of all, alone in its group
  a.add(2, "192.0.2.2", at(1));
  a.add(3, "192.0.2.2", at(2));
  a.add(4, "192.0.2.3", at(3));
  a.add(5, "192.0.2.2", at(4));
  for (uint64_t id : {1, 2, 3, 4, 5}) a.setStage(id, Stage::HandshakeAnswered, at(int(id)));
  a.add(6, "192.0.2.2", at(5));  // counts for its group, though it waits for its C1
  EXPECT_EQ(a.inGroup("192.0.2.2"), 4u);
  EXPECT_EQ(*a.victim(at(10)), 6u);  // no whole C1 by the next turn
  a.remove(6);
  EXPECT_EQ(*a.victim(at(10)), 2u);
  a.remove(2);
  a.remove(5);
  // As many in each group: the group whose connection moved on least recently.
  EXPECT_EQ(*a.victim(at(10)), 1u);
  a.setStage(1, Stage::HandshakeDone, at(11));
  EXPECT_EQ(*a.victim(at(12)), 3u);
  a.add(7, "192.0.2.3", at(12));
  a.setStage(7, Stage::Connected, at(13));
  EXPECT_EQ(a.inGroup("192.0.2.3"), 2u);
  EXPECT_EQ(*a.victim(at(14)), 4u);
  a.remove(4);  // the group's least recent is now 7, more recent than 3
  EXPECT_EQ(*a.victim(at(14)), 3u);
  a.remove(3);
  EXPECT_EQ(a.inGroup("192.0.2.2"), 0u);
  EXPECT_EQ(*a.victim(at(14)), 1u);
  a.remove(1);
  a.remove(7);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.inGroup("192.0.2.3"), 0u);
}

TEST(Admission, ConnectionsNotYetReadGoLast) {
  Admission a;
  a.add(1, "192.0.2.1", at(0));
  a.setStage(1, Stage::Connected, at(1));
  a.add(2, "192.0.2.2", at(5));
  a.add(3, "192.0.2.2", at(5));
  EXPECT_EQ(*a.victim(at(5)), 1u);  // 2 and 3 came in this very turn
  EXPECT_EQ(*a.victim(at(6)), 2u);
  a.remove(1);
  EXPECT_EQ(*a.victim(at(5)), 2u);  // none other to take
}

// The relay's loop, a turn a millisecond: first the reads (each connection
// that sent something moves on), then the accepts, each making room when 1,024
// are there. A flood of 14 connections a turn (14,000 a second) from many
// addresses, whose connections stop at one stage, against honest clients from
// one address that take 30 ms a step (a round trip through a busy relay): 90
// ms from accept to play, where the flood turns all 1,024 places over in 73.
TEST(Admission, HonestClientsGetInDuringAFlood) {
  struct Case {
    const char* name;
    Stage floodStops;
    int addresses;
  } cases[] = {
      {"part of C1, 500 addresses", Stage::Accepted, 500},
      {"part of C1, 40 addresses", Stage::Accepted, 40},
      {"all of C0+C1, 500 addresses", Stage::HandshakeAnswered, 500},
      {"whole handshake, 200 addresses", Stage::HandshakeDone, 200},
      {"connect, 200 addresses", Stage::Connected, 200},
      {"connect, 4,000 addresses", Stage::Connected, 4000},
  };
  const Stage path[] = {Stage::Accepted, Stage::HandshakeAnswered, Stage::HandshakeDone, Stage::Connected};
  constexpr int kHonestStepMs = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a;
    struct Live {
      uint64_t id;
      size_t step;
      bool honest;
      int nextMs;  // when it sends its next step
    };
    std::deque<Live> live;
    std::set<uint64_t> evicted;
    uint64_t next = 0;
    int honestIn = 0, honestOut = 0, evictedHonest = 0;
    auto accept = [&](const std::string& group, bool honest, int ms) {
      if (a.size() >= 1024) {
        uint64_t v = *a.victim(at(ms));
        a.remove(v);
        evicted.insert(v);
      }
      a.add(++next, group, at(ms));
      live.push_back({next, 0, honest, ms + 1});
    };
    for (int ms = 0; ms < 4000; ++ms) {
      std::deque<Live> moving;
      moving.swap(live);
      for (Live& l : moving) {
        if (evicted.count(l.id)) {
          evictedHonest += l.honest;
          continue;
        }
        if (l.nextMs > ms) {
          live.push_back(l);
          continue;
        }
        if (l.honest && l.step + 1 == std::size(path)) {  // plays: proven
          a.remove(l.id);
          ++honestIn;
          continue;
        }
        if (!l.honest && path[l.step] == c.floodStops) continue;
        a.setStage(l.id, path[++l.step], at(ms));
        l.nextMs = ms + (l.honest ? kHonestStepMs : 1);
        live.push_back(l);
      }
      for (int i = 0; i < 14; ++i) {
        int n = 2 + static_cast<int>(next % static_cast<uint64_t>(c.addresses));
        accept("127." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256),
               false, ms);
      }
      if (ms >= 2000 && ms < 3800 && ms % 100 == 0) {
        accept("127.0.0.1", true, ms);
        ++honestOut;
      }
    }
    EXPECT_EQ(evictedHonest, 0);
    EXPECT_EQ(honestIn, honestOut);
    EXPECT_GT(evicted.size(), 50000u);  // the flood was there, and full
    EXPECT_LE(a.size(), 1024u);
  }
}

}  // namespace
