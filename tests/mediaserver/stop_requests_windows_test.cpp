// The console's control events reach the relay's loop: each is delivered the
// way the system delivers it, through kernel32's CtrlRoutine on a thread of
// its own (Wine has no console to send them from when the tests run without
// a terminal: GenerateConsoleCtrlEvent fails there).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mediaserver/poller.h"
#include "mediaserver/stop_requests.h"

using namespace orvelo::mediaserver;
using namespace std::chrono_literals;

namespace {

HANDLE deliver(DWORD event) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (!routine) return nullptr;
  return ::CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
}

// The names of the requests that reach the poller within 5 s.
std::vector<std::string> awaitRequests(Poller& p, StopRequests& stop) {
  std::vector<Poller::Event> out;
  for (int i = 0; i < 50; ++i) {
    p.wait(out, 100);
    if (!out.empty()) return stop.take();
  }
  return {};
}

TEST(StopRequests, ConsoleEventsWakeTheLoopAndAClosedConsoleWaitsForTheStop) {
  auto opened = StopRequests::open();
  ASSERT_TRUE(opened) << opened.error().message();
  StopRequests& stop = *opened.value();
  auto poller = Poller::open();
  ASSERT_TRUE(poller);
  Poller& p = *poller.value();
  p.add(stop.handle(), 1, Poller::kIn);

  struct Case {
    DWORD event;
    const char* name;
  } cases[] = {{CTRL_C_EVENT, "SIGINT"}, {CTRL_BREAK_EVENT, "SIGTERM"}};
  for (const auto& c : cases) {
    HANDLE t = deliver(c.event);
    ASSERT_NE(t, nullptr) << "kernel32 has no CtrlRoutine";
    EXPECT_EQ(awaitRequests(p, stop), std::vector<std::string>{c.name}) << c.event;
    EXPECT_EQ(::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    ::CloseHandle(t);
  }

  // Closing the console: the request arrives, and the handler holds the
  // process (which the system ends when it returns) until the relay stopped.
  HANDLE t = deliver(CTRL_CLOSE_EVENT);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(awaitRequests(p, stop), std::vector<std::string>{"SIGTERM"});
  EXPECT_EQ(::WaitForSingleObject(t, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "returned before the relay stopped";
  stop.stopped();
  EXPECT_EQ(::WaitForSingleObject(t, 2000), WAIT_OBJECT_0);
  ::CloseHandle(t);
}

}  // namespace
