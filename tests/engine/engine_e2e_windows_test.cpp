// The engine on Windows with the carried media server: installed as mediamtx.exe under a
// %LOCALAPPDATA% whose path has a space and non-ASCII letters, restarted with the
// back-off after crashes, and gone with the program that runs it, however it ends.
// Winsock before windows.h, as the test helpers use it.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../platform/test_support.h"
#include "engine/engine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "base/utf16_windows.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::TempDir;

// The full path of a process's executable, or empty.
std::string imageOf(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  wchar_t buf[32768];
  DWORD n = 32768;
  std::string out = QueryFullProcessImageNameW(h, 0, buf, &n) ? narrow(std::wstring(buf, n)) : "";
  CloseHandle(h);
  return out;
}

// The live processes started by `parent` from the executable `exe`.
std::vector<DWORD> running(DWORD parent, const std::string& exe) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == parent && !testing::processGone(e.th32ProcessID) &&
        _wcsicmp(widen(imageOf(e.th32ProcessID)).c_str(), widen(exe).c_str()) == 0) {
      out.push_back(e.th32ProcessID);
    }
  }
  CloseHandle(snap);
  return out;
}

// Ends a process from outside, as a crash or the task manager would.
bool terminate(DWORD pid, UINT code) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool ok = TerminateProcess(h, code) && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ok;
}

// The folder of a Windows user whose name has a space and non-ASCII letters.
struct UserFolder {
  TempDir tmp{"user"};
  std::string localAppData = tmp.path().string() + "\\Usuario Núñez\\AppData\\Local";
  std::string data = joinPath(localAppData, "Orvelo");
  std::string exe = joinPath(joinPath(data, "runtime"), "mediamtx.exe");
  std::string log = joinPath(data, "mediamtx.log");
  UserFolder() { EXPECT_FALSE(makeDirs(localAppData, 0700)); }
  // The server's own log, for failure messages.
  std::string serverLog() const {
    auto text = readFileWhole(log);
    return "--- " + log + ":\n" + (text ? text.value() : text.error().message());
  }
};

// The program stand-in: tests/engine/engine_host.cpp, running one engine with the
// carried media server, started the way the engine starts its own children.
struct Host {
  ChildProcess child;
  std::string logPath;
  Host(const UserFolder& user, int64_t port) : logPath(user.tmp.path().string() + "\\host.log") {
    auto log = AppendFile::open(logPath, 0600);
    auto c = startProcess(testing::binDir() + "\\orvelo-engine-host.exe", {std::to_string(port), "clave"}, "",
                          log.value().handle(), hiddenProcessAttr(), {"LOCALAPPDATA=" + user.localAppData});
    EXPECT_TRUE(c) << c.error().message();
    if (c) {
      child = std::move(c.value());
      // Not put in a job of this test: the host makes its own for the server.
      ResumeThread(child.mainThread());
    }
  }
  // Its output with the C runtime's text-mode "\r\n" read as "\n".
  std::string output() const {
    auto text = readFileWhole(logPath);
    std::string out;
    for (char c : text ? text.value() : "") {
      if (c != '\r') out += c;
    }
    return out;
  }
  bool said(const std::string& line) const { return output().find(line + "\n") != std::string::npos; }
};

TEST(EngineEndToEndWindows, InstallsUnderAUnicodeUserFolderRestartsWithBackOffAndDiesWithTheProgram) {
  UserFolder user;
  const int64_t port = testing::freePort();
  Host host(user, port);
  ASSERT_TRUE(testing::waitUntil([&] { return host.said("started"); }, 60s)) << host.output();

  // Installed with its digest record, under the folder's real letters.
  ASSERT_TRUE(pathExists(user.exe));
  auto record = readFileWhole(user.exe + ".sha256");
  ASSERT_TRUE(record);
  EXPECT_EQ(record.value().size(), 64u);
  EXPECT_FALSE(pathExists(user.exe + ".tmp"));
  std::wstring wide = widen(user.localAppData);
  EXPECT_NE(wide.find(L"Usuario N\u00fa\u00f1ez"), std::wstring::npos);

  std::vector<DWORD> servers;
  ASSERT_TRUE(testing::waitUntil([&] { return (servers = running(host.child.pid(), user.exe)).size() == 1; }, 20s));
  ASSERT_TRUE(testing::waitUntil([&] { return testing::accepting(port); }, 20s)) << user.serverLog();

  // Two crashes: the first restart waits 4 s, the second 8 s (both runs were short).
  struct Crash {
    UINT code;
    std::string cause;
    std::chrono::seconds backOff;
  } crashes[] = {{0xC0000005u, "exit status 0xc0000005", 4s}, {7, "exit status 7", 8s}};
  for (const auto& c : crashes) {
    const DWORD old = servers[0];
    ASSERT_TRUE(terminate(old, c.code));
    const auto crashed = clock_type::now();
    EXPECT_TRUE(testing::waitUntil([&] { return host.said("error: " + c.cause + " (detalles en " + user.log + ")"); },
                                   10s))
        << host.output() << user.serverLog();
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          servers = running(host.child.pid(), user.exe);
          return servers.size() == 1 && servers[0] != old && testing::accepting(port);
        },
        c.backOff + 30s))
        << c.cause << "\n" << host.output() << user.serverLog();
    const auto took = clock_type::now() - crashed;
    EXPECT_GE(took, c.backOff) << c.cause;
    EXPECT_LT(took, c.backOff + 30s) << c.cause;
  }

  // The program's end, by TerminateProcess: the system closes its job handle, and the
  // kill-on-close job ends the server with it. Wine 8 does this as Windows does (without
  // the kill-on-close limit the server outlives the host there too). Not exercised here:
  // a program that itself runs in a job (a CI runner's, say) puts the server into a
  // nested job, which Windows 8 and later allow; under Wine the test runs in no job.
  const DWORD server = servers[0];
  ASSERT_TRUE(terminate(host.child.pid(), 1));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(server); }, 10s)) << "the server outlived the program";
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::accepting(port); }, 10s)) << "the port is free again";
}

TEST(EngineEndToEndWindows, StopEndsTheServerAndFreesThePort) {
  UserFolder user;
  const Config cfg{testing::freePort(), "Clave-e2e_0123456789abcd", ""};
  auto engine = NewEngine(user.data, cfg);
  Err err = engine->Start();
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.RTMPPort); }, 20s))
      << readFileWhole(user.log).value();
  const auto servers = running(GetCurrentProcessId(), user.exe);
  ASSERT_EQ(servers.size(), 1u);

  engine->Stop();
  EXPECT_TRUE(testing::processGone(servers[0])) << "Stop returns after the server is gone";
  EXPECT_FALSE(testing::accepting(cfg.RTMPPort));
  EXPECT_EQ(engine->LastError(), "");
  // A second start finds the installed server current and runs it again.
  ASSERT_FALSE(engine->Start());
  EXPECT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.RTMPPort); }, 20s));
  engine->Stop();
}

}  // namespace
}  // namespace orvelo
