/*
 * Keeps each unproven connection in two lists, one for its whole tier and one for its address
 * group within that tier, both ordered by latest progress. Each tier also ranks its groups, so the
 * connection to drop is found at the front of the best-ranked group. Any change of a group's total
 * or of its oldest connection in a tier must therefore renew its rank there.
 */
#include "mediaserver/admission.h"

#include <algorithm>
#include <cstring>

#include "mediaserver/socket_api.h"

namespace orvelo::mediaserver {

std::string addressGroup(const std::string& peer) {
  std::string host = peer;
  if (!host.empty() && host.front() == '[') {
    // For "[2001:db8::7]:51000" the bracket closes at index 12, so 11 characters are kept.
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host:port; a bare IPv6 address has more and stays whole.
    host = host.substr(0, host.find(':'));
  }
  char text[INET6_ADDRSTRLEN] = {0};
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
      return text;
    }
    // Clearing the last 8 bytes leaves the /64 prefix, so every address within it yields the same
    // key.
    std::memset(&a6.s6_addr[8], 0, 8);
    ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text) + "/64";
  }
  return host;
}

Admission::Tier Admission::tierOf(Stage s) {
  return s == Stage::Refused ? kRefused : s == Stage::Accepted ? kWaiting : kStarted;
}

// The id must not be present yet, because linking an entry that is already linked would leave its
// old list nodes behind.
void Admission::add(uint64_t id, const std::string& group, Clock::time_point now) {
  auto [at, fresh] = groups_.try_emplace(group);
  Group& g = at->second;
  if (fresh) g.key = group;
  ++g.total;
  rerank(g);
  Entry& e = entries_[id];
  e.id = id;
  // Pointers to map elements survive rehashing, so entries, lists and ranks can hold them until
  // the element is erased.
  e.group = &g;
  link(e, Stage::Accepted, now);
}

void Admission::setStage(uint64_t id, Stage stage, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.stage == stage) return;
  // Even a move within one tier relinks the entry, since its progress time changes and it belongs
  // at the back of the lists.
  unlink(it->second);
  link(it->second, stage, now);
}

void Admission::remove(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Group& g = *it->second.group;
  // Must come before the erase, as the lists still point to the entry.
  unlink(it->second);
  entries_.erase(it);
  if (--g.total == 0) {
    groups_.erase(groups_.find(g.key));
  } else {
    rerank(g);
  }
}

std::optional<uint64_t> Admission::victim(Clock::time_point now) const {
  if (!tiers_[kRefused].entries.empty()) return leastRecentOfMost(kRefused);
  const auto& waiting = tiers_[kWaiting].entries;
  // The front has waited longest; if even that one arrived at now, all of them did, and started
  // connections are considered first.
  if (!waiting.empty() && waiting.front()->since < now) return leastRecentOfMost(kWaiting);
  if (!tiers_[kStarted].entries.empty()) return leastRecentOfMost(kStarted);
  if (!waiting.empty()) return leastRecentOfMost(kWaiting);
  return std::nullopt;
}

size_t Admission::inGroup(const std::string& group) const {
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second.total;
}

void Admission::link(Entry& e, Stage stage, Clock::time_point now) {
  Tier t = tierOf(stage);
  e.stage = stage;
  e.since = now;
  // Appending keeps the list sorted by time only while callers pass times that never go backwards.
  e.inTier = tiers_[t].entries.insert(tiers_[t].entries.end(), &e);
  auto& at = e.group->at[t];
  e.inGroup = at.entries.insert(at.entries.end(), &e);
  if (at.entries.size() == 1) place(*e.group, t);
}

void Admission::unlink(Entry& e) {
  Tier t = tierOf(e.stage);
  tiers_[t].entries.erase(e.inTier);
  auto& at = e.group->at[t];
  if (at.entries.front() != &e) {
    // The rank depends on the front entry's time, so removing a later one leaves it valid.
    at.entries.erase(e.inGroup);
    return;
  }
  // The group's least recent connection in this tier leaves: its place changes.
  tiers_[t].groups.erase(at.rank);
  at.entries.erase(e.inGroup);
  if (!at.entries.empty()) place(*e.group, t);
}

// Gives a group its place in a tier where it has connections (and no place yet).
void Admission::place(Group& g, size_t tier) {
  auto& at = g.at[tier];
  at.rank = tiers_[tier].groups.emplace(g.total, at.entries.front()->since, &g).first;
}

// Moves a group whose total changed to its new places.
void Admission::rerank(Group& g) {
  for (size_t t = 0; t < kTiers; ++t) {
    if (g.at[t].entries.empty()) continue;
    // Erasing by iterator works although total has already changed; a search by the new values
    // would miss the old rank.
    tiers_[t].groups.erase(g.at[t].rank);
    place(g, t);
  }
}

uint64_t Admission::leastRecentOfMost(size_t tier) const {
  // The tier must not be empty; victim checks this before each call.
  const Group* g = std::get<2>(*tiers_[tier].groups.begin());
  return g->at[tier].entries.front()->id;
}

}  // namespace orvelo::mediaserver
