// One running instance per user: the first launch holds the lock and listens, later
// launches hand their arguments and working folder to it and end; a launch while the
// instance closes waits until it is gone and then runs on its own. Linux: a Unix socket
// is both lock and channel. Windows: a named mutex of the logon session is the lock and a
// named pipe the channel (single_instance_windows.cpp).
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
    Unlocked,    // no lock could be had (another user holds the name; on Windows also a
                 // holder that could not be reached within a few seconds): run without one
  };

  // Linux: the lock is the abstract socket "<id>.<uid>.<digest of $HOME>", whatever else
  // the environment holds ($XDG_RUNTIME_DIR, the data folder). Windows: the mutex
  // Local\<id>, and the pipe named for the id, the user and the session. Returns
  // once this launch holds it or has handed itself over; while the holder is closing
  // (refusing launches) that means waiting until it is gone (on Windows, at most a few
  // seconds).
  static std::unique_ptr<InstanceLock> acquire(const std::string& id, const SecondLaunch& self);

  ~InstanceLock();  // stops listening and gives the lock up
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Role role() const { return role_; }

  // Starts the thread that takes later launches, one at a time in order of arrival.
  void listen(std::function<void(const SecondLaunch&)> onSecondLaunch);

  // Stops taking launches but keeps the lock: no callback runs after this returns, and
  // later launches wait for the lock to be given up (the destructor, or the end of the
  // process) and then run on their own.
  void stop();

 private:
  // The system's handles of the lock and of its channel; each system defines it in its
  // own file (single_instance_posix.cpp, single_instance_windows.cpp).
  struct State;

  InstanceLock();
  void serve();

  Role role_ = Role::Unlocked;
  bool stopped_ = false;
  std::function<void(const SecondLaunch&)> callback_;
  std::thread thread_;
  std::unique_ptr<State> state_;
};

}  // namespace orvelo
