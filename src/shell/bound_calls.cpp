#include "shell/bound_calls.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace orvelo {

Result<BoundCall> parseBoundCall(const ShellOptions& options, const nlohmann::json& call) {
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string() || !call.contains("args") ||
      !call["args"].is_array()) {
    return Error("llamada no válida");
  }
  const std::string name = call["method"].get<std::string>();
  const BoundMethod* method = nullptr;
  for (const BoundMethod& m : options.methods) {
    if (m.name == name) method = &m;
  }
  const std::string qualified = options.boundObject + "." + name;
  if (!method) return Error("operación desconocida: " + qualified);
  const auto& args = call["args"];
  if (static_cast<int>(args.size()) != method->arity) {
    return Error(qualified + " espera " + std::to_string(method->arity) + " argumento(s) y recibió " +
                 std::to_string(args.size()));
  }
  BoundCall parsed{method, {}};
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) {
      return Error(qualified + ": el argumento " + std::to_string(i + 1) + " debe ser un texto");
    }
    parsed.args.push_back(args[i].get<std::string>());
  }
  return parsed;
}

struct RunningCalls::State {
  struct Work {
    std::string name;
    std::thread thread;
    bool ended = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Work> works;

  // Joins the threads whose work has ended (they take the lock no more); under the lock.
  void joinEnded() {
    for (auto it = works.begin(); it != works.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = works.erase(it);
    }
  }
};

RunningCalls::RunningCalls() : state_(std::make_shared<State>()) {}

RunningCalls::~RunningCalls() {
  std::lock_guard lock(state_->mu);
  state_->joinEnded();
  for (State::Work& work : state_->works) {
    if (work.thread.joinable()) work.thread.detach();
  }
}

bool RunningCalls::start(std::string name, std::function<void()> work) {
  std::shared_ptr<State> state = state_;
  std::lock_guard lock(state->mu);
  state->joinEnded();
  auto entry = state->works.insert(state->works.end(), State::Work{std::move(name), {}, false});
  try {
    // The thread finds its entry once this lock is released, and the entry stays until
    // the thread has been joined.
    entry->thread = std::thread([state, entry, work = std::move(work)] {
      work();
      std::lock_guard ended(state->mu);
      entry->ended = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    state->works.erase(entry);
    return false;
  }
  return true;
}

std::vector<std::string> RunningCalls::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [this] {
    for (const State::Work& work : state_->works) {
      if (!work.ended) return false;
    }
    return true;
  });
  state_->joinEnded();
  std::vector<std::string> running;
  for (const State::Work& work : state_->works) running.push_back(work.name);
  return running;
}

unsigned long long CallOrder::ticket() {
  std::lock_guard lock(mu_);
  return next_++;
}

void CallOrder::waitTurn(unsigned long long ticket) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return current_ == ticket; });
}

void CallOrder::end(unsigned long long ticket) {
  std::lock_guard lock(mu_);
  ended_.insert(ticket);
  while (ended_.erase(current_) > 0) ++current_;
  cv_.notify_all();
}

}  // namespace orvelo
