// The desktop program's terminate handler: whatever ends the program through
// std::terminate is told on standard error and as a line with the local date and time in
// orvelo.log of the data folder, and the program aborts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failure_report.h"
#include "support/test_support.h"

namespace orvelo {
namespace {

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "2026-03-14 09:26:53", by the C library's clock and time zone.
std::string localNow() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  return text;
}

// What ends the program: an exception out of a thread's function, as one of the
// program's worker threads would let escape, and a thread left running.
void runtimeErrorOnAThread() {
  std::thread([] { throw std::runtime_error("el motor no arrancó"); }).join();
}
void otherExceptionOnAThread() {
  std::thread([] { throw 42; }).join();
}
void threadLeftRunning() {
  std::thread running([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
}

TEST(TerminateHandler, TellsWhatEndedTheProgramThenAborts) {
  // On Windows the statement of a death test runs in a new run of this program, which runs
  // the test anew up to it: that run takes the folder that the first one made.
  std::optional<testing::TempDir> made;
  std::string home;
  if (const char* inherited = std::getenv("ORVELO_TEST_LOG_HOME")) {
    home = inherited;
  } else {
    home = made.emplace("terminate").path().string();
    testing::setEnv("ORVELO_TEST_LOG_HOME", home.c_str());
  }
  const char* local = std::getenv("LOCALAPPDATA");
  const std::optional<std::string> savedLocal = local ? std::optional<std::string>(local) : std::nullopt;
  testing::setEnv("LOCALAPPDATA", home.c_str());
  const std::filesystem::path log = std::filesystem::path(home) / "Orvelo" / "orvelo.log";

  struct Case {
    const char* what;
    void (*end)();
    std::string said;
  };
  const Case cases[] = {
      {"an exception", runtimeErrorOnAThread, "el motor no arrancó"},
      {"an exception of no standard type", otherExceptionOnAThread, "una excepción que no es std::exception"},
      {"no exception", threadLeftRunning, "terminate called without an active exception"},
  };
  // When each case ended, by the clock: before and after its death test.
  std::vector<std::pair<std::string, std::string>> ended;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = localNow();
    EXPECT_DEATH(
        {
          installTerminateHandler();
          c.end();
        },
        "Orvelo terminó de forma inesperada: " + c.said);
    ended.emplace_back(before, localNow());
  }

  // A line for each: "<date> <time> <what ended it>", stamped when it ended. (Read only
  // now: on Windows each death test's run of this program comes this way too, up to its
  // own statement, and must not be stopped by a log that is not complete yet.)
  const std::vector<std::string> lines = linesOf(log);
  ASSERT_EQ(lines.size(), std::size(cases)) << log;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& [before, after] = ended[i];
    ASSERT_GT(lines[i].size(), before.size()) << lines[i];
    const std::string stamp = lines[i].substr(0, before.size());
    EXPECT_GE(stamp, before) << lines[i];
    EXPECT_LE(stamp, after) << lines[i];
    EXPECT_EQ(lines[i].substr(before.size()), " Orvelo terminó de forma inesperada: " + cases[i].said);
  }

  testing::setEnv("LOCALAPPDATA", savedLocal ? savedLocal->c_str() : nullptr);
  testing::setEnv("ORVELO_TEST_LOG_HOME", nullptr);
}

}  // namespace
}  // namespace orvelo
