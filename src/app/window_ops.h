// The window operations that the application asks of the window shell, which implements them.
#pragma once

#include <string>

namespace orvelo {

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void unminimise() = 0;
  // Brings the window to the front; `activationToken` is the launcher's startup-
  // notification or activation token for this request (empty when there is none).
  virtual void show(const std::string& activationToken) = 0;
};

}  // namespace orvelo
