// The web view in a plain window, against the stand-in runtime: what it was set up with,
// the files it was served, the navigations it was refused and the bound calls' answers,
// as the stand-in recorded them.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/webview_windows.h"
#include "support/given_bytes.h"
#include "webview_test_support.h"

namespace orvelo {
namespace {

using nlohmann::json;

std::vector<json> readReport(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

std::vector<json> events(const std::vector<json>& report, const std::string& name) {
  std::vector<json> found;
  for (const json& line : report) {
    if (line.is_object() && line.value("event", "") == name) found.push_back(line);
  }
  return found;
}

bool finished(const std::filesystem::path& file) { return !events(readReport(file), "done").empty(); }

// The bound object of these tests: the panel's five operations, with results of each kind.
ShellOptions testOptions() {
  ShellOptions options;
  options.window.background = 0x0A0D12;
  options.boundNamespace = "orvelo";
  options.boundObject = "App";
  options.methods = {
      {"GetStatus", 0, [](const auto&) -> Result<std::string> { return std::string(R"({"z":1,"a":[true,null]})"); }},
      {"StartService", 0, [](const auto&) -> Result<std::string> { return std::string("null"); }},
      {"StopService", 0,
       [](const auto&) -> Result<std::string> {
         Sleep(200);  // answered after calls made later
         return std::string("null");
       }},
      {"SetRemoteURL", 1,
       [](const auto& args) -> Result<std::string> { return Error("dirección no válida: «" + args[0] + "»"); }},
      {"QRCode", 1,
       [](const auto& args) -> Result<std::string> { return json("data:image/png;base64," + args[0]).dump(); }},
  };
  return options;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A run of the web view in a window of its own until the stand-in has nothing more to do.
class StandInRun : public ::testing::Test {
 protected:
  void run() {
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", standinFolder(L"webview2-standin").c_str());
    SetEnvironmentVariableW(L"ORVELO_STANDIN_REPORT", report_.c_str());
    auto runtime = findWebViewRuntime();
    ASSERT_TRUE(runtime.ok()) << runtime.error().message();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrveloWebViewTest";
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Orvelo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);

    std::unique_ptr<WebView> view;
    bool ended = false;
    createWebView(runtime.value(), WebViewSetup{window, userData_.wstring(), &options_,
                                                [&](Result<std::unique_ptr<WebView>> created) {
                                                  ended = true;
                                                  if (created.ok()) {
                                                    view = std::move(created.value());
                                                  } else {
                                                    error_ = created.error().message();
                                                  }
                                                },
                                                {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !(ended && (!view || finished(report_)))) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    if (view) view->close();
    view.reset();
    DestroyWindow(window);
    ASSERT_TRUE(ended) << "the web view was neither created nor refused";
    ASSERT_EQ(error_, "");
    ASSERT_TRUE(finished(report_)) << "the stand-in did not finish its page";
    lines_ = readReport(report_);
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"ORVELO_STANDIN_REPORT", nullptr);
    SetEnvironmentVariableW(L"ORVELO_STANDIN_CRASHES", nullptr);
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  json file(const std::string& uri) {
    for (const json& line : events(lines_, "file")) {
      if (line["uri"] == uri) return line;
    }
    return nullptr;
  }

  ShellOptions options_ = testOptions();
  std::filesystem::path scratch_ = scratchFolder(L"standin");
  std::filesystem::path report_ = scratch_ / L"report.jsonl";
  std::filesystem::path userData_ = scratch_ / L"orvelo.exe";
  std::string error_;
  std::vector<json> lines_;
};

TEST_F(StandInRun, StartsTheRuntimeWithTheProgramsSettings) {
  run();
  auto environment = events(lines_, "environment");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0]["runtimeType"], 1);  // a fixed-version runtime
  EXPECT_EQ(environment[0]["checkRunningInstance"], true);
  EXPECT_EQ(environment[0]["targetVersion"], "120.0.2210.55");
  EXPECT_EQ(environment[0]["language"], "es");
  EXPECT_EQ(environment[0]["userDataFolder"], userData_.string());

  auto background = events(lines_, "background");
  ASSERT_EQ(background.size(), 1u);
  EXPECT_EQ(background[0]["colour"], "0A0D12");
  EXPECT_EQ(background[0]["alpha"], 255);
  // The view's area never shows the runtime's white: its first paint is already dark.
  auto painted = events(lines_, "painted");
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(painted[0]["colour"], "0A0D12");

  auto loads = events(lines_, "load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["uri"], "https://orvelo.localhost/index.html");
  EXPECT_EQ(loads[0]["contextMenus"], false);
  EXPECT_EQ(loads[0]["devTools"], false);
  // The bound object's script is in place before the page loads.
  ASSERT_EQ(loads[0]["scripts"].size(), 1u);
  const std::string script = loads[0]["scripts"][0];
  for (const char* part : {"chrome.webview", "\"orvelo\", \"App\"", "\"GetStatus\"", "\"https://orvelo.localhost\""}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(events(lines_, "devToolsOpened").empty());
}

TEST_F(StandInRun, ServesThePanelFilesWithTheirTypesAndNothingElse) {
  run();
  const std::map<std::string, std::string> types = {
      {"https://orvelo.localhost/index.html", "text/html; charset=utf-8"},
      {"https://orvelo.localhost/styles.css", "text/css; charset=utf-8"},
      {"https://orvelo.localhost/app.js", "text/javascript; charset=utf-8"},
      {"https://orvelo.localhost/api-shim.js", "text/javascript; charset=utf-8"},
      {"https://orvelo.localhost/Orvelo%20Logo.png", "image/png"},
  };
  for (const auto& [uri, type] : types) {
    json served = file(uri);
    ASSERT_TRUE(served.is_object()) << uri;
    EXPECT_EQ(served["status"], 200) << uri;
    EXPECT_EQ(served["contentType"], type) << uri;
    EXPECT_GT(served["bytes"].get<int>(), 0) << uri;
  }
  json missing = file("https://orvelo.localhost/nada.txt");
  ASSERT_TRUE(missing.is_object());
  EXPECT_EQ(missing["status"], 404);
}

TEST_F(StandInRun, RefusesNavigationAndWindowsOutsideThePanel) {
  run();
  auto navigations = events(lines_, "navigation");
  ASSERT_EQ(navigations.size(), 3u);
  for (const json& navigation : navigations) EXPECT_EQ(navigation["cancelled"], true) << navigation.dump();
  auto windows = events(lines_, "newWindow");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["handled"], true);
}

// The system's browser, in this test's Wine prefix, is a batch file that writes down each
// address it was asked to open, in a file of its own (two may be opened at once); the
// prefix's own browser comes back afterwards.
class BrowserStandIn {
 public:
  explicit BrowserStandIn(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = folder / L"browser.bat";
    std::ofstream(script) << "@echo %~1>\"" << folder.string() << "\\%~nx1.txt\"\r\n";
    // cmd drops the outer pair of quotes around what follows /c.
    const std::wstring command = L"C:\\windows\\system32\\cmd.exe /c \"\"" + script.wstring() + L"\" \"%1\"\"";
    for (const wchar_t* scheme : {L"http", L"https"}) {
      Saved saved{std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command", std::nullopt};
      wchar_t value[1024];
      DWORD bytes = sizeof(value);
      if (RegGetValueW(HKEY_LOCAL_MACHINE, saved.key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) ==
          ERROR_SUCCESS) {
        saved.command = value;
      }
      set(saved.key, command);
      saved_.push_back(saved);
    }
  }
  ~BrowserStandIn() {
    for (const Saved& saved : saved_) {
      if (saved.command) {
        set(saved.key, *saved.command);
      } else {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, saved.key.c_str(), nullptr);
      }
    }
  }

 private:
  struct Saved {
    std::wstring key;
    std::optional<std::wstring> command;
  };
  static void set(const std::wstring& key, const std::wstring& command) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  std::vector<Saved> saved_;
};

TEST_F(StandInRun, OpensTheLinksTheUserFollowsInTheBrowser) {
  const std::filesystem::path opened = scratch_ / L"opened";
  BrowserStandIn browser(opened);
  SetEnvironmentVariableW(L"ORVELO_STANDIN_LINK", L"https://example.com/manual");
  run();
  SetEnvironmentVariableW(L"ORVELO_STANDIN_LINK", nullptr);
  auto navigations = events(lines_, "navigation");
  ASSERT_EQ(navigations.size(), 4u);
  EXPECT_EQ(navigations[3]["uri"], "https://example.com/manual");
  EXPECT_EQ(navigations[3]["cancelled"], true);
  auto windows = events(lines_, "newWindow");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1]["handled"], true);

  auto openedSoFar = [&opened] {
    std::vector<std::string> urls;
    for (const auto& entry : std::filesystem::directory_iterator(opened)) {
      if (entry.path().extension() != L".txt") continue;
      std::ifstream in(entry.path());
      std::string line;
      std::getline(in, line);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      urls.push_back(line);
    }
    std::sort(urls.begin(), urls.end());
    return urls;
  };
  // The browser is started on its own: give it a moment to write, and a program that opened
  // more than it should the time to show it.
  for (int i = 0; i < 100 && openedSoFar().size() < 2; ++i) Sleep(100);
  Sleep(1000);
  const std::vector<std::string> urls = openedSoFar();
  // Exactly the two that the user followed: none of the addresses they did not ask for.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.com/manual", "https://example.com/manual-ventana"}));
}

TEST_F(StandInRun, AnswersEachBoundCallWithJsonOrAPlainError) {
  run();
  std::map<std::string, json> answers;
  for (const json& answer : events(lines_, "answer")) {
    ASSERT_TRUE(answer.contains("method")) << "an answer to no call: " << answer.dump();
    answers[answer["method"]] = answer;
  }
  ASSERT_EQ(answers.size(), 6u);
  // Results travel as JSON text, which keeps an object's key order.
  EXPECT_EQ(answers["GetStatus"]["message"]["result"], R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(answers["GetStatus"]["resultIsJson"], true);
  EXPECT_EQ(answers["QRCode"]["parsed"], "data:image/png;base64,rtmp://192.168.1.10/live");
  EXPECT_EQ(answers["StopService"]["parsed"], nullptr);
  EXPECT_EQ(answers["StopService"]["resultIsJson"], true);
  EXPECT_EQ(answers["StartService"]["parsed"], nullptr);
  EXPECT_EQ(answers["SetRemoteURL"]["message"]["error"], "dirección no válida: «no es una dirección»");
  EXPECT_FALSE(answers["SetRemoteURL"]["message"].contains("result"));
  EXPECT_EQ(answers["Desconocida"]["message"]["error"], "operación desconocida: App.Desconocida");
  // The call from a document outside the panel got no answer at all.
  for (const json& answer : events(lines_, "answer")) EXPECT_NE(answer["message"]["id"], 100);
}

TEST_F(StandInRun, ACrashedPageIsLoadedAgainOnceThenExplained) {
  SetEnvironmentVariableW(L"ORVELO_STANDIN_CRASHES", L"2");
  run();
  auto loads = events(lines_, "load");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[1]["uri"], "https://orvelo.localhost/index.html");
  EXPECT_EQ(loads[2]["uri"], "https://orvelo.localhost/panel-cerrado.html");
  json page = file("https://orvelo.localhost/panel-cerrado.html");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["contentType"], "text/html; charset=utf-8");
  EXPECT_EQ(events(lines_, "crash").size(), 2u);
}

// A live body that comes in ten pieces of 4 KiB, 20 ms apart, from a thread of its own
// (the first one begins as fragmented MP4 does), then ends.
class PiecesStream final : public testing::GivenBytes {
 public:
  static constexpr size_t kPiece = 4096;
  static constexpr int kPieces = 10;
  // When the latest stream made its last piece (GetTickCount64).
  static inline std::atomic<ULONGLONG> lastPieceAt{0};

  PiecesStream() {
    thread_ = std::thread([this] {
      for (int i = 0; i < kPieces; ++i) {
        Sleep(20);
        std::string piece(kPiece, static_cast<char>('a' + i));
        if (i == 0) piece.replace(0, 8, std::string("\0\0\0\x18" "ftyp", 8));
        if (i == kPieces - 1) lastPieceAt = GetTickCount64();
        give(piece, i == kPieces - 1);
      }
    });
  }
  ~PiecesStream() override { thread_.join(); }

 private:
  std::thread thread_;
};

// The runtime reads every answer whole before the page sees it: the page gets the preview
// in finite pieces, the first of them before the stream has made its last.
TEST_F(StandInRun, PassesThePreviewOnInWholePiecesAsItComes) {
  options_.preview = [] {
    Sleep(300);  // as the media server takes its time to answer
    return StreamedAnswer{.contentType = "video/mp4; codecs=\"avc1.64001f\"", .stream = std::make_shared<PiecesStream>()};
  };
  run();
  const std::string script = events(lines_, "load")[0]["scripts"][0];
  EXPECT_NE(script.find("\"https://orvelo.localhost\", \"preview\""), std::string::npos)
      << "the page is told where its preview is";
  auto previews = events(lines_, "preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["status"], 200);
  EXPECT_EQ(previews[0]["contentType"], "application/json; charset=utf-8");
  EXPECT_EQ(previews[0]["type"], "video/mp4; codecs=\"avc1.64001f\"");
  EXPECT_EQ(previews[0]["box"], "ftyp");
  EXPECT_EQ(previews[0]["bytes"], PiecesStream::kPiece * PiecesStream::kPieces);
  EXPECT_EQ(previews[0]["ended"], true);
  EXPECT_EQ(previews[0]["endStatus"], 410);
  ASSERT_TRUE(previews[0].contains("firstBytesAt"));
  EXPECT_LT(previews[0]["firstBytesAt"].get<ULONGLONG>(), PiecesStream::lastPieceAt.load())
      << "the first pieces reached the page before the stream made its last";
  EXPECT_TRUE(events(lines_, "fault").empty());
}

TEST_F(StandInRun, PassesAPreviewRefusalOnAsItWasGiven) {
  const std::string refusal = R"({"error":"el servidor RTMP no está en marcha"})";
  options_.preview = [refusal] {
    return StreamedAnswer{.status = 404, .contentType = "application/json; charset=utf-8", .body = refusal};
  };
  run();
  auto previews = events(lines_, "preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["status"], 404);
  EXPECT_EQ(previews[0]["contentType"], "application/json; charset=utf-8");
  EXPECT_EQ(previews[0]["bytes"], refusal.size());
}

}  // namespace
}  // namespace orvelo
