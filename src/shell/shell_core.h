// What both systems' shells do for the panel's page, in one place: answering its requests
// on the panel's origin (the panel files and the live preview), running its bound calls on
// threads of their own, and the order of closing. Each system supplies only how work gets
// back to the window's thread, how an answer's bytes are served, and the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "shell/bound_calls.h"
#include "shell/preview_pulls.h"
#include "shell/shell.h"

namespace orvelo {

class ShellCore {
 public:
  // How long closing waits for the work still running: every preview and device call ends
  // within its own deadline, and a cancelled one at once.
  static constexpr std::chrono::milliseconds kCloseLimit{5000};

  // `toWindow` runs a function later on the window's thread (never inside the call that
  // gives it); once the window is gone it may drop it. `options` outlives the core.
  ShellCore(const ShellOptions& options, std::function<void(std::function<void()>)> toWindow);
  ~ShellCore();

  // A request on the panel's origin for `path` (from the root's slash on, as it came, without
  // query). Its answer, always with a whole body: given at once (a panel file, or not
  // found), or, for the preview, which takes time, handed to `later` on the window's thread.
  std::optional<StreamedAnswer> request(const std::string& path, std::function<void(const StreamedAnswer&)> later);

  // A bound call from page script, {"method", "args"}: `deliver` gets its outcome on the
  // window's thread, possibly inside this call.
  void call(const nlohmann::json& message, std::function<void(Result<std::string>)> deliver);

  // Ends the preview, then waits up to kCloseLimit for the work still running, naming on
  // standard error what did not end. Afterwards nothing reaches `serve` or `deliver`.
  void close();

 private:
  // Runs `work` on a thread of its own and `done` with its outcome on the window's thread,
  // unless the core has closed by then; false, with `done` given `refused` at once, when
  // no thread is to be had.
  template <class T>
  bool run(std::string name, std::function<T()> work, std::function<void(T)> done, T refused);

  const ShellOptions& options_;
  std::function<void(std::function<void()>)> toWindow_;
  PreviewPulls previews_;
  RunningCalls running_;
  std::shared_ptr<CallOrder> order_ = std::make_shared<CallOrder>();
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);  // the window's thread only
};

}  // namespace orvelo
