// The application object: the operations the panel calls, and the program's hooks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/status.h"
#include "base/error.h"
#include "engine/engine.h"

namespace orvelo {

// The window operations that the application asks of the window shell.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void unminimise() = 0;
  virtual void show() = 0;
};

class App {
 public:
  explicit App(std::string version);

  // Hooks handed to the window shell.
  void startup(WindowOps* ctx);
  void shutdown();
  void focusExisting(const std::vector<std::string>& args, const std::string& workingDir);

  // Operations bound to page script.
  Status GetStatus();
  Err StartService();
  Err StopService();
  Err SetRemoteURL(const std::string& typed);
  Result<std::string> QRCode(const std::string& text);

  const std::string& version() const { return version_; }

 private:
  // Implementation detail; see app.cpp.
  std::string version_;
};

std::unique_ptr<App> NewApp(std::string version);

}  // namespace orvelo
