// The console's control events reach the program: each is delivered the way the system
// delivers it, through kernel32's CtrlRoutine on a thread of its own (Wine has no console
// to send them from when the tests run without a terminal: GenerateConsoleCtrlEvent fails
// there, and it refuses Ctrl+Break). Ctrl+C reaches the programs under Wine as SIGINT,
// which the Linux-side tests send (tests/windows).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/stop_requests.h"

using namespace std::chrono_literals;

namespace {

HANDLE deliver(DWORD event) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (!routine) return nullptr;
  return ::CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
}

// The names of the requests that make the handle readable within 5 s, as an event loop
// sees them.
std::vector<std::string> awaitRequests(orvelo::StopRequests& stop) {
  WSAPOLLFD p{stop.handle(), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 5000) != 1) return {};
  return stop.take();
}

TEST(StopRequests, ConsoleEventsAreRequestsAndAClosedConsoleWaitsForTheStop) {
  auto opened = orvelo::StopRequests::open();
  ASSERT_TRUE(opened) << opened.error().message();
  orvelo::StopRequests& stop = *opened.value();

  struct Case {
    DWORD event;
    const char* name;
  } cases[] = {{CTRL_C_EVENT, "SIGINT"}, {CTRL_BREAK_EVENT, "SIGTERM"}};
  for (const auto& c : cases) {
    HANDLE t = deliver(c.event);
    ASSERT_NE(t, nullptr) << "kernel32 has no CtrlRoutine";
    EXPECT_EQ(awaitRequests(stop), std::vector<std::string>{c.name}) << c.event;
    EXPECT_EQ(::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    ::CloseHandle(t);
  }

  // A program that waits (orvelo-server) wakes on a request.
  auto waiter = std::async(std::launch::async, [&stop] { stop.wait(); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "woke without a request";
  HANDLE t = deliver(CTRL_C_EVENT);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  ::CloseHandle(t);

  // Closing the console: the request arrives, and the handler holds the process (which
  // the system ends when it returns) until the program has stopped.
  t = deliver(CTRL_CLOSE_EVENT);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(awaitRequests(stop), std::vector<std::string>{"SIGTERM"});
  EXPECT_EQ(::WaitForSingleObject(t, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "returned before the stop";
  stop.stopped();
  EXPECT_EQ(::WaitForSingleObject(t, 2000), WAIT_OBJECT_0);
  ::CloseHandle(t);
}

}  // namespace
