// The per-user single-instance lock: hand-over of later launches, one lock whatever the
// environment, and launches during a slow close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.h"

namespace orvelo {
namespace {

namespace fs = std::filesystem;
using Role = InstanceLock::Role;

// Collects the launches handed to a primary instance.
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
    // The condition is tested before the first wait, so launches that came before this call count
    // too. It gives false if fewer than n have come after 20 seconds.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return launches.size() >= n; });
  }
};

std::string uniqueId() {
  std::random_device rd;
  // The process id and a random number keep tests, and test runs side by side, from meeting at one
  // lock.
  return "orvelo.test." + std::to_string(getpid()) + "." + std::to_string(rd());
}

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvelo-si-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may make the pointer from getenv invalid. hadOld_ tells a
    // variable that was unset from one that was empty, so that TearDown can put back either state.
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  std::string dir_, saved_;
  bool hadOld_ = false;
};

void expectHandOvers(const std::string& id) {
  auto first = InstanceLock::acquire(id, {{"first"}, "/", ""});
  ASSERT_EQ(first->role(), Role::Primary);
  Inbox inbox;
  first->listen([&](const SecondLaunch& l) { inbox.add(l); });

  // These launches break a hand-over that merely joins text with separators: an empty last
  // argument, no arguments at all, a newline inside one, an empty folder and non-ASCII letters
  // must all come back unchanged.
  const std::vector<SecondLaunch> later = {
      {{"--flag", "with space", ""}, "/home/user/some folder", "menu-launch_TIME12345"},
      {{}, "/", ""},
      {{"ñandú", "a\nb"}, "", "wayland/token:1"},
  };
  for (const SecondLaunch& l : later) {
    // Each launch is answered before the next is made, which is what fixes the order compared
    // below.
    auto second = InstanceLock::acquire(id, l);
    EXPECT_EQ(second->role(), Role::HandedOver);
  }
  ASSERT_TRUE(inbox.waitFor(later.size()));
  // waitFor is content with more than it asked for, so the exact count is checked apart to catch a
  // launch delivered twice.
  ASSERT_EQ(inbox.launches.size(), later.size());
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(inbox.launches[i].args, later[i].args) << i;
    EXPECT_EQ(inbox.launches[i].workingDir, later[i].workingDir) << i;
    EXPECT_EQ(inbox.launches[i].activationToken, later[i].activationToken) << i;
  }

  // Once the first instance has given the lock up, the next launch runs on its own.
  first.reset();
  auto next = InstanceLock::acquire(id, {});
  EXPECT_EQ(next->role(), Role::Primary);
}

TEST_F(RuntimeDir, LaterLaunchesAreHandedOverInOrder) { expectHandOvers(uniqueId()); }

TEST_F(RuntimeDir, LaunchesWithAndWithoutARuntimeFolderMeetTheSameLock) {
  std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  Inbox inbox;
  first->listen([&](const SecondLaunch& l) { inbox.add(l); });
  // The first instance took the lock with the folder set; this launch has none and must still find
  // it, so the lock cannot depend on that variable alone.
  unsetenv("XDG_RUNTIME_DIR");
  auto second = InstanceLock::acquire(id, {{"sin carpeta"}, "/", ""});
  EXPECT_EQ(second->role(), Role::HandedOver);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"sin carpeta"});
}

TEST(KilledInstance, ItsLockIsFreeAtOnce) {
  std::string id = uniqueId();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::acquire(id, {});
    (void)!write(ready[1], lock->role() == Role::Primary ? "p" : "x", 1);
    // Keeps the child alive with the lock until SIGKILL, which runs no destructors: only the
    // system can free the lock then.
    pause();
    _exit(0);
  }
  char role = 0;
  // Blocks until the child has tried for the lock, so it is not killed before holding it.
  ASSERT_EQ(read(ready[0], &role, 1), 1);
  EXPECT_EQ(role, 'p');
  kill(pid, SIGKILL);
  // Once this returns the child is gone and its descriptors are closed, so the next launch cannot
  // meet a holder that is still dying.
  waitpid(pid, nullptr, 0);
  auto next = InstanceLock::acquire(id, {});
  EXPECT_EQ(next->role(), Role::Primary);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(RuntimeDir, ClosingInstanceLetsTheNextLaunchRunOnItsOwn) {
  std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  first->listen([](const SecondLaunch&) {});
  first->stop();  // closing: no more hand-overs, lock still held for a moment
  // The release needs its own thread because this one is held inside acquire until the lock is
  // free.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  auto next = InstanceLock::acquire(id, {});
  release.join();
  EXPECT_EQ(next->role(), Role::Primary);
}

// A launch while the instance takes long to close waits for it to be gone, however
// long, and then runs on its own; it never runs beside it.
TEST_F(RuntimeDir, SlowClosingIsWaitedFor) {
  std::string id = uniqueId();
  auto first = InstanceLock::acquire(id, {});
  ASSERT_EQ(first->role(), Role::Primary);
  first->listen([](const SecondLaunch&) {});
  first->stop();
  // Read before the release thread starts, so its whole 4500 ms sleep falls within the measured
  // wait.
  const auto t0 = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    first.reset();
  });
  // The Windows lock may be given up on from 4 s; here a wait of 4.5 s must still end as Primary,
  // not Unlocked.
  auto next = InstanceLock::acquire(id, {});
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_EQ(next->role(), Role::Primary);
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

TEST(AbstractSocket, UsedWithoutARuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  unsetenv("XDG_RUNTIME_DIR");
  // A failed ASSERT in the helper returns from the helper only, so the variable is still put back
  // below.
  expectHandOvers(uniqueId());
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvelo
