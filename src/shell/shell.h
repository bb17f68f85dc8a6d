// The window shell: one desktop window hosting the system web view, which shows
// the panel files carried in the program and gives page script one bound object.
// This header is the same for every platform; each platform supplies runShell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window_ops.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace orvelo {

struct WindowDescription {
  std::string title;
  int width = 0;  // device-independent pixels
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  std::uint32_t background = 0;  // 0xRRGGBB, opaque
};

// One operation of the bound object. Page script calls it with `arity` text
// arguments; it answers with the JSON text of its result or with an error, whose
// message page script receives as a plain string. Each call runs on a thread of its own.
struct BoundMethod {
  std::string name;
  int arity = 0;
  std::function<Result<std::string>(const std::vector<std::string>& args)> call;
  // It changes what the program does (starts, stops, switches): such calls run one after
  // the other, in the order the page made them, each after the one before has returned.
  bool inOrder = false;
};

// What a second launch hands to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;  // its arguments, without the program path
  std::string workingDir;
  // The token its launcher gave it ($XDG_ACTIVATION_TOKEN, else $DESKTOP_STARTUP_ID),
  // with which the running instance presents its window; empty when there is none.
  std::string activationToken;
};

struct ShellOptions {
  WindowDescription window;
  // The bound object's path in page script is window.<ns>.<object>.
  std::string boundNamespace;
  std::string boundObject;
  std::vector<BoundMethod> methods;
  // Runs once on a thread of its own after the window and web view exist, while the page loads.
  std::function<void(WindowOps*)> startup;
  // Runs on the calling thread after the window has closed, before runShell returns.
  std::function<void()> shutdown;
  // One instance per user and identifier; later launches are handed to onSecondLaunch,
  // one at a time, on a thread of the shell's.
  std::string singleInstanceId;
  std::function<void(const SecondLaunch&)> onSecondLaunch;
  // This launch's arguments (without the program path), handed over when another
  // instance already runs.
  std::vector<std::string> args;
  // The live preview, served to the page on its own origin at "preview" (which page
  // script finds in window.<ns>.PreviewURL); none when unset. It runs on a thread of its
  // own and may take seconds.
  std::function<StreamedAnswer()> preview;
  // Lets a WebDriver automation session drive the main web view.
  bool automation = false;
};

// Why the shell could not start.
struct StartFailure {
  Error error;
  // The shell has told the user already, in a dialog of its own (on Windows, the one that
  // offers the download of a missing WebView2 runtime).
  bool shown = false;
};

// Blocks until the window has closed and the shutdown hook has returned. Fails at
// once, without a window and without calling either hook, when the shell cannot
// start (for instance without a display). A launch handed over to a running
// instance returns without error and without calling either hook.
std::optional<StartFailure> runShell(const ShellOptions& options);

}  // namespace orvelo
