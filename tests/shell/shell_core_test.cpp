// The page's bound calls as the shell runs them: those that change what the program does
// run in the order the page made them, whatever their threads do; the others at once.
#include "shell/shell_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvelo {
namespace {

using namespace std::chrono_literals;

TEST(ShellCoreCalls, CallsThatChangeStateRunInTheOrderMadeTheOthersAtOnce) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> ran, answered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto method = [&](const std::string& name, bool inOrder, bool held) {
    return BoundMethod{name, 0,
                       [&, name, held](const std::vector<std::string>&) -> Result<std::string> {
                         if (held) released.wait();
                         std::lock_guard lock(mu);
                         ran.push_back(name);
                         return std::string("null");
                       },
                       inOrder};
  };
  ShellOptions options;
  // The first stop is held until the test lets it go, as a slow engine would hold it.
  options.methods = {method("StopService", true, true), method("StartService", true, false),
                     method("GetStatus", false, false)};
  ShellCore core(options, [](std::function<void()> work) { work(); });
  for (const char* name : {"StopService", "StartService", "GetStatus"}) {
    core.call({{"method", name}, {"args", nlohmann::json::array()}}, [&, name](Result<std::string> result) {
      EXPECT_TRUE(result.ok()) << name;
      std::lock_guard lock(mu);
      answered.push_back(name);
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !answered.empty(); }));
    std::this_thread::sleep_for(200ms);  // time for a start that would jump its turn
    EXPECT_EQ(ran, std::vector<std::string>{"GetStatus"}) << "the start waits for the stop made before it";
  }
  release.set_value();
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return answered.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"GetStatus", "StopService", "StartService"}));
}

}  // namespace
}  // namespace orvelo
