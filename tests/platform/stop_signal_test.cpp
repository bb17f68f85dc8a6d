/*
 * Checks that waitFor gives false when its time runs out, true once another thread fires, and true
 * again afterwards even with a zero timeout, because the signal stays fired.
 */
#include "platform/stop_signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvelo {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, WakesAWaitAtOnceAndStaysFired) {
  StopSignal s;
  EXPECT_FALSE(s.waitFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.fire();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.waitFor(120s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.waitFor(0ms));
}

}  // namespace
}  // namespace orvelo
