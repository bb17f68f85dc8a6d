// SIGTERM and SIGINT, blocked as prepareProcess() blocks them, are requests to stop: an
// event loop sees the handle turn readable, and a program that waits wakes. The signals
// go to this thread alone (pthread_kill), which has them blocked whatever other tests of
// the program started before.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_setup.h"
#include "platform/stop_requests.h"

using namespace std::chrono;

namespace {

TEST(StopRequests, SignalsAreRequests) {
  orvelo::prepareProcess();
  auto opened = orvelo::StopRequests::open();
  ASSERT_TRUE(opened) << opened.error().message();
  orvelo::StopRequests& stop = *opened.value();
  const pthread_t self = pthread_self();

  pollfd p{stop.handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "readable without a request";
  EXPECT_TRUE(stop.take().empty());
  ASSERT_EQ(pthread_kill(self, SIGTERM), 0);
  ASSERT_EQ(pthread_kill(self, SIGINT), 0);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // Standard signals pending together are delivered in the order of their numbers.
  EXPECT_EQ(stop.take(), (std::vector<std::string>{"SIGINT", "SIGTERM"}));

  // A program that waits wakes on the request, not before.
  const auto start = steady_clock::now();
  std::thread sender([self] {
    std::this_thread::sleep_for(300ms);
    pthread_kill(self, SIGTERM);
  });
  stop.wait();
  EXPECT_GE(steady_clock::now() - start, 300ms) << "woke without a request";
  sender.join();
  EXPECT_TRUE(stop.take().empty()) << "the request was taken by the wait";
}

}  // namespace
