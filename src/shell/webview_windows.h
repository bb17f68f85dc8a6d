// The panel's web view on Windows: Microsoft's WebView2, found and started without
// Microsoft's loader DLL, hosted in the shell's window. Everything here runs on the
// window's thread; completions arrive through that thread's message loop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace orvelo {

// An installed WebView2 runtime that is new enough (at least 94.0.992.31).
struct WebViewRuntime {
  std::wstring folder;  // holds EBWebView\x64\EmbeddedBrowserWebView.dll
  std::string version;  // "94.0.992.31"
  bool fixedVersion = false;  // a fixed-version runtime (named, not installed)
};

// Finds the runtime as Microsoft's loader does. A fixed-version runtime first: the folder
// in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else in the BrowserExecutableFolder policy (per
// machine, then per user; the value named for the program's file, then "*"); a relative
// folder is taken from the program's own folder, and one that will not do is an error.
// Else the Evergreen runtime that EdgeUpdate registered: its ClientState's version folder,
// then its Clients' location and version, each per machine and then per user. Fails with
// a Spanish text when there is none or it is older than the minimum.
Result<WebViewRuntime> findWebViewRuntime();

// The web view inside the window, once created.
class WebView {
 public:
  virtual ~WebView() = default;
  // Fits the web view to the window's client area (after WM_SIZE, WM_DPICHANGED).
  virtual void fitToWindow() = 0;
  // Closes the web view and its browser processes, then waits for the bound calls that
  // are still running to return; the last call before destruction. Afterwards nothing of
  // the web view uses the options any more.
  virtual void close() = 0;
};

struct WebViewSetup {
  HWND window = nullptr;
  std::wstring userDataFolder;  // %AppData%\<program file name>
  const ShellOptions* options = nullptr;  // background, bound object, automation; outlives the web view
  // Called once when creation ends, on the window's thread (possibly before createWebView
  // returns): with the web view, or with why it failed (a Spanish text).
  std::function<void(Result<std::unique_ptr<WebView>>)> created;
  // Called on the window's thread once the runtime's browser process has ended: the web
  // view shows nothing any more, and is to be closed and made again.
  std::function<void()> browserExited;
};

// Starts creating the web view in `setup.window` from `runtime`; returns at once. It enters
// the calling thread, the window's, into COM's single-threaded apartment, whose messages
// the window's message loop dispatches. The panel is served at https://orvelo.localhost/.
void createWebView(const WebViewRuntime& runtime, WebViewSetup setup);

}  // namespace orvelo
