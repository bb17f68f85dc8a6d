// One running instance per user: the first launch listens on a Unix socket, later
// launches hand their arguments and working folder to it and end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace orvelo {

class InstanceLock {
 public:
  enum class Role {
    Primary,     // this process holds the lock; call listen() once it can take hand-overs
    HandedOver,  // another instance runs and has been given this launch: end quietly
    Unlocked,    // no lock could be had and no instance answered: run without one
  };

  // Where the lock lives: "$XDG_RUNTIME_DIR/<id>" (with "<id>.lock" beside it) when
  // that folder is usable, else the abstract socket "<id>.<uid>".
  static std::unique_ptr<InstanceLock> acquire(const std::string& id, const SecondLaunch& self);

  ~InstanceLock();  // stops listening and gives the lock up
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Role role() const { return role_; }

  // Starts the thread that takes later launches, one at a time in order of arrival.
  void listen(std::function<void(const SecondLaunch&)> onSecondLaunch);

  // Stops taking launches: no callback runs after this returns, and later launches
  // wait for the lock to be given up (the destructor) and then run on their own.
  void stop();

 private:
  InstanceLock() = default;
  void serve();

  Role role_ = Role::Unlocked;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::string socketPath_;  // empty for an abstract socket
  std::function<void(const SecondLaunch&)> callback_;
  std::thread thread_;
};

}  // namespace orvelo
