// The engine on Windows with the carried media server: installed as mediamtx.exe under a
// %LOCALAPPDATA% whose path has a space and non-ASCII letters, restarted with the
// back-off after crashes, and gone with the program that runs it, however it ends.
// Winsock before windows.h, as the test helpers use it.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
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

bool inAJob(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!h) return false;
  BOOL in = FALSE;
  const bool ok = IsProcessInJob(h, nullptr, &in);
  CloseHandle(h);
  return ok && in;
}

// The live servers that `parent` started from the executable `exe` and holds in its job.
//
// Wine differs from Windows here: on a loaded machine its CreateProcess was seen to
// report a failure ("Message 0x%1 not found in file %2.", error 317) for a process that
// went on running. The engine then has no handle of that process, which is in no job
// and keeps the RTMP port. Windows does not do this. A server that stays outside every
// job for two seconds (far longer than the moment between its creation and its job)
// is such a stray: it is ended, and the test's output says so.
class Servers {
 public:
  Servers(DWORD parent, std::string exe) : parent_(parent), exe_(std::move(exe)) {}
  std::vector<DWORD> running() {
    std::vector<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      const DWORD pid = e.th32ProcessID;
      if (e.th32ParentProcessID != parent_ || testing::processGone(pid) ||
          _wcsicmp(widen(imageOf(pid)).c_str(), widen(exe_).c_str()) != 0) {
        continue;
      }
      if (inAJob(pid)) {
        out.push_back(pid);
      } else if (auto [at, fresh] = outside_.try_emplace(pid, clock_type::now()); !fresh && clock_type::now() - at->second > 2s) {
        endStray(pid);
      }
    }
    CloseHandle(snap);
    return out;
  }

 private:
  void endStray(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return;
    if (TerminateProcess(h, 1)) {
      WaitForSingleObject(h, 10000);
      std::printf("a server outside its job (Wine's failed start) was ended: process %lu\n", pid);
    }
    CloseHandle(h);
  }
  DWORD parent_;
  std::string exe_;
  std::map<DWORD, clock_type::time_point> outside_;
};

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
    // Not put in a job of this test: the host makes its own for the server.
    if (c) child = std::move(c.value());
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

  Servers watch(host.child.pid(), user.exe);
  std::vector<DWORD> servers;
  ASSERT_TRUE(testing::waitUntil([&] { return (servers = watch.running()).size() == 1; }, 20s));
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
          servers = watch.running();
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
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        watch.running();
        return !testing::accepting(port);
      },
      10s))
      << "the port is free again";
}

TEST(EngineEndToEndWindows, StopEndsTheServerAndFreesThePort) {
  UserFolder user;
  const EngineSettings cfg{testing::freePort(), "Clave-e2e_0123456789abcd"};
  auto engine = NewEngine(user.data, cfg);
  Err err = engine->Start();
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.rtmpPort); }, 20s))
      << readFileWhole(user.log).value();
  const auto servers = Servers(GetCurrentProcessId(), user.exe).running();
  ASSERT_EQ(servers.size(), 1u);

  engine->Stop();
  EXPECT_TRUE(testing::processGone(servers[0])) << "Stop returns after the server is gone";
  EXPECT_FALSE(testing::accepting(cfg.rtmpPort));
  EXPECT_EQ(engine->LastError(), "");
  // A second start finds the installed server current and runs it again.
  ASSERT_FALSE(engine->Start());
  EXPECT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.rtmpPort); }, 20s));
  engine->Stop();
}

}  // namespace
}  // namespace orvelo
