// The bound object's calls as both platforms' shells take them: a call from page script,
// {"method": name, "args": [texts]}, checked against the bound methods; and the threads
// on which the shell runs them and its other work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace orvelo {

struct BoundCall {
  const BoundMethod* method = nullptr;
  std::vector<std::string> args;
};

// The method that `call` names among `options.methods`, with its text arguments; a Spanish
// error when the call is malformed, names no method or has the wrong arguments.
Result<BoundCall> parseBoundCall(const ShellOptions& options, const nlohmann::json& call);

// The threads that the shell starts for its work, each under a name, owned until they end:
// the shell waits for them, with a deadline, before its shutdown hook.
class RunningCalls {
 public:
  RunningCalls();
  // Threads still running then are let go (their work holds nothing of this object).
  ~RunningCalls();
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  // Runs `work` on a thread of its own, counted under `name` until it returns; false, with
  // `work` not run, when no thread is to be had.
  bool start(std::string name, std::function<void()> work);
  // Waits until no work runs or `limit` has passed, joining the threads that ended; gives
  // the names of the work still running.
  std::vector<std::string> waitIdle(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The turns of the calls that must run in the order they were made: each takes a ticket
// when it is made, waits for its turn, and ends it when it returns.
class CallOrder {
 public:
  // On the thread that receives the calls, in their order.
  unsigned long long ticket();
  // Waits until every call with an earlier ticket has ended its turn.
  void waitTurn(unsigned long long ticket);
  // The call's turn is over (it returned, or it will never run).
  void end(unsigned long long ticket);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long long next_ = 0;
  unsigned long long current_ = 0;        // the ticket whose turn it is
  std::set<unsigned long long> ended_;    // tickets ended before their turn came
};

}  // namespace orvelo
