// The single-instance lock on Windows: hand-over of later launches in order with their
// arguments and folder, a closing or vanished instance, and one that cannot be reached.
// Each launch here is a thread of its own: the lock is a mutex that a thread owns.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.h"

namespace orvelo {
namespace {

using Role = InstanceLock::Role;
using namespace std::chrono_literals;

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  void add(const SecondLaunch& l) {
    std::lock_guard<std::mutex> lock(mu);
    launches.push_back(l);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return launches.size() >= n; });
  }
};

std::string uniqueId() {
  std::random_device rd;
  return "orvelo.test." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(rd());
}

// The role of a launch made on a thread of its own (as another process would).
Role launch(const std::string& id, const SecondLaunch& self) {
  Role role = Role::Unlocked;
  std::thread([&] { role = InstanceLock::acquire(id, self)->role(); }).join();
  return role;
}

TEST(WindowsInstanceLock, LaterLaunchesAreHandedOverInOrder) {
  const std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {{"first"}, "C:\\", ""});
  ASSERT_EQ(first->role(), Role::Primary);
  Inbox inbox;
  first->listen([&](const SecondLaunch& l) { inbox.add(l); });

  const std::vector<SecondLaunch> later = {
      {{"--flag", "with space", ""}, "C:\\Users\\Zoë\\Escritorio", ""},
      {{}, "C:\\", ""},
      {{"ñandú", "a\nb", std::string(70000, 'x')}, "Z:\\tmp", ""},
  };
  for (const SecondLaunch& l : later) EXPECT_EQ(launch(id, l), Role::HandedOver);
  ASSERT_TRUE(inbox.waitFor(later.size()));
  ASSERT_EQ(inbox.launches.size(), later.size());
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(inbox.launches[i].args, later[i].args) << i;
    EXPECT_EQ(inbox.launches[i].workingDir, later[i].workingDir) << i;
  }

  // Once the first instance has given the lock up, the next launch runs on its own.
  first.reset();
  EXPECT_EQ(launch(id, {}), Role::Primary);
}

TEST(WindowsInstanceLock, ConcurrentLaunchesAreEachHandedOverOnce) {
  const std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  Inbox inbox;
  first->listen([&](const SecondLaunch& l) { inbox.add(l); });
  std::vector<std::thread> threads;
  std::vector<Role> roles(8, Role::Unlocked);
  for (size_t i = 0; i < roles.size(); ++i) {
    threads.emplace_back([&, i] { roles[i] = InstanceLock::acquire(id, {{std::to_string(i)}, "C:\\", ""})->role(); });
  }
  for (auto& t : threads) t.join();
  for (Role r : roles) EXPECT_EQ(r, Role::HandedOver);
  ASSERT_TRUE(inbox.waitFor(roles.size()));
  std::vector<bool> seen(roles.size());
  for (const auto& l : inbox.launches) seen.at(std::stoul(l.args.at(0))) = true;
  EXPECT_EQ(inbox.launches.size(), roles.size());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(roles.size()));
}

// A process that ends without letting go (killed, say) leaves the mutex abandoned: the
// next launch takes it at once.
TEST(WindowsInstanceLock, AnAbandonedLockIsTakenAtOnce) {
  const std::string id = uniqueId();
  EXPECT_EQ(launch(id, {}), Role::Primary);  // the thread ends holding the mutex
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(launch(id, {}), Role::Primary);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(WindowsInstanceLock, ClosingInstanceLetsTheNextLaunchRunOnItsOwn) {
  const std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  Inbox inbox;
  first->listen([&](const SecondLaunch& l) { inbox.add(l); });
  first->stop();  // closing: no more hand-overs, the lock still held for a moment
  Role next = Role::Unlocked;
  std::chrono::steady_clock::time_point ran;
  std::thread later([&] {
    next = InstanceLock::acquire(id, {{"later"}, "C:\\", ""})->role();
    ran = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(300ms);
  const auto released = std::chrono::steady_clock::now();
  first.reset();
  later.join();
  EXPECT_EQ(next, Role::Primary);
  // It ran only once the first instance had given the lock up, never beside it.
  EXPECT_GE(ran, released);
  EXPECT_TRUE(inbox.launches.empty());
}

// An instance that holds the lock but never answers (hung, or closing for long) is given
// up on after a few seconds: the launch runs, without the lock.
TEST(WindowsInstanceLock, AnUnreachableInstanceIsGivenUpOn) {
  const std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  first->stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(launch(id, {}), Role::Unlocked);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 15s);
}

}  // namespace
}  // namespace orvelo
