// The texts of failed name lookups, which the device link and the relay give, asked for
// by many threads at once: each thread gets the whole text of its own failure. The
// lookups fail on this machine alone, each in a way of its own.
#include "base/lookup_error.h"

#include <gtest/gtest.h>

#include <iterator>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace {

struct Failure {
  const char* what;
  const char* host;
  int family;
  int socktype;
  int flags;
};

// Refused before any question goes out: an unknown family, an unknown socket type, and a
// name given where only a numeric address is allowed.
const Failure kFailures[] = {
    {"family", "localhost", 12345, SOCK_STREAM, 0},
    {"socket type", "localhost", AF_UNSPEC, 12345, 0},
    {"numeric host", "no-es-una-direccion", AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST},
};

int failedLookup(const Failure& f) {
  addrinfo hints{};
  hints.ai_family = f.family;
  hints.ai_socktype = f.socktype;
  hints.ai_flags = f.flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(f.host, nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc;
}

TEST(LookupErrorText, ManyThreadsFailingAtOnceEachGetTheirWholeText) {
  orvelo::startNetworking();
  // Each failure's code and text, asked for by one thread.
  std::map<int, std::string> want;
  for (const auto& f : kFailures) {
    const int rc = failedLookup(f);
    ASSERT_NE(rc, 0) << f.what;
    const std::string text = orvelo::lookupErrorText(rc);
    EXPECT_FALSE(text.empty()) << f.what;
    want[rc] = text;
  }
  std::set<std::string> distinct;
  for (const auto& [rc, text] : want) distinct.insert(text);
  ASSERT_GE(distinct.size(), 2u) << "the failures must differ in their texts, or a mix-up could not be seen";

  constexpr int kThreads = 16, kRounds = 200;
  std::latch start(kThreads);
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Failure& f = kFailures[t % std::size(kFailures)];
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const int rc = failedLookup(f);
        const std::string text = orvelo::lookupErrorText(rc);
        auto it = want.find(rc);
        if (it == want.end() || it->second != text) {
          std::lock_guard lock(mu);
          wrong.push_back(std::string(f.what) + " (" + std::to_string(rc) + "): \"" + text + "\"");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong texts, the first: " << wrong.front();
}

}  // namespace
