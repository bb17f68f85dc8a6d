// The panel's web view on Windows: WebView2 in the shell's window, started through the
// runtime's own client DLL.
//
// The panel files are served at https://orvelo.localhost/ by the program itself, through
// the web view's WebResourceRequested event: the name lies under .localhost, which is
// reserved and never names a host on the network, and the scheme is https, so the page
// keeps a secure context. The web view may show nothing else: other navigations are
// cancelled, and http(s) links that the user follows open in the user's browser.
//
// The bound object reaches the program as web messages, {id, method, args}; each call
// runs on a thread of its own, and its answer, {id, result} or {id, error}, goes back to
// the page from the window's thread (a message-only window of the web view's own
// carries it there).
#include "shell/webview_windows.h"

#include <shellapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/system_message_windows.h"
#include "base/utf16_windows.h"
#include "panel/panel.h"
#include "shell/com_object_windows.h"
#include "shell/crash_page.h"
#include "shell/shell_core.h"
#include "shell/webview2_abi.h"

extern "C" const unsigned char orvelo_webview_bridge_begin[];
extern "C" const unsigned char orvelo_webview_bridge_end[];

namespace orvelo {
namespace {

using Microsoft::WRL::ComPtr;

constexpr char kOrigin[] = "https://orvelo.localhost";
constexpr wchar_t kRoot[] = L"https://orvelo.localhost/";
constexpr wchar_t kStartPage[] = L"https://orvelo.localhost/index.html";
constexpr wchar_t kFilter[] = L"https://orvelo.localhost/*";
// Not a panel file: the page shown after a second crash within a minute.
constexpr wchar_t kCrashPath[] = L"/panel-cerrado.html";
constexpr wchar_t kClientDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The live preview's name on the panel's origin, when the program offers one.
constexpr char kPreviewName[] = "preview";
// Work that another thread hands to the window's thread: a std::function<void()>*.
constexpr UINT kRunMessage = WM_APP + 1;
constexpr wchar_t kAnswerWindowClass[] = L"OrveloWebViewAnswers";

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
  const std::string message = systemMessage(static_cast<unsigned long>(hr));
  return message.empty() ? std::string(code) : message + " (" + code + ")";
}

bool startsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

// A COM object whose Invoke calls a function: the completion and event handlers.
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Callback;

template <class Interface, class... Args>
class Callback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public ComObject<Callback<Interface>, Interface> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class Fn>
ComPtr<Interface> callback(Fn fn) {
  return makeComObject<Callback<Interface>>(std::move(fn));
}

// The environment's options: Spanish, and the found runtime's version as the version the
// program is compatible with, which the runtime checks.
class EnvironmentOptions final : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring version) : targetVersion_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return text(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return text(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return text(targetVersion_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    targetVersion_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  static HRESULT text(const std::wstring& value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = coTaskText(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  std::wstring arguments_;
  std::wstring language_ = L"es";  // the panel is in Spanish, and so are the runtime's own texts
  std::wstring targetVersion_;
};

// The document-created script: the page side of the bound object, then its arguments.
std::wstring bridgeScript(const ShellOptions& options) {
  std::string script(reinterpret_cast<const char*>(orvelo_webview_bridge_begin),
                     reinterpret_cast<const char*>(orvelo_webview_bridge_end));
  nlohmann::json names = nlohmann::json::array();
  for (const BoundMethod& m : options.methods) names.push_back(m.name);
  script += "(" + nlohmann::json(options.boundNamespace).dump() + ", " + nlohmann::json(options.boundObject).dump() +
            ", " + names.dump() + ", " + nlohmann::json(kOrigin).dump() + ", " +
            (options.preview ? nlohmann::json(kPreviewName) : nlohmann::json()).dump() + ");\n";
  return widen(script);
}

// A response's body, whole: the runtime reads it on a background thread of its own, after
// rewinding it, so it is agile (callable from any thread without marshalling) and reads
// only what it holds.
class BytesContent final : public ComObject<BytesContent, IStream> {
 public:
  explicit BytesContent(std::string bytes) : bytes_(std::move(bytes)) {}
  ~BytesContent() override {
    if (marshaler_) marshaler_->Release();
  }
  static bool alsoAnswers(REFIID iid) { return iid == __uuidof(ISequentialStream) || iid == __uuidof(IAgileObject); }
  // Handed to another apartment, it is used there directly (COM's free-threaded marshaler),
  // not through a proxy that would call back into the window's thread.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IMarshal) return ComObject::QueryInterface(iid, out);
    if (!out) return E_POINTER;
    *out = nullptr;
    std::call_once(marshalerMade_, [this] {
      if (FAILED(CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), &marshaler_))) marshaler_ = nullptr;
    });
    return marshaler_ ? marshaler_->QueryInterface(iid, out) : E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE Read(void* out, ULONG size, ULONG* read) override {
    if (read) *read = 0;
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    const size_t n = position_ < bytes_.size() ? std::min<size_t>(size, bytes_.size() - position_) : 0;
    std::copy_n(bytes_.data() + position_, n, static_cast<char*>(out));
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return n < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::lock_guard lock(mu_);
    long long base = 0;
    if (origin == STREAM_SEEK_CUR) {
      base = static_cast<long long>(position_);
    } else if (origin == STREAM_SEEK_END) {
      base = static_cast<long long>(bytes_.size());
    } else if (origin != STREAM_SEEK_SET) {
      return STG_E_INVALIDFUNCTION;
    }
    const long long to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<size_t>(to);
    if (position) position->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    auto copy = makeComObject<BytesContent>(bytes_);
    copy->position_ = position_;
    *out = copy.Detach();
    return S_OK;
  }

 private:
  const std::string bytes_;
  std::mutex mu_;
  size_t position_ = 0;
  std::once_flag marshalerMade_;
  IUnknown* marshaler_ = nullptr;  // the free-threaded marshaler, aggregated
};

// The web view once its controller exists. Handlers hold it weakly: once the web view is
// gone, an event that still arrives finds nothing.
class Panel final : public std::enable_shared_from_this<Panel> {
 public:
  Panel(HWND window, const ShellOptions* options, std::function<void()> browserExited,
        ComPtr<ICoreWebView2Environment> environment, ComPtr<ICoreWebView2Controller> controller,
        ComPtr<ICoreWebView2> view)
      : window_(window),
        options_(options),
        browserExited_(std::move(browserExited)),
        environment_(std::move(environment)),
        controller_(std::move(controller)),
        view_(std::move(view)) {}
  ~Panel() { close(); }

  void fitToWindow() {
    if (closed_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // The page goes first, so that it asks for nothing more; then the preview ends and the
  // work still running is waited for, with a deadline.
  void close() {
    if (closed_) return;
    closed_ = true;
    controller_->Close();
    if (core_) core_->close();
    waiting_.clear();
    if (answers_) DestroyWindow(answers_);
    answers_ = nullptr;
  }

  // Settings, serving, navigation rules and the bound object; then `ready` once the
  // bound object's script is in place (the start page is loading by then).
  Err start(std::function<void(Err)> ready);

 private:
  static LRESULT CALLBACK answerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  Err createAnswerWindow();
  HRESULT onResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const StreamedAnswer& answer);
  HRESULT onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
  void answer(const nlohmann::json& id, const Result<std::string>& result);

  // Wraps a member handler so that it holds the panel weakly.
  template <class Interface, class Args>
  ComPtr<Interface> handler(HRESULT (Panel::*member)(Args*)) {
    std::weak_ptr<Panel> weak = weak_from_this();
    return callback<Interface>([weak, member](ICoreWebView2*, Args* args) -> HRESULT {
      auto self = weak.lock();
      if (!self || self->closed_ || !args) return S_OK;
      return (self.get()->*member)(args);
    });
  }

  HWND window_;
  const ShellOptions* options_;
  std::function<void()> browserExited_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  HWND answers_ = nullptr;  // the message-only window that takes work for the window's thread
  std::unique_ptr<ShellCore> core_;
  bool closed_ = false;
  // Requests whose answer is on its way, by number.
  struct WaitingRequest {
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
  };
  std::map<unsigned long long, WaitingRequest> waiting_;
  unsigned long long lastRequest_ = 0;
  int crashes_ = 0;           // web process crashes in a row
  ULONGLONG lastCrash_ = 0;   // when the latest one happened (GetTickCount64)
};

Err Panel::start(std::function<void(Err)> ready) {
  if (Err err = createAnswerWindow()) return err;
  core_ = std::make_unique<ShellCore>(*options_, [answers = answers_](std::function<void()> work) {
    auto* carried = new std::function<void()>(std::move(work));
    if (!PostMessageW(answers, kRunMessage, 0, reinterpret_cast<LPARAM>(carried))) delete carried;
  });

  ComPtr<ICoreWebView2Settings> settings;
  HRESULT hr = view_->get_Settings(&settings);
  if (SUCCEEDED(hr)) hr = settings->put_AreDefaultContextMenusEnabled(FALSE);
  if (SUCCEEDED(hr)) hr = settings->put_AreDevToolsEnabled(FALSE);
  if (FAILED(hr)) return Error("no se pudo configurar WebView2: " + hresultText(hr));

  // Opaque: any alpha below 255 would let the window show through.
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_.As(&controller2))) {
    const std::uint32_t rgb = options_->window.background;
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, static_cast<BYTE>(rgb >> 16),
                                                               static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)});
  }

  EventRegistrationToken token{};
  hr = view_->AddWebResourceRequestedFilter(kFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(hr)) {
    hr = view_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(&Panel::onResourceRequested).Get(), &token);
  }
  if (SUCCEEDED(hr)) {
    auto navigation = handler<ICoreWebView2NavigationStartingEventHandler>(&Panel::onNavigationStarting);
    hr = view_->add_NavigationStarting(navigation.Get(), &token);
    if (SUCCEEDED(hr)) hr = view_->add_FrameNavigationStarting(navigation.Get(), &token);
  }
  if (SUCCEEDED(hr)) {
    hr = view_->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(&Panel::onNewWindowRequested).Get(), &token);
  }
  if (SUCCEEDED(hr)) {
    hr = view_->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(&Panel::onWebMessage).Get(), &token);
  }
  if (SUCCEEDED(hr)) {
    hr = view_->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(&Panel::onProcessFailed).Get(),
                                  &token);
  }
  if (FAILED(hr)) return Error("no se pudo preparar WebView2: " + hresultText(hr));

  fitToWindow();
  controller_->put_IsVisible(TRUE);

  // The start page loads only once the bound object's script is in place.
  std::weak_ptr<Panel> weak = weak_from_this();
  hr = view_->AddScriptToExecuteOnDocumentCreated(
      bridgeScript(*options_).c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [weak, ready](HRESULT result, LPCWSTR) -> HRESULT {
            auto self = weak.lock();
            if (!self || self->closed_) return S_OK;
            if (FAILED(result)) {
              ready(Error("no se pudo instalar el objeto del programa en la página: " + hresultText(result)));
              return S_OK;
            }
            const HRESULT navigated = self->view_->Navigate(kStartPage);
            ready(FAILED(navigated) ? Err(Error("no se pudo abrir el panel: " + hresultText(navigated))) : Err());
            return S_OK;
          })
          .Get());
  if (FAILED(hr)) return Error("no se pudo instalar el objeto del programa en la página: " + hresultText(hr));
  return std::nullopt;
}

LRESULT CALLBACK Panel::answerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  if (message == WM_DESTROY) {
    // Work that is still queued has nobody left to go to.
    MSG queued;
    while (PeekMessageW(&queued, hwnd, kRunMessage, kRunMessage, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(queued.lParam);
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

Err Panel::createAnswerWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = answerProc;
  wc.hInstance = instance;
  wc.lpszClassName = kAnswerWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error("no se pudo crear la ventana de mensajes: " + systemMessage(GetLastError()));
  }
  answers_ = CreateWindowExW(0, kAnswerWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!answers_) return Error("no se pudo crear la ventana de mensajes: " + systemMessage(GetLastError()));
  return std::nullopt;
}

// Serves the panel files, the crash page and the live preview at the panel's origin;
// anything else there is not found. An answer that takes time (the preview's) is held back
// (deferred) and given on the window's thread; every body is whole when it is given.
HRESULT Panel::onResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR rawUri = nullptr;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&rawUri))) return S_OK;
  const std::wstring uri = takeText(rawUri);
  if (!startsWith(uri, kRoot)) return S_OK;
  std::wstring path = uri.substr(wcslen(kRoot) - 1);  // from the root's slash on
  path = path.substr(0, path.find_first_of(L"?#"));
  if (path == kCrashPath) {
    respond(args, {.contentType = "text/html; charset=utf-8", .body = std::string(kCrashPage)});
    return S_OK;
  }
  // An answer that comes later is held back (deferred); the runtime's objects stay on this
  // thread, and the answer's way back names the request by a number only.
  const unsigned long long number = ++lastRequest_;
  std::weak_ptr<Panel> weak = weak_from_this();
  auto now = core_->request(narrow(path), [weak, number](const StreamedAnswer& answer) {
    auto self = weak.lock();
    if (!self) return;
    auto waiting = self->waiting_.find(number);
    if (waiting == self->waiting_.end()) return;
    WaitingRequest request = std::move(waiting->second);
    self->waiting_.erase(waiting);
    self->respond(request.args.Get(), answer);
    request.deferral->Complete();
  });
  if (now) {
    respond(args, *now);
    return S_OK;
  }
  ComPtr<ICoreWebView2Deferral> deferral;
  if (SUCCEEDED(args->GetDeferral(&deferral))) waiting_[number] = WaitingRequest{args, deferral};
  return S_OK;
}

void Panel::respond(ICoreWebView2WebResourceRequestedEventArgs* args, const StreamedAnswer& answer) {
  ComPtr<IStream> content = makeComObject<BytesContent>(answer.body);
  std::wstring headers = L"Content-Type: " + widen(answer.contentType) + L"\r\nCache-Control: no-store";
  if (answer.status == 200) headers += L"\r\nX-Content-Type-Options: nosniff";
  const wchar_t* reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Error";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(content.Get(), answer.status, reason, headers.c_str(),
                                                        &response))) {
    args->put_Response(response.Get());
  }
}

// Opens an http(s) address in the user's browser when the user asked for it.
void openOutside(const std::wstring& uri, BOOL userInitiated) {
  if (!userInitiated) return;
  if (!startsWith(uri, L"https://") && !startsWith(uri, L"http://")) return;
  ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The page never leaves the panel: links elsewhere open in the user's browser.
HRESULT Panel::onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR rawUri = nullptr;
  if (FAILED(args->get_Uri(&rawUri))) return args->put_Cancel(TRUE);
  const std::wstring uri = takeText(rawUri);
  if (startsWith(uri, kRoot)) return S_OK;
  args->put_Cancel(TRUE);
  BOOL userInitiated = FALSE;
  args->get_IsUserInitiated(&userInitiated);
  openOutside(uri, userInitiated);
  return S_OK;
}

// No second window: what it would show goes to the user's browser instead.
HRESULT Panel::onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);
  LPWSTR rawUri = nullptr;
  if (FAILED(args->get_Uri(&rawUri))) return S_OK;
  const std::wstring uri = takeText(rawUri);
  BOOL userInitiated = FALSE;
  args->get_IsUserInitiated(&userInitiated);
  if (!startsWith(uri, kRoot)) openOutside(uri, userInitiated);
  return S_OK;
}

// A bound call from the panel's page: {id, method, args}. Messages from any other
// document, or without an id to answer to, are dropped.
HRESULT Panel::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR rawSource = nullptr;
  LPWSTR rawJson = nullptr;
  if (FAILED(args->get_Source(&rawSource))) return S_OK;
  if (!startsWith(takeText(rawSource), kRoot)) return S_OK;
  if (FAILED(args->get_WebMessageAsJson(&rawJson))) return S_OK;
  nlohmann::json message = nlohmann::json::parse(narrow(takeText(rawJson)), nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return S_OK;
  nlohmann::json id = message["id"];
  std::weak_ptr<Panel> weak = weak_from_this();
  core_->call(message, [weak, id](Result<std::string> result) {
    if (auto self = weak.lock()) self->answer(id, result);
  });
  return S_OK;
}

void Panel::answer(const nlohmann::json& id, const Result<std::string>& result) {
  if (closed_) return;
  nlohmann::json message = {{"id", id}};
  if (result.ok()) {
    message["result"] = result.value();
  } else {
    message["error"] = result.error().message();
  }
  const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  view_->PostWebMessageAsJson(widen(json).c_str());
}

// A crashed page process leaves the panel blank: load it again. A crash within a minute of
// the previous one shows a message instead, and after that nothing is loaded again. An
// ended browser process takes the whole web view with it: the shell makes it again.
HRESULT Panel::onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    if (browserExited_) browserExited_();
    return S_OK;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
  const ULONGLONG now = GetTickCount64();
  if (crashes_ > 0 && now - lastCrash_ > 60 * 1000) crashes_ = 0;
  lastCrash_ = now;
  ++crashes_;
  if (crashes_ == 1) {
    view_->Navigate(kStartPage);
  } else if (crashes_ == 2) {
    view_->Navigate((std::wstring(kRoot, wcslen(kRoot) - 1) + kCrashPath).c_str());
  }
  return S_OK;
}

// One creation under way: it ends once, with the web view or with an error.
struct Creation {
  WebViewSetup setup;
  std::shared_ptr<Panel> panel;  // once the controller exists, until it is handed over
  bool ended = false;
  void end(Result<std::unique_ptr<WebView>> result) {
    if (ended) return;
    ended = true;
    setup.created(std::move(result));
  }
  void fail(const std::string& what, HRESULT hr) { end(Error(what + ": " + hresultText(hr))); }
};

// Hands the panel over as the shell's WebView; the shared panel stays alive while the
// shell holds it.
class PanelHandle final : public WebView {
 public:
  explicit PanelHandle(std::shared_ptr<Panel> panel) : panel_(std::move(panel)) {}
  ~PanelHandle() override { panel_->close(); }
  void fitToWindow() override { panel_->fitToWindow(); }
  void close() override { panel_->close(); }

 private:
  std::shared_ptr<Panel> panel_;
};

void onController(const std::shared_ptr<Creation>& creation, ComPtr<ICoreWebView2Environment> environment,
                  ICoreWebView2Controller* created) {
  ComPtr<ICoreWebView2Controller> controller(created);
  ComPtr<ICoreWebView2> view;
  HRESULT hr = controller->get_CoreWebView2(&view);
  if (FAILED(hr)) return creation->fail("no se pudo crear la vista de WebView2", hr);
  creation->panel = std::make_shared<Panel>(creation->setup.window, creation->setup.options,
                                            creation->setup.browserExited, std::move(environment),
                                            std::move(controller), std::move(view));
  Err err = creation->panel->start([creation](Err ready) {
    std::shared_ptr<Panel> panel = std::move(creation->panel);
    if (!panel) return;
    if (ready) {
      panel->close();
      return creation->end(*ready);
    }
    creation->end(std::unique_ptr<WebView>(new PanelHandle(std::move(panel))));
  });
  if (err) {
    if (creation->panel) creation->panel->close();
    creation->panel.reset();
    creation->end(*err);
  }
}

}  // namespace

void createWebView(const WebViewRuntime& runtime, WebViewSetup setup) {
  auto creation = std::make_shared<Creation>();
  creation->setup = std::move(setup);

  // The runtime's objects live in this thread's single-threaded apartment.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return creation->fail("no se pudo iniciar COM para WebView2", hr);

  std::wstring dll = runtime.folder;
  if (!dll.empty() && dll.back() != L'\\' && dll.back() != L'/') dll += L'\\';
  dll += kClientDll;
  // The runtime's DLL stays loaded for the program's life, as its objects may.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return creation->end(Error("no se pudo cargar " + narrow(dll) + ": " + systemMessage(GetLastError())));
  }
  auto create = reinterpret_cast<CreateWebViewEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) return creation->end(Error(narrow(dll) + " no es un WebView2 Runtime que Orvelo sepa usar"));

  ComPtr<ICoreWebView2EnvironmentOptions> options = makeComObject<EnvironmentOptions>(widen(runtime.version));
  auto environmentCreated = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [creation](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
        if (FAILED(result) || !created) {
          creation->fail("no se pudo iniciar WebView2", result);
          return S_OK;
        }
        ComPtr<ICoreWebView2Environment> environment(created);
        const HRESULT started = environment->CreateCoreWebView2Controller(
            creation->setup.window,
            callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [creation, environment](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                  if (FAILED(result) || !controller) {
                    creation->fail("no se pudo crear la vista de WebView2", result);
                  } else {
                    onController(creation, environment, controller);
                  }
                  return S_OK;
                })
                .Get());
        if (FAILED(started)) creation->fail("no se pudo crear la vista de WebView2", started);
        return S_OK;
      });
  hr = create(true, runtime.fixedVersion ? 1 : 0, creation->setup.userDataFolder.c_str(), options.Get(),
              environmentCreated.Get());
  if (FAILED(hr)) creation->fail("no se pudo iniciar WebView2", hr);
}

}  // namespace orvelo
