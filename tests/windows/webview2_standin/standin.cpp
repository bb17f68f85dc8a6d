// A stand-in WebView2 runtime for the tests: EBWebView\x64\EmbeddedBrowserWebView.dll in a
// folder of a fixed-version runtime's layout, implementing the interfaces that Orvelo
// declares. It has no renderer and runs no script. Its view is a child window painted with
// the default background colour that the program gave it; "loading" a page fetches it and
// every panel file through the program's WebResourceRequested handler, tries navigations
// and windows that lead outside the panel, and plays the page's side of the bound object
// with web messages. Everything it sees goes, as JSON lines, to the file that
// ORVELO_STANDIN_REPORT names; ORVELO_STANDIN_CRASHES makes the page process "crash" that
// many times once the bound calls are answered, and ORVELO_STANDIN_LINK is an address
// that the "user" follows, as a link and as a new window. The page's live preview is
// played as the panel's page does it: "preview" opens it, then its "next" address is asked
// for again and again, for at most ten seconds or until it ends.
//
// With ORVELO_CHROMIUM_BRIDGE ("port" or "host:port" of tests/windows/chromium_bridge) the
// page is no simulation: a real Chromium on the Linux side loads it, runs its scripts and
// makes its requests, which come back here to go through the program's handlers; the
// bridge's window.chrome.webview carries its web messages. The events go to the report too.
//
// As the real runtime does, a response's content is rewound and read whole, on one
// background thread for every response, before the page sees any of it; a read that has
// not finished within five seconds ends the process with a "fault" line (exit status 3),
// for a body that never ends would hang the real runtime's page.
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16_windows.h"
#include "bridge_link.h"
#include "shell/com_object_windows.h"
#include "shell/webview2_abi.h"

namespace {

using namespace orvelo;

using Microsoft::WRL::ComPtr;
using nlohmann::json;

constexpr UINT kLoadMessage = WM_APP + 1;
constexpr UINT kBodyReadMessage = WM_APP + 2;
constexpr UINT kBridgeMessage = WM_APP + 3;  // LPARAM: a json* from the bridge
constexpr UINT kRunMessage = WM_APP + 4;     // LPARAM: a std::function<void()>* to run
constexpr UINT_PTR kReadWatchTimer = 1;
constexpr ULONGLONG kReadLimitMs = 5000;
constexpr wchar_t kViewClass[] = L"OrveloStandInView";

void report(const json& line) {
  const DWORD size = GetEnvironmentVariableW(L"ORVELO_STANDIN_REPORT", nullptr, 0);
  if (size == 0) return;
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"ORVELO_STANDIN_REPORT", path.data(), size));
  if (FILE* file = _wfopen(path.c_str(), L"ab")) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
}

std::string colourText(const COREWEBVIEW2_COLOR& c) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02X%02X%02X", c.R, c.G, c.B);
  return text;
}

// A response's content read whole, carried to the window's thread.
struct BodyRead {
  std::function<void(const std::string& bytes, HRESULT hr)> then;
  std::string bytes;
  HRESULT hr = S_OK;
};

// The one background thread that reads every response's content, in turn, each from its
// start to its end; what it read goes to `window`'s thread.
class BodyReader {
 public:
  explicit BodyReader(HWND window) : state_(std::make_shared<State>()) {
    state_->window = window;
    std::thread([state = state_] { run(*state); }).detach();
  }
  // The thread ends after the read under way; one that hangs is reported by the watch.
  ~BodyReader() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  // The content is read on this reader's thread, not the window's: it must be agile, as the
  // runtime's reference asks of it.
  void read(ComPtr<IStream> content, std::function<void(const std::string&, HRESULT)> then) {
    ComPtr<IAgileObject> agile;
    if (FAILED(content.As(&agile))) {
      report({{"event", "fault"}, {"what", "a response's content is not agile"}});
      ExitProcess(3);
    }
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back({std::move(content), std::move(then)});
    state_->cv.notify_all();
  }
  // When the read under way began (GetTickCount64), 0 when none runs.
  ULONGLONG readingSince() const { return state_->since.load(); }

 private:
  struct Job {
    ComPtr<IStream> content;
    std::function<void(const std::string&, HRESULT)> then;
  };
  struct State {
    HWND window = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Job> jobs;
    bool stop = false;
    std::atomic<ULONGLONG> since{0};
  };
  static void run(State& state) {
    while (true) {
      Job job;
      {
        std::unique_lock lock(state.mu);
        state.cv.wait(lock, [&] { return state.stop || !state.jobs.empty(); });
        if (state.stop) return;
        job = std::move(state.jobs.front());
        state.jobs.erase(state.jobs.begin());
      }
      state.since = GetTickCount64();
      auto* done = new BodyRead{std::move(job.then), {}, S_OK};
      done->hr = job.content->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
      char buffer[16384];
      while (SUCCEEDED(done->hr)) {
        ULONG got = 0;
        const HRESULT hr = job.content->Read(buffer, sizeof(buffer), &got);
        if (FAILED(hr)) done->hr = hr;
        done->bytes.append(buffer, got);
        if (FAILED(hr) || got == 0) break;
      }
      if (SUCCEEDED(done->hr)) done->hr = S_OK;
      state.since = 0;
      if (!PostMessageW(state.window, kBodyReadMessage, 0, reinterpret_cast<LPARAM>(done))) delete done;
    }
  }
  std::shared_ptr<State> state_;
};

// Runs `work` later on the calling thread, through its message loop, as the runtime
// delivers every completion: never inside the call that asked for it.
void later(std::function<void()> work) {
  static const HWND window = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message != kRunMessage) return DefWindowProcW(hwnd, message, wparam, lparam);
      std::unique_ptr<std::function<void()>> run(reinterpret_cast<std::function<void()>*>(lparam));
      (*run)();
      return 0;
    };
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&later), &wc.hInstance);
    wc.lpszClassName = L"OrveloStandInLater";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  auto* carried = new std::function<void()>(std::move(work));
  if (!PostMessageW(window, kRunMessage, 0, reinterpret_cast<LPARAM>(carried))) delete carried;
}

// --- Event arguments ---

class NavigationArgs final : public ComObject<NavigationArgs, ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool userInitiated) : uri_(std::move(uri)), user_(userInitiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = coTaskText(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return *value = user_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return *value = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return *value = cancel_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override { return cancel_ = value, S_OK; }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  BOOL user_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public ComObject<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool userInitiated) : uri_(std::move(uri)), user_(userInitiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = coTaskText(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override { return *value = nullptr, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return handled_ = value, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return *value = handled_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return *value = user_, S_OK; }
  bool handled() const { return handled_; }

 private:
  std::wstring uri_;
  BOOL user_;
  BOOL handled_ = FALSE;
};

class Request final : public ComObject<Request, ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = coTaskText(uri_)) ? S_OK : E_OUTOFMEMORY; }

 private:
  std::wstring uri_;
};

// What the environment's CreateWebResourceResponse made: read back here, never by the program.
class Response final : public ComObject<Response, ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring headers)
      : content_(content), status_(status), headers_(std::move(headers)) {}
  int status() const { return status_; }
  // The value of one header, as the program wrote it ("Name: value" lines).
  std::string header(const std::string& name) const {
    const std::string all = narrow(headers_);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find("\r\n", start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && _stricmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      start = end + 2;
    }
    return {};
  }
  IStream* content() const { return content_.Get(); }
  std::string headers() const { return narrow(headers_); }
  size_t size() const {
    STATSTG stat{};
    return content_ && SUCCEEDED(content_->Stat(&stat, STATFLAG_NONAME)) ? static_cast<size_t>(stat.cbSize.QuadPart)
                                                                         : 0;
  }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::wstring headers_;
};

// Holds a request's answer back until the program completes it.
class Deferral final : public ComObject<Deferral, ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> completed) : completed_(std::move(completed)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!completed_) return E_UNEXPECTED;
    auto completed = std::move(completed_);
    completed_ = nullptr;
    completed();
    return S_OK;
  }

 private:
  std::function<void()> completed_;
};

class ResourceArgs final : public ComObject<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(const std::wstring& uri) : request_(makeComObject<Request>(uri)) {}
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (!deferral) return E_POINTER;
    if (deferred_) return E_UNEXPECTED;
    deferred_ = true;
    ComPtr<ResourceArgs> self(this);
    *deferral = new Deferral([self] {
      self->completed_ = true;
      if (self->whenCompleted_) self->whenCompleted_();
      self->whenCompleted_ = nullptr;
    });
    return S_OK;
  }
  // Whether the program holds the answer back and has not completed it yet.
  bool waiting() const { return deferred_ && !completed_; }
  void whenCompleted(std::function<void()> then) { whenCompleted_ = std::move(then); }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return request_.CopyTo(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return response_.CopyTo(response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = response;
    return S_OK;
  }
  const Response* response() const { return dynamic_cast<const Response*>(response_.Get()); }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
  bool deferred_ = false;
  bool completed_ = false;
  std::function<void()> whenCompleted_;
};

class MessageArgs final : public ComObject<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    return (*value = coTaskText(source_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    return (*value = coTaskText(json_)) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring source_;
  std::wstring json_;
};

class ProcessFailedArgs final : public ComObject<ProcessFailedArgs, ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// --- The runtime's objects ---

class Settings final : public ComObject<Settings, ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return *v = script_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return script_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return *v = messages_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return messages_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { return *v = dialogs_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return dialogs_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { return *v = statusBar_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return statusBar_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return *v = devTools, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return devTools = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return *v = contextMenus, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return contextMenus = v, S_OK; }

  // The runtime's defaults.
  BOOL devTools = TRUE;
  BOOL contextMenus = TRUE;

 private:
  BOOL script_ = TRUE;
  BOOL messages_ = TRUE;
  BOOL dialogs_ = TRUE;
  BOOL statusBar_ = TRUE;
};

// The page's side: what it fetches and the bound calls it makes.
struct PageCall {
  std::string method;
  json args;
};

class View final : public ComObject<View, ICoreWebView2> {
 public:
  explicit View(HWND child) : child_(child) {
    char address[64] = {};
    if (GetEnvironmentVariableA("ORVELO_CHROMIUM_BRIDGE", address, sizeof(address)) == 0) return;
    std::string why;
    bridge_ = BridgeLink::connect(address, child_, kBridgeMessage, &why);
    if (!bridge_) {
      report({{"event", "fault"}, {"what", why}});
      ExitProcess(3);
    }
    SetTimer(child_, kReadWatchTimer, 250, nullptr);
    RECT area{};
    GetClientRect(GetParent(child_), &area);
    bridge_->send({{"op", "open"}, {"width", area.right - area.left}, {"height", area.bottom - area.top}});
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    return settings_.CopyTo(settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    return (*uri = coTaskText(source_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    if (bridge_) {
      source_ = uri;
      bridge_->send({{"op", "navigate"}, {"uri", narrow(uri)}});
      return S_OK;
    }
    pending_.push_back(uri);
    PostMessageW(child_, kLoadMessage, 0, 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override {
    report({{"event", "navigateToString"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return add(navigationStarting_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return add(frameNavigationStarting_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return add(processFailed_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    scripts_.push_back(narrow(script));
    if (bridge_) bridge_->send({{"op", "script"}, {"source", scripts_.back()}});
    // Completed later, on this thread, as the runtime completes everything.
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> completed(handler);
    later([completed, id = std::to_wstring(scripts_.size())] {
      if (completed) completed->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return Navigate(source_.c_str()); }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return add(webMessage_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    return *value = GetCurrentProcessId(), S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override { return *value = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override { return *value = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return add(newWindow_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    report({{"event", "devToolsOpened"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override { return *value = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return add(resourceRequested_, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    if (!uri) return E_INVALIDARG;
    filters_.push_back(uri);
    if (bridge_) bridge_->send({{"op", "filter"}, {"uri", narrow(uri)}});
    return S_OK;
  }

  // Runs the next navigation that the program asked for.
  void loadNext();
  // A response's content has been read whole.
  void bodyRead(BodyRead& read) { read.then(read.bytes, read.hr); }
  // What the browser's page did, from the bridge.
  void bridgeEvent(const json& event);
  // The view's area changed.
  void resized(const RECT& bounds) {
    if (bridge_) bridge_->send({{"op", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
  }
  // Fails the run when a response's content has been read for too long.
  void watchReads();
  void close() {
    closed_ = true;
    if (bridge_) bridge_->send({{"op", "close"}});
    bridge_.reset();
  }
  BOOL contextMenus() const { return settings_->contextMenus; }
  BOOL devTools() const { return settings_->devTools; }

 private:
  template <class Handler>
  HRESULT add(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    slot = handler;
    token->value = ++tokens_;
    return S_OK;
  }
  bool filtered(const std::wstring& uri) const;
  json fetch(const std::wstring& uri);
  // Asks for `uri` and reads its answer whole: `then` gets the response (null when none came)
  // and its bytes, on the window's thread.
  void request(const std::wstring& uri, std::function<void(const Response*, const std::string&)> then);
  void openPreview(const std::wstring& origin);
  void pullPreview(const std::wstring& origin, const std::string& next);
  void previewDone();
  void finishPage();
  bool navigationAllowed(const std::wstring& uri, bool userInitiated, bool frame);
  void playPage(const std::wstring& origin);
  void send(const std::wstring& source, const json& message);
  void crash();

  HWND child_;
  std::unique_ptr<BridgeLink> bridge_;  // the browser that plays the page, when there is one
  ComPtr<Settings> settings_ = makeComObject<Settings>();
  std::wstring source_ = L"about:blank";
  std::vector<std::wstring> pending_;
  std::vector<std::wstring> filters_;
  std::vector<std::string> scripts_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> frameNavigationStarting_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resourceRequested_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> webMessage_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> processFailed_;
  __int64 tokens_ = 0;
  int loads_ = 0;
  std::map<int, std::string> calls_;  // id -> method, until answered
  bool previewPending_ = false;       // the preview is asked for and not read yet
  BodyReader reader_{child_};
  // The preview as the page played it: reported once it ends or its time is up.
  json preview_;
  ULONGLONG previewUntil_ = 0;
  bool answered_ = false;
  int crashesLeft_ = 0;
  bool closed_ = false;
};

class Environment final : public ComObject<Environment, ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (!response) return E_POINTER;
    *response = new Response(content, status, headers ? headers : L"");
    return S_OK;
  }
};

class Controller final : public ComObject<Controller, ICoreWebView2Controller2> {
 public:
  static bool alsoAnswers(REFIID iid) { return iid == __uuidof(ICoreWebView2Controller); }
  explicit Controller(HWND parent);
  ~Controller() override { Close(); }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return *v = IsWindowVisible(child_), S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    ShowWindow(child_, v ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override { return *bounds = bounds_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    bounds_ = bounds;
    MoveWindow(child_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    if (view_) view_->resized(bounds);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override { return *v = 1.0, S_OK; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double) override { return put_Bounds(bounds); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override { return *parent = GetParent(child_), S_OK; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override { return SetParent(child_, parent), S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (view_) {
      report({{"event", "closed"}});
      view_->close();
      view_.Reset();
    }
    if (child_) DestroyWindow(child_);
    child_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    if (!view_) return E_FAIL;
    return view_.CopyTo(view);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override {
    return *color = background_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    background_ = color;
    report({{"event", "background"}, {"colour", colourText(color)}, {"alpha", color.A}});
    InvalidateRect(child_, nullptr, TRUE);
    return S_OK;
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  HWND child_ = nullptr;
  RECT bounds_{};
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};  // the runtime's default: white
  std::string painted_;
  ComPtr<View> view_;
};

Controller::Controller(HWND parent) {
  HINSTANCE instance = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&Controller::proc), &instance);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = kViewClass;
  RegisterClassExW(&wc);
  child_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr, instance,
                           nullptr);
  SetWindowLongPtrW(child_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  view_ = makeComObject<View>(child_);
}

LRESULT CALLBACK Controller::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Controller*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    const COREWEBVIEW2_COLOR c = self->background_;
    HBRUSH brush = CreateSolidBrush(RGB(c.R, c.G, c.B));
    FillRect(dc, &paint.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(hwnd, &paint);
    if (self->painted_ != colourText(c)) {
      self->painted_ = colourText(c);
      report({{"event", "painted"}, {"colour", self->painted_}});
    }
    return 0;
  }
  if (self && message == kLoadMessage) {
    if (self->view_) self->view_->loadNext();
    return 0;
  }
  if (message == kBridgeMessage) {
    std::unique_ptr<json> event(reinterpret_cast<json*>(lparam));
    if (self && self->view_) self->view_->bridgeEvent(*event);
    return 0;
  }
  if (message == kBodyReadMessage) {
    std::unique_ptr<BodyRead> read(reinterpret_cast<BodyRead*>(lparam));
    if (self && self->view_) self->view_->bodyRead(*read);
    return 0;
  }
  if (message == WM_TIMER && wparam == kReadWatchTimer) {
    if (self && self->view_) self->view_->watchReads();
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!handler || !IsWindow(parent)) return E_INVALIDARG;
  auto controller = makeComObject<Controller>(parent);
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed(handler);
  later([completed, controller] { completed->Invoke(S_OK, controller.Get()); });
  return S_OK;
}

// The program's filters end in "*" or name one address.
bool View::filtered(const std::wstring& uri) const {
  for (const std::wstring& filter : filters_) {
    if (!filter.empty() && filter.back() == L'*' ? uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0
                                                  : uri == filter) {
      return true;
    }
  }
  return false;
}

// One request as the page would make it: through the program's handler when a filter
// takes it, else nowhere (the stand-in has no network).
json View::fetch(const std::wstring& uri) {
  json line = {{"event", "file"}, {"uri", narrow(uri)}};
  if (!resourceRequested_ || !filtered(uri)) {
    line["status"] = nullptr;
    report(line);
    return line;
  }
  auto args = makeComObject<ResourceArgs>(uri);
  resourceRequested_->Invoke(this, args.Get());
  if (const Response* response = args->response()) {
    line["status"] = response->status();
    line["contentType"] = response->header("Content-Type");
    line["bytes"] = response->size();
  } else {
    line["status"] = nullptr;
  }
  report(line);
  return line;
}

void View::watchReads() {
  const ULONGLONG since = reader_.readingSince();
  if (since == 0 || GetTickCount64() - since < kReadLimitMs) return;
  report({{"event", "fault"}, {"what", "a response's content was still being read after 5 s"}});
  ExitProcess(3);
}

void View::request(const std::wstring& uri, std::function<void(const Response*, const std::string&)> then) {
  if (!resourceRequested_ || !filtered(uri)) return then(nullptr, {});
  auto args = makeComObject<ResourceArgs>(uri);
  resourceRequested_->Invoke(this, args.Get());
  auto answered = [this, args, then] {
    const Response* response = args->response();
    if (!response || !response->content()) return then(nullptr, {});
    reader_.read(response->content(), [args, then](const std::string& bytes, HRESULT hr) {
      const Response* response = args->response();
      if (FAILED(hr)) return then(nullptr, {});
      then(response, bytes);
    });
  };
  if (args->waiting()) {
    args->whenCompleted(answered);
  } else {
    answered();
  }
}

// The live preview as the panel's page plays it: opened, then its pieces asked for in turn.
void View::openPreview(const std::wstring& origin) {
  previewPending_ = true;
  preview_ = {{"event", "preview"}, {"uri", narrow(origin + L"/preview")}, {"status", nullptr}};
  previewUntil_ = GetTickCount64() + 10000;
  SetTimer(child_, kReadWatchTimer, 250, nullptr);
  request(origin + L"/preview", [this, origin](const Response* response, const std::string& bytes) {
    if (!response) return previewDone();
    preview_["status"] = response->status();
    preview_["contentType"] = response->header("Content-Type");
    preview_["bytes"] = bytes.size();
    const json opened = json::parse(bytes, nullptr, false);
    if (response->status() != 200 || !opened.is_object() || !opened.contains("next")) return previewDone();
    preview_["type"] = opened.value("type", "");
    preview_["bytes"] = 0;
    preview_["pulls"] = 0;
    preview_["ended"] = false;
    pullPreview(origin, opened.value("next", ""));
  });
}

void View::pullPreview(const std::wstring& origin, const std::string& next) {
  request(origin + L"/" + widen(next), [this, origin, next](const Response* response, const std::string& bytes) {
    if (!response || response->status() != 200) {
      preview_["ended"] = response != nullptr;
      preview_["endStatus"] = response ? json(response->status()) : json();
      return previewDone();
    }
    preview_["pulls"] = preview_["pulls"].get<int>() + 1;
    if (!bytes.empty() && !preview_.contains("firstBytesAt")) {
      preview_["firstBytesAt"] = GetTickCount64();
      preview_["box"] = bytes.size() >= 8 ? bytes.substr(4, 4) : "";
    }
    preview_["bytes"] = preview_["bytes"].get<size_t>() + bytes.size();
    if (GetTickCount64() >= previewUntil_ || closed_) return previewDone();
    pullPreview(origin, next);
  });
}

void View::previewDone() {
  report(preview_);
  previewPending_ = false;
  finishPage();
}

bool View::navigationAllowed(const std::wstring& uri, bool userInitiated, bool frame) {
  auto& handler = frame ? frameNavigationStarting_ : navigationStarting_;
  if (!handler) return true;
  auto args = makeComObject<NavigationArgs>(uri, userInitiated);
  handler->Invoke(this, args.Get());
  return !args->cancelled();
}

void View::loadNext() {
  if (closed_ || pending_.empty()) return;
  const std::wstring uri = pending_.front();
  pending_.erase(pending_.begin());
  if (!navigationAllowed(uri, false, false)) {
    report({{"event", "navigation"}, {"uri", narrow(uri)}, {"cancelled", true}});
    return;
  }
  source_ = uri;
  ++loads_;
  report({{"event", "load"},
          {"uri", narrow(uri)},
          {"load", loads_},
          {"contextMenus", settings_->contextMenus != FALSE},
          {"devTools", settings_->devTools != FALSE},
          {"scripts", scripts_}});
  const json page = fetch(uri);
  const size_t slash = uri.find(L'/', uri.find(L"://") + 3);
  const std::wstring origin = uri.substr(0, slash);
  if (loads_ == 1 && page["status"] == 200) {
    playPage(origin);
  } else if (crashesLeft_ > 0) {
    crash();
  } else {
    report({{"event", "done"}});
  }
}

// The first load: the panel's files, navigations and windows that lead outside, and the
// bound calls.
void View::playPage(const std::wstring& origin) {
  for (const wchar_t* name : {L"/styles.css", L"/app.js", L"/api-shim.js", L"/Orvelo%20Logo.png", L"/nada.txt"}) {
    fetch(origin + name);
  }
  openPreview(origin);
  // Outside addresses the user did not ask for, and one of another kind that they did: the
  // program refuses them and opens none of them.
  for (const auto& [uri, user, frame] : {std::tuple{L"https://example.com/ayuda", false, false},
                                          std::tuple{L"file:///C:/windows/win.ini", true, false},
                                          std::tuple{L"https://example.com/marco", false, true}}) {
    const bool allowed = navigationAllowed(uri, user, frame);
    report({{"event", "navigation"}, {"uri", narrow(uri)}, {"frame", frame}, {"cancelled", !allowed}});
  }
  auto window = makeComObject<NewWindowArgs>(L"https://example.com/ventana", false);
  if (newWindow_) newWindow_->Invoke(this, window.Get());
  report({{"event", "newWindow"}, {"uri", "https://example.com/ventana"}, {"handled", window->handled()}});
  // A link that the user follows, and one that opens a window: only when asked for, as the
  // program hands them to the system's browser.
  wchar_t link[512] = {};
  if (GetEnvironmentVariableW(L"ORVELO_STANDIN_LINK", link, 512) > 0) {
    const bool allowed = navigationAllowed(link, true, false);
    report({{"event", "navigation"}, {"uri", narrow(link)}, {"userInitiated", true}, {"cancelled", !allowed}});
    const std::wstring other = std::wstring(link) + L"-ventana";
    auto followed = makeComObject<NewWindowArgs>(other, true);
    if (newWindow_) newWindow_->Invoke(this, followed.Get());
    report({{"event", "newWindow"}, {"uri", narrow(other)}, {"userInitiated", true}, {"handled", followed->handled()}});
  }

  // A document elsewhere may not call the bound object; the panel's calls are answered.
  send(L"https://example.com/", {{"id", 100}, {"method", "GetStatus"}, {"args", json::array()}});
  const std::vector<PageCall> calls = {{"GetStatus", json::array()},
                                       {"QRCode", {"rtmp://192.168.1.10/live"}},
                                       {"StopService", json::array()},
                                       {"StartService", json::array()},
                                       {"SetRemoteURL", {"no es una dirección"}},
                                       {"Desconocida", json::array()}};
  int id = 0;
  for (const PageCall& call : calls) calls_[++id] = call.method;
  id = 0;
  for (const PageCall& call : calls) {
    send(origin + L"/index.html", {{"id", ++id}, {"method", call.method}, {"args", call.args}});
  }
}

void View::send(const std::wstring& source, const json& message) {
  report({{"event", "call"}, {"source", narrow(source)}, {"message", message}});
  if (!webMessage_) return;
  auto args = makeComObject<MessageArgs>(source, widen(message.dump()));
  webMessage_->Invoke(this, args.Get());
}

HRESULT View::PostWebMessageAsJson(LPCWSTR message) {
  if (!message) return E_INVALIDARG;
  if (bridge_) {
    bridge_->send({{"op", "post"}, {"json", narrow(message)}});
    return S_OK;
  }
  json answer = json::parse(narrow(message), nullptr, false);
  json line = {{"event", "answer"}, {"message", answer}};
  if (answer.is_object() && answer.contains("id") && answer["id"].is_number_integer()) {
    auto call = calls_.find(answer["id"].get<int>());
    if (call != calls_.end()) {
      line["method"] = call->second;
      calls_.erase(call);
    }
    // A result is JSON text that the page's script parses.
    if (answer.contains("result") && answer["result"].is_string()) {
      json parsed = json::parse(answer["result"].get<std::string>(), nullptr, false);
      line["resultIsJson"] = !parsed.is_discarded();
      if (!parsed.is_discarded()) line["parsed"] = parsed;
    }
  }
  report(line);
  finishPage();
  return S_OK;
}

void View::bridgeEvent(const json& event) {
  if (closed_ || !bridge_ || !event.is_object()) return;
  const std::string what = event.value("ev", "");
  const json id = event.value("id", json());
  const std::string uri = event.value("uri", "");
  if (what == "request") {
    request(widen(uri), [this, id, uri](const Response* response, const std::string& bytes) {
      json answer = {{"op", "answer"}, {"id", id}, {"status", nullptr}};
      json line = {{"event", "file"}, {"uri", uri}, {"status", nullptr}};
      if (response) {
        answer["status"] = line["status"] = response->status();
        answer["headers"] = response->headers();
        answer["body"] = base64(bytes);
        line["contentType"] = response->header("Content-Type");
        line["bytes"] = bytes.size();
      }
      report(line);
      if (bridge_) bridge_->send(answer);
    });
  } else if (what == "navigation") {
    const bool user = event.value("user", false), frame = event.value("frame", false);
    const bool allowed = navigationAllowed(widen(uri), user, frame);
    if (!frame && allowed) source_ = widen(uri);
    report({{"event", "navigation"}, {"uri", uri}, {"frame", frame}, {"userInitiated", user}, {"cancelled", !allowed}});
    bridge_->send({{"op", "answer"}, {"id", id}, {"allow", allowed}});
  } else if (what == "newWindow") {
    const bool user = event.value("user", false);
    auto args = makeComObject<NewWindowArgs>(widen(uri), user);
    if (newWindow_) newWindow_->Invoke(this, args.Get());
    report({{"event", "newWindow"}, {"uri", uri}, {"userInitiated", user}, {"handled", args->handled()}});
    bridge_->send({{"op", "answer"}, {"id", id}, {"allow", !args->handled()}});
  } else if (what == "message") {
    const std::string source = event.value("source", ""), text = event.value("json", "");
    report({{"event", "call"}, {"source", source}, {"message", json::parse(text, nullptr, false)}});
    if (webMessage_) webMessage_->Invoke(this, makeComObject<MessageArgs>(widen(source), widen(text)).Get());
  } else if (what == "crashed" || what == "browserExited") {
    report({{"event", what == "crashed" ? "crash" : "browserExited"}});
    const auto kind = what == "crashed" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                                        : COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (processFailed_) processFailed_->Invoke(this, makeComObject<ProcessFailedArgs>(kind).Get());
  }
}

// Once the first page's bound calls are answered and its preview read: a crash or the end.
void View::finishPage() {
  if (!calls_.empty() || previewPending_ || loads_ != 1 || answered_) return;
  answered_ = true;
  report({{"event", "answered"}});
  wchar_t crashes[8] = {};
  GetEnvironmentVariableW(L"ORVELO_STANDIN_CRASHES", crashes, 8);
  crashesLeft_ = _wtoi(crashes);
  if (crashesLeft_ > 0) {
    crash();
  } else {
    report({{"event", "done"}});
  }
}

void View::crash() {
  --crashesLeft_;
  report({{"event", "crash"}});
  if (processFailed_) processFailed_->Invoke(this, makeComObject<ProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED).Get());
  // A program that loads nothing again leaves the stand-in with nothing more to do.
  if (pending_.empty()) report({{"event", "done"}});
}

}  // namespace

// The client DLL's entry point, as Microsoft's loader calls it.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  json line = {{"event", "environment"},
               {"checkRunningInstance", checkRunningInstance},
               {"runtimeType", runtimeType},
               {"userDataFolder", narrow(userDataFolder ? userDataFolder : L"")}};
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  if (environmentOptions && SUCCEEDED(environmentOptions->QueryInterface(IID_PPV_ARGS(&options)))) {
    LPWSTR version = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&version))) {
      line["targetVersion"] = narrow(takeText(version));
    }
    LPWSTR language = nullptr;
    if (SUCCEEDED(options->get_Language(&language))) line["language"] = narrow(takeText(language));
  }
  report(line);
  auto environment = makeComObject<Environment>();
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed(handler);
  later([completed, environment] { completed->Invoke(S_OK, environment.Get()); });
  return S_OK;
}
