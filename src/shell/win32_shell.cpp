// The window shell on Windows: a Win32 window hosting Microsoft's WebView2.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/utf16_windows.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/webview_windows.h"

namespace orvelo {
namespace {

constexpr wchar_t kWindowClass[] = L"Orvelo";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr WORD kIconGroup = 3;
constexpr wchar_t kRuntimeDialogTitle[] = L"Orvelo necesita WebView2";
constexpr wchar_t kRuntimeDownloadPage[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";
// What other threads ask of the window, posted to its thread.
constexpr UINT kUnminimise = WM_APP + 1;
constexpr UINT kShow = WM_APP + 2;
// The web view's browser process ended: the web view is made again.
constexpr UINT kRemakeWebView = WM_APP + 3;

// A function of a newer Windows than the oldest the program runs on, looked up when it
// is called; null where the system lacks it.
template <class Fn>
Fn systemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (!module) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

UINT systemDpi() {
  HDC screen = ::GetDC(nullptr);
  int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Windows 8.1 and later: the monitor's own scale.
UINT monitorDpi(HMONITOR monitor) {
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const auto getDpiForMonitor = systemFunction<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (getDpiForMonitor && SUCCEEDED(getDpiForMonitor(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x) return x;
  return systemDpi();
}

// Windows 10 1607 and later: the scale the window is drawn at.
UINT windowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpiForWindow) {
    if (UINT dpi = getDpiForWindow(window)) return dpi;
  }
  return monitorDpi(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
}

// The size of the whole window whose client area is `width` x `height` device-independent
// pixels at `dpi`.
SIZE windowSize(int width, int height, UINT dpi) {
  using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = systemFunction<AdjustForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  RECT r{0, 0, ::MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         ::MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  if (!adjustForDpi || !adjustForDpi(&r, kWindowStyle, FALSE, 0, dpi)) ::AdjustWindowRectEx(&r, kWindowStyle, FALSE, 0);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// State that the window's procedure, the web view's completion and the window operations
// share. The window's thread only, but for `target`.
struct WindowState {
  const ShellOptions* options = nullptr;
  WindowOps* ops = nullptr;
  WebViewRuntime runtime;
  std::wstring profile;
  std::weak_ptr<WindowState> self;
  HWND window = nullptr;  // null once the window is gone
  std::unique_ptr<WebView> view;
  std::thread startup;
  Err failure;  // why the web view could not be made
  std::atomic<HWND> target{nullptr};  // the window for other threads' requests
};

class Win32WindowOps : public WindowOps {
 public:
  explicit Win32WindowOps(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  void unminimise() override { post(kUnminimise); }
  void show(const std::string&) override { post(kShow); }

 private:
  void post(UINT message) {
    if (HWND window = state_->target.load()) ::PostMessageW(window, message, 0, 0);
  }
  std::shared_ptr<WindowState> state_;
};

void startWebView(const std::shared_ptr<WindowState>& state);

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return ::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_GETMINMAXINFO: {
      const WindowDescription& desc = state->options->window;
      SIZE min = windowSize(desc.minWidth, desc.minHeight, windowDpi(window));
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: take the size Windows proposes for it.
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (state->view) state->view->fitToWindow();
      return 0;
    case kUnminimise:
      if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
      return 0;
    case kShow:
      ::ShowWindow(window, ::IsIconic(window) ? SW_RESTORE : SW_SHOW);
      ::SetForegroundWindow(window);
      return 0;
    case kRemakeWebView:
      if (state->view) {
        state->view->close();
        state->view.reset();
      }
      if (auto self = state->self.lock()) startWebView(self);
      return 0;
    case WM_DESTROY:
      state->target = nullptr;
      state->window = nullptr;
      if (state->view) {
        state->view->close();
        state->view.reset();
      }
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// No runtime, or one too old: says so and offers Microsoft's download page (Orvelo cannot
// carry the installer). Escape or closing the dialog declines.
void offerRuntimeDownload(const Error& why) {
  // `why` says what is needed and what was found ("Orvelo necesita el WebView2 Runtime de
  // Microsoft (...) y no está instalado").
  const std::wstring text =
      widen(why.message()) +
      L".\n\nOrvelo muestra su panel con este componente de Microsoft. ¿Quiere abrir en el "
      L"navegador su página de descarga? Instale el «Evergreen Bootstrapper» y vuelva a abrir Orvelo.";
  int answer = ::MessageBoxW(nullptr, text.c_str(), kRuntimeDialogTitle,
                             MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON1 | MB_SETFOREGROUND);
  if (answer == IDOK) ::ShellExecuteW(nullptr, L"open", kRuntimeDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
}

// The folder of the web view's profile: the program's file name inside %AppData%.
Result<std::wstring> profileFolder() {
  auto config = userConfigDir();
  if (!config.ok()) return config.error();
  wchar_t path[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return Error("no se pudo leer el nombre del programa");
  std::wstring program(path, n);
  program = program.substr(program.find_last_of(L"\\/") + 1);
  return widen(config.value()) + L"\\" + program;
}

std::string currentFolder() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(n, L'\0');
  n = ::GetCurrentDirectoryW(n, folder.data());
  folder.resize(n);
  return narrow(folder);
}

HICON loadIcon(HINSTANCE instance, int sizeMetric) {
  int side = ::GetSystemMetrics(sizeMetric);
  return static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

// The window, centred on the primary monitor's work area at that monitor's scale.
Result<HWND> createWindow(WindowState& state, HBRUSH background) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = loadIcon(instance, SM_CXICON);
  wc.hIconSm = loadIcon(instance, SM_CXSMICON);
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = background;
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&wc)) return systemError("no se pudo registrar la clase de la ventana", ::GetLastError());

  const WindowDescription& desc = state.options->window;
  HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ::GetMonitorInfoW(monitor, &info);
  const RECT& work = info.rcWork;
  SIZE size = windowSize(desc.width, desc.height, monitorDpi(monitor));
  int x = work.left + std::max(0L, (work.right - work.left - size.cx) / 2);
  int y = work.top + std::max(0L, (work.bottom - work.top - size.cy) / 2);
  HWND window = ::CreateWindowExW(0, kWindowClass, widen(desc.title).c_str(), kWindowStyle, x, y, size.cx, size.cy,
                                  nullptr, nullptr, instance, &state);
  if (!window) return systemError("no se pudo crear la ventana", ::GetLastError());
  return window;
}

// Makes the web view in the window (again, after its browser process ended); the start-up
// hook runs once, after the first.
void startWebView(const std::shared_ptr<WindowState>& state) {
  WebViewSetup setup;
  setup.window = state->window;
  setup.userDataFolder = state->profile;
  setup.options = state->options;
  setup.created = [state](Result<std::unique_ptr<WebView>> view) {
    if (!view.ok()) {
      state->failure = view.error();
      if (state->window) ::DestroyWindow(state->window);
      return;
    }
    if (!state->window) {
      view.value()->close();
      return;
    }
    state->view = std::move(view.value());
    state->view->fitToWindow();
    if (!state->options->startup || state->startup.joinable()) return;
    try {
      state->startup = std::thread([state] { state->options->startup(state->ops); });
    } catch (const std::system_error& e) {  // inside the runtime's completion: nothing may leave it
      state->failure = Error(std::string("no se pudo iniciar Orvelo: ") + e.what());
      if (state->window) ::DestroyWindow(state->window);
    }
  };
  setup.browserExited = [window = state->window] { ::PostMessageW(window, kRemakeWebView, 0, 0); };
  createWebView(state->runtime, std::move(setup));
}

}  // namespace

std::optional<StartFailure> runShell(const ShellOptions& options) {
  auto runtime = findWebViewRuntime();
  if (!runtime.ok()) {
    offerRuntimeDownload(runtime.error());
    return StartFailure{runtime.error(), /*shown=*/true};
  }

  // One instance per user and logon session, decided before anything is shown or started.
  SecondLaunch self;
  self.args = options.args;
  self.workingDir = currentFolder();
  auto lock = InstanceLock::acquire(options.singleInstanceId, self);
  if (lock->role() == InstanceLock::Role::HandedOver) return std::nullopt;

  auto profile = profileFolder();
  if (!profile.ok()) return StartFailure{profile.error()};

  // The window, dark from its first frame: the class's brush paints it until the web
  // view covers it with the same colour.
  const std::uint32_t rgb = options.window.background;
  HBRUSH background = ::CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
  auto state = std::make_shared<WindowState>();
  state->options = &options;
  Win32WindowOps ops(state);
  auto window = createWindow(*state, background);
  if (!window.ok()) {
    ::DeleteObject(background);
    return StartFailure{window.error()};
  }
  state->window = window.value();
  state->target = window.value();
  ::ShowWindow(state->window, SW_SHOWNORMAL);
  ::UpdateWindow(state->window);

  // Later launches are taken from now on; the start-up hook runs once the web view exists,
  // while the page loads.
  if (options.onSecondLaunch) lock->listen(options.onSecondLaunch);
  state->ops = &ops;
  state->runtime = runtime.value();
  state->profile = profile.value();
  state->self = state;
  startWebView(state);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  // The window is gone. Take no more launches, let the start-up hook finish, then run the
  // shutdown hook.
  lock->stop();
  if (state->startup.joinable()) state->startup.join();
  ::DeleteObject(background);
  if (state->failure) return StartFailure{wrap("no se pudo crear la vista web", *state->failure)};
  if (options.shutdown) options.shutdown();
  // The lock is held until the process is gone (Windows drops it then): the program still
  // tears down after this, and a launch meanwhile must wait for that.
  (void)lock.release();
  return std::nullopt;
}

}  // namespace orvelo
