// The engine with the real media server: publishing and playing over RTMP, and the
// server's end when the program that runs it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "../platform/test_support.h"
#include "engine/engine.h"
#include "net_support.h"
#include "platform/process.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string exeOf(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The live children of `parent` that run `exe`.
std::vector<pid_t> running(pid_t parent, const std::string& exe) {
  std::vector<pid_t> out;
  for (pid_t p : testing::liveChildrenOf(parent)) {
    if (exeOf(p) == exe) out.push_back(p);
  }
  return out;
}

// Runs a tool with its output in `logPath`, killing it after `limit`.
struct Tool {
  ChildProcess child;
  StopSignal stop;
  int logFd = -1;
  Tool(const std::string& path, const std::vector<std::string>& args, const std::string& logPath,
       const std::vector<std::string>& env = {}) {
    logFd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    auto c = startProcess(path, args, "", logFd, hiddenProcessAttr(), env);
    if (c) child = std::move(c.value());
  }
  ~Tool() {
    stop.fire();
    child.release();
    close(logFd);
  }
  bool started() const { return child.pid() > 0; }
  // The exit status, or a kill after `limit`.
  ExitStatus finish(std::chrono::seconds limit) {
    std::thread timer([this, limit] { stop.waitFor(limit); stop.fire(); });
    auto st = child.wait(stop);
    stop.fire();
    timer.join();
    return st ? st.value() : ExitStatus{true, 0, SIGKILL};
  }
};

std::string tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

TEST(EngineEndToEnd, PublishAndPlayThroughTheCarriedServer) {
  const std::string ffmpeg = tool("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is needed";
  TempDir tmp("e2e");
  const std::string data = tmp / "data";
  const EngineSettings cfg{testing::freePort(), "Clave-e2e_0123456789abcd"};
  auto engine = NewEngine(data, cfg);
  Err err = engine->Start();
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.rtmpPort); }, 20s))
      << testing::readFile(data + "/mediamtx.log");
  const auto servers = running(getpid(), data + "/runtime/mediamtx");
  ASSERT_EQ(servers.size(), 1u);

  const std::string url = "rtmp://127.0.0.1:" + std::to_string(cfg.rtmpPort) + "/live/" + cfg.streamKey;
  Tool publisher(ffmpeg,
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                  "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", url},
                 tmp / "publisher.log");
  ASSERT_TRUE(publisher.started());

  // The reader may come before the stream is published; it then fails and tries again.
  const std::string frames = tmp / "frames.txt";
  bool played = false;
  for (int attempt = 0; attempt < 20 && !played; ++attempt) {
    Tool reader(ffmpeg,
                {"-hide_banner", "-nostdin", "-loglevel", "error", "-rw_timeout", "15000000", "-i", url, "-map",
                 "0:v:0", "-frames:v", "10", "-f", "framemd5", "-y", frames},
                tmp / "reader.log");
    ASSERT_TRUE(reader.started());
    ExitStatus st = reader.finish(60s);
    std::string text = testing::readFile(frames);
    size_t lines = 0;
    for (size_t p = 0; (p = text.find("\n0,", p)) != std::string::npos; ++p) ++lines;
    played = !st.signaled && st.code == 0 && lines == 10;
    if (!played) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(played) << "reader: " << testing::readFile(tmp / "reader.log")
                      << "\npublisher: " << testing::readFile(tmp / "publisher.log")
                      << "\nserver: " << testing::readFile(data + "/mediamtx.log");

  // The server's control API runs on a loopback port of the engine's choosing.
  const int apiPort = engine->apiPort();
  ASSERT_GT(apiPort, 0);
  EXPECT_TRUE(testing::accepting(apiPort));
  EXPECT_NE(testing::readFile(data + "/mediamtx.log").find("[API] listener opened on 127.0.0.1:" + std::to_string(apiPort)),
            std::string::npos);

  engine->Stop();
  EXPECT_EQ(engine->apiPort(), 0);
  EXPECT_TRUE(testing::processGone(servers[0])) << "Stop returns after the server is gone";
  // Free for the next server: nobody listens, and a server's listener can take it.
  EXPECT_FALSE(testing::accepting(cfg.rtmpPort));
  EXPECT_TRUE(testing::Listener(cfg.rtmpPort, /*reuse=*/true).ok());
  EXPECT_EQ(engine->LastError(), "");
}

// The control API's port is chosen for every start of the server: one that another
// program takes while the server restarts holds up that start alone.
TEST(EngineEndToEnd, AnApiPortTakenBeforeARestartIsChosenAgain) {
  TempDir tmp("apiport");
  const std::string data = tmp / "data";
  const EngineSettings cfg{testing::freePort(), "Clave-e2e_0123456789abcd"};
  auto engine = NewEngine(data, cfg);
  Err err = engine->Start();
  ASSERT_FALSE(err) << err->message();
  int first = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    first = engine->apiPort();
    return first > 0 && testing::accepting(first);
  }, 20s)) << testing::readFile(data + "/mediamtx.log");
  const auto servers = running(getpid(), data + "/runtime/mediamtx");
  ASSERT_EQ(servers.size(), 1u);

  // The server ends; before the supervisor starts it again, another program takes the port.
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(servers[0]); }, 5s));
  // It listens where the server would, on 127.0.0.1 alone (a listener on every address
  // could be kept off the port by other programs' outgoing connections on loopback).
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  const int one = 1;
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(first));
  ASSERT_TRUE(testing::waitUntil([&] {
    return bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(taken, 4) == 0;
  }, 5s)) << std::strerror(errno);

  int next = 0;
  EXPECT_TRUE(testing::waitUntil([&] {
    next = engine->apiPort();
    return next > 0 && next != first && testing::accepting(next);
  }, 20s)) << "API port " << next << "\n" << testing::readFile(data + "/mediamtx.log");
  // The server writes its line once it listens: a moment after a client can connect.
  EXPECT_TRUE(testing::waitUntil([&] {
    return testing::readFile(data + "/mediamtx.log").find("[API] listener opened on 127.0.0.1:" +
                                                          std::to_string(next)) != std::string::npos;
  }, 5s)) << testing::readFile(data + "/mediamtx.log");
  engine->Stop();
  EXPECT_EQ(engine->apiPort(), 0);
  close(taken);
}

TEST(EngineEndToEnd, KillingTheProgramEndsTheServerAndItsGroup) {
  TempDir tmp("kill");
  const std::string data = tmp / "Orvelo";
  const int64_t port = testing::freePort();
  Tool host(testing::binDir() + "/orvelo-engine-host", {std::to_string(port), "clave"}, tmp / "host.log",
            {"LOCALAPPDATA=" + tmp.path().string()});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readFile(tmp / "host.log") == "started\n"; }, 60s))
      << testing::readFile(tmp / "host.log");

  std::vector<pid_t> servers;
  ASSERT_TRUE(testing::waitUntil([&] {
    servers = running(host.child.pid(), data + "/runtime/mediamtx");
    return !servers.empty();
  }, 20s));
  const pid_t server = servers[0];
  pid_t ppid, pgrp;
  ASSERT_TRUE(testing::procParentAndGroup(server, ppid, pgrp));
  EXPECT_EQ(pgrp, server) << "the server leads a process group of its own";

  ASSERT_EQ(kill(host.child.pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(server) && !testing::groupAlive(server); }, 1s))
      << "the server outlived the program";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1100ms);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::Listener(port, true).ok(); }, 10s)) << "the port is free again";
}

// A Stop and a Start at the same moment, as a panel and the device API may send them:
// the Start never finds the port still held by the server that the Stop takes down.
TEST(EngineEndToEnd, AStartWaitsForTheStopInFlight) {
  TempDir tmp("e2e");
  const EngineSettings cfg{testing::freePort(), "Clave-e2e_0123456789abcd"};
  auto engine = NewEngine(tmp / "data", cfg);
  std::vector<std::string> errors;
  for (int round = 0; round < 20; ++round) {
    Err first = engine->Start();
    ASSERT_FALSE(first) << first->message();
    ASSERT_TRUE(testing::waitUntil([&] { return testing::accepting(cfg.rtmpPort); }, 20s));
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go) {
      }
      engine->Stop();
    });
    std::thread starter([&] {
      while (!go) {
      }
      std::this_thread::sleep_for(100us);  // most often just after the Stop has begun
      if (Err err = engine->Start()) errors.push_back(err->message());
    });
    go = true;
    stopper.join();
    starter.join();
    engine->Stop();
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " of 20 starts failed, the first: " << errors.front();
  EXPECT_FALSE(testing::accepting(cfg.rtmpPort));
}

}  // namespace
}  // namespace orvelo
