/*
 * Checks how one LAN address is picked from a list of interfaces. Small builders make raw address
 * bytes and wrap them in NetInterface values, so the table for pickLANAddress gives the same
 * result on any machine. The last test goes through localIP, first with a lister passed in and
 * then with the system's own list, where only the loopback entry and the absence of a 127.x result
 * are checked.
 */
#include "app/localip.h"

#include <gtest/gtest.h>

using orvelo::NetInterface;
using orvelo::pickLANAddress;

namespace {

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// The 16-byte form ::ffff:a.b.c.d, which must be treated like the 4-byte one.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
std::vector<uint8_t> v6(uint8_t last) {
  return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}
// An address entry with no bytes, unlike an interface whose whole list is absent.
const std::vector<uint8_t> kNoIP;

NetInterface iface(std::string name, std::vector<std::vector<uint8_t>> addrs, bool up = true,
                   bool loopback = false) {
  NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.addresses = std::move(addrs);
  return n;
}

TEST(LocalIP, PicksByTheRules) {
  NetInterface unlisted = iface("wlan9", {});
  unlisted.addresses.reset();  // its addresses could not be listed
  struct Case {
    const char* name;
    std::vector<NetInterface> list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"10 before 192.168",
       {iface("eth0", {v4(10, 0, 0, 5)}), iface("wlan0", {v4(192, 168, 1, 20)})}, "10.0.0.5"},
      {"192.168 before 10",
       {iface("eth0", {v4(192, 168, 1, 20), v4(10, 0, 0, 5)})}, "192.168.1.20"},
      {"preferred after a fallback",
       {iface("eth0", {v4(172, 16, 5, 4)}), iface("eth1", {v4(192, 168, 0, 7)})}, "192.168.0.7"},
      {"only 172.16", {iface("eth0", {v4(172, 16, 5, 4)})}, "172.16.5.4"},
      {"first fallback kept",
       {iface("eth0", {v4(169, 254, 1, 1), v4(172, 16, 5, 4)})}, "169.254.1.1"},
      {"only IPv6", {iface("eth0", {v6(1), v6(2)})}, ""},
      {"loopback interface skipped",
       {iface("lo", {v4(192, 168, 9, 9)}, true, true), iface("eth0", {v4(172, 20, 0, 1)})},
       "172.20.0.1"},
      {"up interface with 127.0.0.1 only", {iface("dummy0", {v4(127, 0, 0, 1)})}, ""},
      {"down interface skipped",
       {iface("eth0", {v4(10, 1, 1, 1)}, false), iface("eth1", {v4(172, 16, 0, 2)})},
       "172.16.0.2"},
      {"address without IP skipped", {iface("eth0", {kNoIP, v4(10, 2, 2, 2)})}, "10.2.2.2"},
      {"IPv4-mapped counts", {iface("eth0", {v6(3), mapped(192, 168, 4, 4)})}, "192.168.4.4"},
      {"mapped loopback skipped", {iface("eth0", {mapped(127, 0, 0, 1)})}, ""},
      {"unlistable interface skipped", {unlisted, iface("eth0", {v4(10, 9, 9, 9)})}, "10.9.9.9"},
      {"not a prefix match", {iface("eth0", {v4(100, 64, 0, 1), v4(192, 169, 0, 1)})},
       "100.64.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickLANAddress(c.list), c.want) << c.name;
}

TEST(LocalIP, InjectedListerAndSystemList) {
  // A lister that fails gives an empty address, not an error.
  EXPECT_EQ(orvelo::localIP([] { return std::optional<std::vector<NetInterface>>(); }), "");
  EXPECT_EQ(orvelo::localIP([] {
              return std::optional<std::vector<NetInterface>>(
                  std::vector<NetInterface>{iface("eth0", {v4(10, 3, 3, 3)})});
            }),
            "10.3.3.3");
  // The system's own list always has the loopback interface, marked as such.
  auto sys = orvelo::systemInterfaces();
  ASSERT_TRUE(sys.has_value());
  bool sawLoopback = false;
  for (const auto& i : *sys)
    if (i.loopback) {
      sawLoopback = true;
      ASSERT_TRUE(i.addresses);
      EXPECT_FALSE(i.addresses->empty());
    }
  EXPECT_TRUE(sawLoopback);
  std::string ip = orvelo::localIP();
  // An empty result passes too, so a machine without a network does not fail.
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

}  // namespace
