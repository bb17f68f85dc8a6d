// orvelo-server's console control handler on Windows. Closing the console (like logging
// off or shutting down) ends the process as soon as the handler returns, so the handler
// holds until the program has stopped its media server. The close event is delivered
// here by calling the handler as the system does: a program under Wine without a console
// window gets no close event, and Wine refuses to generate Ctrl+Break
// (GenerateConsoleCtrlEvent fails with ERROR_INVALID_HANDLE). Ctrl+C reaches the program
// under Wine as SIGINT, which the Linux-side tests send (tests/windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/process_setup.h"

namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, CloseWaitsUntilTheProgramHasStopped) {
  orvelo::watchStopRequests();
  EXPECT_FALSE(orvelo::onConsoleEvent(9999)) << "unknown events go to the next handler";

  auto handler = std::async(std::launch::async, [] { return orvelo::onConsoleEvent(CTRL_CLOSE_EVENT); });
  auto stopRequest = std::async(std::launch::async, [] { orvelo::waitForStopRequest(); });
  ASSERT_EQ(stopRequest.wait_for(10s), std::future_status::ready) << "the close asks the program to stop";
  // The program stops its media server meanwhile; the handler holds the process open.
  EXPECT_EQ(handler.wait_for(500ms), std::future_status::timeout);
  orvelo::stopCompleted();
  ASSERT_EQ(handler.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(handler.get());

  // Once stopped, Ctrl+C and Ctrl+Break are handled at once.
  EXPECT_TRUE(orvelo::onConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(orvelo::onConsoleEvent(CTRL_BREAK_EVENT));
}

}  // namespace
