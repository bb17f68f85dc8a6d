// Which connection gives up its place when the relay is full of connections
// that have not yet published or played ("unproven"). A client that is
// getting in sends its whole C0+C1 at once and moves on a stage with each
// round trip; a flood's connections stop somewhere and wait. So the first to
// go are those with the least progress: refused ones, then those that have
// not sent a whole C0+C1 by their next turn, then the others. Within each of
// these, the address group that holds the most unproven connections gives up
// its connection that moved on least recently (between groups that hold as
// many, the group with that oldest connection), so that a host with few
// connections keeps them against one with many, and among hosts with as many
// the waiting go first. Every step costs O(log groups), whatever the count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace orvelo::mediaserver {

// The key of the per-address limits for a peer as the log shows it
// ("192.0.2.7:51000", "[2001:db8::7]:51000"): an IPv4 address alone; an IPv6
// address by its /64 prefix ("2001:db8::/64"), since one host may hold all of
// one; an IPv4-mapped IPv6 address as its IPv4 address. Text that is no
// address is its own key.
std::string addressGroup(const std::string& peer);

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // How far a connection has come.
  enum class Stage : uint8_t { Refused, Accepted, HandshakeAnswered, HandshakeDone, Connected };

  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A new connection from `group`, at Stage::Accepted.
  void add(uint64_t id, const std::string& group, Clock::time_point now);
  // The connection has reached `stage` (a change of stage is progress; the
  // same stage again is none). Unknown ids are let be.
  void setStage(uint64_t id, Stage stage, Clock::time_point now);
  void remove(uint64_t id);

  // The connection that makes room for a new one; none when there are none.
  // Connections accepted at `now` (in the relay: in this turn of its loop)
  // have not been read yet, and go only when no other can.
  std::optional<uint64_t> victim(Clock::time_point now) const;

  size_t size() const { return entries_.size(); }
  size_t inGroup(const std::string& group) const;

 private:
  // Refused; accepted, without a whole C0+C1 yet; further on.
  enum Tier : size_t { kRefused, kWaiting, kStarted, kTiers };
  static Tier tierOf(Stage s);

  struct Group;
  struct Entry {
    uint64_t id;
    Group* group;
    Stage stage;
    Clock::time_point since;  // its latest progress
    std::list<Entry*>::iterator inTier, inGroup;
  };
  // The groups with connections in one tier: the most connections in all
  // first, then the one whose connection there moved on least recently.
  using Rank = std::tuple<size_t, Clock::time_point, const Group*>;
  struct MostFirst {
    bool operator()(const Rank& a, const Rank& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
      return std::less<const Group*>()(std::get<2>(a), std::get<2>(b));
    }
  };
  using Ranking = std::set<Rank, MostFirst>;
  struct Group {
    std::string key;
    size_t total = 0;
    struct InTier {
      std::list<Entry*> entries;  // least recent progress first
      Ranking::iterator rank;     // its place, while entries is not empty
    } at[kTiers];
  };
  struct TierIndex {
    std::list<Entry*> entries;  // least recent progress first
    Ranking groups;
  };

  void link(Entry& e, Stage stage, Clock::time_point now);
  void unlink(Entry& e);
  void place(Group& g, size_t tier);
  void rerank(Group& g);
  uint64_t leastRecentOfMost(size_t tier) const;

  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<std::string, Group> groups_;
  TierIndex tiers_[kTiers];
};

}  // namespace orvelo::mediaserver
