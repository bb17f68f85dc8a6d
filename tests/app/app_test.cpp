/*
 * Drives an App through its public calls against real child processes, sockets and files, then
 * compares what GetStatus reports with config.json and with whether the RTMP port accepts
 * connections. A typical test prepares a data folder, builds the app on it with a fixed LAN
 * address, calls startup, acts, and ends with shutdown, which must have stopped the engine by the
 * time it returns. FakeDevice stands at the other end of device mode, so both modes run on
 * loopback. The concurrency tests overlap calls from several threads, one of them with the help of
 * a pthread_mutex_lock that replaces the system's for the whole test program.
 */
#include "app/app.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using orvelo::App;
using orvelo::AppOptions;
using orvelo::NetInterface;
using orvelo::Status;
using testsupport::TempDir;

namespace {

// Keeps the window calls in order, as text. The vector has no lock: the tests compare it on their
// own thread once focusExisting has returned.
class RecordingWindow : public orvelo::WindowOps {
 public:
  void unminimise() override { calls.push_back("unminimise"); }
  // The token is appended as it is, so an empty one is recorded as "show " with the trailing
  // blank.
  void show(const std::string& activationToken) override { calls.push_back("show " + activationToken); }
  std::vector<std::string> calls;
};

orvelo::InterfaceLister lanOf(std::string ip) {
  return [ip]() -> std::optional<std::vector<NetInterface>> {
    if (ip.empty()) return std::vector<NetInterface>{};
    NetInterface n;
    n.name = "eth0";
    n.up = true;
    unsigned a, b, c, d;
    std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    n.addresses = std::vector<std::vector<uint8_t>>{{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}};
    return std::vector<NetInterface>{n};
  };
}

// A data folder whose config.json names a free RTMP port and a known key.
struct DataDir {
  TempDir dir{"app"};
  int rtmpPort = testsupport::freePort();
  // With no `remote` the remote_url key is left out of the file and the app starts in local mode;
  // with one, it is in device mode from its first start. The port is a member initialiser, so it
  // is already chosen when this body writes it.
  DataDir(const std::string& remote = "") {
    std::string json = "{\n  \"rtmp_port\": " + std::to_string(rtmpPort) +
                       ",\n  \"stream_key\": \"clave-de-prueba\"" +
                       (remote.empty() ? "" : ",\n  \"remote_url\": \"" + remote + "\"") + "\n}\n";
    testsupport::writeFile(dir / "config.json", json);
  }
  // Reads the file again on each call, so a test sees what the app has written since.
  std::string config() const { return testsupport::readFile(dir / "config.json"); }
};

// The app comes back not yet started; the test calls startup itself. Declare the folder before the
// app, so that it is destroyed after it.
std::unique_ptr<App> makeApp(const TempDir& dir, const std::string& lan = "10.1.2.3") {
  AppOptions o;
  o.dataDir = dir.path().string();
  o.interfaces = lanOf(lan);
  return orvelo::NewApp("1.3.0", std::move(o));
}

// A device on loopback that answers with a fixed status and counts start/stop calls.
class FakeDevice {
 public:
  // Order matters here: the routes are set and the port bound before the thread starts, so
  // address() holds once the constructor is done. The wait for is_running() also ensures that the
  // destructor's stop() finds a running server.
  FakeDevice() {
    // The version and the empty remote_url differ from what the app must report in device mode
    // (its own version and this device's address), so a status passed on unchanged would fail the
    // test.
    server_.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"running":true,"error":"","stream_key":"clave-del-equipo",)"
                      R"("local_ip":"192.168.7.7","server_url":"rtmp://192.168.7.7:1935/live",)"
                      R"("rtmp_play":"rtmp://192.168.7.7:1935/live/clave-del-equipo",)"
                      R"("version":"9.9.9","remote_url":""})",
                      "application/json");
    });
    // Runs on a thread of the server while the test reads the count, hence the atomic.
    server_.Post("/api/start", [this](const httplib::Request&, httplib::Response&) { ++starts; });
    server_.Post("/api/stop", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"el equipo no pudo detener el motor"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::waitUntil([this] { return server_.is_running(); }, 5s);
  }
  // listen_after_bind() returns only after stop(), so joining first would wait forever.
  ~FakeDevice() {
    server_.stop();
    thread_.join();
  }
  // Has the scheme and no final slash: the form in which the app is expected to store and show the
  // address.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> starts{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(App, BeforeStartup) {
  TempDir dir;
  auto app = makeApp(dir, "");
  Status s = app->GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.LocalIP, "");
  // Port 0 and an empty key stand in the addresses as long as no settings have been read.
  EXPECT_EQ(s.ServerURL, "rtmp://<IP_DEL_PC>:0/live");
  EXPECT_EQ(s.RTMPPlay, "rtmp://<IP_DEL_PC>:0/live/");
  EXPECT_EQ(s.Version, "1.3.0");
  EXPECT_EQ(s.RemoteURL, "");

  // These calls return an optional error: true means failure, so the EXPECT_FALSE on StopService
  // below asserts success, even with no engine to stop.
  auto err = app->StartService();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la aplicación no se inicializó correctamente");
  EXPECT_FALSE(app->StopService());
  err = app->SetRemoteURL("192.168.0.50");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la configuración de la aplicación no está disponible");
  app->focusExisting({"orvelo"}, "/", "");  // no window yet: nothing to do, nothing breaks
  app->shutdown();
  // Neither the refused address nor shutdown may create a settings file.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(App, FailedStartupWithoutDataFolder) {
  TempDir dir;
  testsupport::writeFile(dir / "file", "x");
  AppOptions o;
  o.dataDir = (dir / "file" / "Orvelo").string();  // under a plain file: cannot be made
  o.interfaces = lanOf("192.168.1.30");
  auto app = orvelo::NewApp("1.3.0", std::move(o));
  RecordingWindow win;
  // startup reports nothing to its caller; the failure shows only in the status.
  app->startup(&win);

  Status s = app->GetStatus();
  EXPECT_FALSE(s.Running);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(s.Error.rfind("mkdir ", 0), 0u) << s.Error;
  EXPECT_EQ(s.StreamKey, "");
  // The LAN address comes from the interface lister, not from the settings, so it survives the
  // failed start.
  EXPECT_EQ(s.LocalIP, "192.168.1.30");
  EXPECT_EQ(s.ServerURL, "rtmp://192.168.1.30:0/live");
  EXPECT_EQ(s.RTMPPlay, "rtmp://192.168.1.30:0/live/");
  EXPECT_EQ(s.Version, "1.3.0");
  EXPECT_EQ(s.RemoteURL, "");

  auto err = app->SetRemoteURL("192.168.0.50");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la configuración de la aplicación no está disponible");

  // Starting now fails with the engine's own message, which replaces the first one.
  err = app->StartService();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la configuración de la aplicación no está disponible");
  EXPECT_EQ(app->GetStatus().Error, "la configuración de la aplicación no está disponible");

  // The window was handed over although start-up failed, so a second launch can still bring it
  // forward.
  app->focusExisting({}, "", "");
  EXPECT_EQ(win.calls, (std::vector<std::string>{"unminimise", "show "}));
}

TEST(App, FailedStartupWithBadSettingsKeepsTheFile) {
  TempDir dir;
  // Well-formed JSON, but the port is a string where a number is needed.
  const std::string broken = "{\"rtmp_port\": \"1935\"}\n";
  testsupport::writeFile(dir / "config.json", broken);
  auto app = makeApp(dir);
  app->startup(nullptr);
  Status s = app->GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error.rfind("config.json no es válido: ", 0), 0u) << s.Error;
  EXPECT_EQ(s.ServerURL, "rtmp://10.1.2.3:0/live");
  // Saving an address now would write port 0 and no key over the user's file.
  auto err = app->SetRemoteURL("192.168.0.50");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la configuración de la aplicación no está disponible");
  EXPECT_EQ(testsupport::readFile(dir / "config.json"), broken);
}

TEST(App, LocalModeStartAndStop) {
  DataDir data;
  auto app = makeApp(data.dir);
  app->startup(nullptr);
  const std::string port = std::to_string(data.rtmpPort);

  Status s = app->GetStatus();
  EXPECT_TRUE(s.Running) << s.Error;
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.StreamKey, "clave-de-prueba");
  EXPECT_EQ(s.LocalIP, "10.1.2.3");
  EXPECT_EQ(s.ServerURL, "rtmp://10.1.2.3:" + port + "/live");
  EXPECT_EQ(s.RTMPPlay, "rtmp://10.1.2.3:" + port + "/live/clave-de-prueba");
  // Running is already true when startup returns, but the media server may need a while before it
  // accepts connections, so the port is polled.
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));

  EXPECT_FALSE(app->StopService());
  EXPECT_FALSE(app->GetStatus().Running);
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));  // Stop returns once it has ended
  EXPECT_FALSE(app->StopService());                     // again: nothing to do

  EXPECT_FALSE(app->StartService());
  EXPECT_TRUE(app->GetStatus().Running);
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  // The engine is running here: shutdown has to stop it without a StopService first.
  app->shutdown();
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
}

// The local status carries the stream's live state from the media server's
// control API: not live, live with the publisher's form, and unknown (null) when
// the server does not answer or does not run.
TEST(App, LocalStatusCarriesTheLiveStream) {
  DataDir data;
  auto app = makeApp(data.dir);
  app->startup(nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  // Stream is JSON text inside the status. Each call of this lambda fetches a new status, so two
  // calls may see different moments.
  auto stream = [&] { return nlohmann::json::parse(app->GetStatus().Stream); };
  // The RTMP port can be open before the control API answers; until then the state is null, not an
  // object.
  ASSERT_TRUE(testsupport::waitUntil([&] { return stream().is_object(); }, 5s)) << app->GetStatus().Stream;
  EXPECT_EQ(stream()["live"], false);

  {
    // Needs an ffmpeg with libx264 on the path. -re sends the test picture at its real rate, -t 30
    // limits it to 30 seconds, and there is no sound input, which is why audio is null below.
    // Leaving the block ends the publisher.
    testsupport::Background publisher(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-t", "30", "-f", "flv",
         "rtmp://127.0.0.1:" + std::to_string(data.rtmpPort) + "/live/clave-de-prueba"},
        data.dir / "publisher.log");
    // value() yields null while "video" is missing, so polling can begin before the stream has any
    // video details.
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream().value("video", nlohmann::json()).is_object(); }, 15s))
        << app->GetStatus().Stream << testsupport::readFile(data.dir / "publisher.log");
    // One snapshot, so that the checks below describe the same moment.
    const auto s = stream();
    EXPECT_EQ(s["live"], true) << s.dump();
    EXPECT_EQ(s["video"]["codec"], "H.264") << s.dump();
    EXPECT_EQ(s["video"]["width"], 320);
    EXPECT_EQ(s["video"]["height"], 240);
    EXPECT_TRUE(s["audio"].is_null());
    EXPECT_TRUE(s["since"].is_string());
  }
  EXPECT_TRUE(testsupport::waitUntil([&] { return stream()["live"] == false; }, 5s)) << app->GetStatus().Stream;

  // A server that does not answer: the state is unknown, the status comes at once.
  int server = 0;
  for (const auto& [pid, cmd] : testsupport::childProcesses(getpid())) {
    if (cmd.find("runtime/mediamtx") != std::string::npos) server = pid;
  }
  // Must hold before the signal is sent: kill() with pid 0 signals the caller's whole process
  // group and would freeze the tests themselves.
  ASSERT_GT(server, 0);
  ::kill(server, SIGSTOP);
  // A process halted by SIGSTOP keeps its listening sockets, so connecting still works but no
  // reply comes. The status has to give up waiting by itself.
  auto before = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT: a failure must not leave the test before SIGCONT wakes the server
  // again.
  EXPECT_EQ(app->GetStatus().Stream, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ::kill(server, SIGCONT);

  // Comes after SIGCONT, since a halted process does not act on SIGTERM until it is continued.
  ASSERT_FALSE(app->StopService());
  EXPECT_EQ(app->GetStatus().Stream, "null");
  app->shutdown();
}

TEST(App, NoLANAddressUsesThePlaceholder) {
  DataDir data;
  auto app = makeApp(data.dir, "");
  app->startup(nullptr);
  Status s = app->GetStatus();
  const std::string port = std::to_string(data.rtmpPort);
  EXPECT_EQ(s.LocalIP, "");
  // Only the host is a placeholder: once the settings are read, the port and the key are the real
  // ones.
  EXPECT_EQ(s.ServerURL, "rtmp://<IP_DEL_PC>:" + port + "/live");
  EXPECT_EQ(s.RTMPPlay, "rtmp://<IP_DEL_PC>:" + port + "/live/clave-de-prueba");
  app->shutdown();
}

TEST(App, SwitchingToDeviceModeAndBack) {
  DataDir data;
  FakeDevice device;
  auto app = makeApp(data.dir);
  app->startup(nullptr);
  ASSERT_TRUE(app->GetStatus().Running);
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));

  // An address that does not normalise changes nothing at all.
  const std::string before = data.config();
  auto err = app->SetRemoteURL("ftp://192.168.0.50");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "dirección no válida: ftp://192.168.0.50");
  EXPECT_EQ(data.config(), before);
  EXPECT_EQ(app->GetStatus().RemoteURL, "");
  EXPECT_TRUE(app->GetStatus().Running);

  // Device mode: the local engine has stopped when the call returns.
  const std::string typed = "  " + device.address().substr(7) + "/  ";  // no scheme, blanks
  ASSERT_FALSE(app->SetRemoteURL(typed));
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
  EXPECT_NE(data.config().find("\"remote_url\": \"" + device.address() + "\""), std::string::npos)
      << data.config();
  Status s = app->GetStatus();
  // In device mode the running state, key and local address are the device's answer, while version
  // and remote address are the app's own.
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.StreamKey, "clave-del-equipo");
  EXPECT_EQ(s.LocalIP, "192.168.7.7");
  EXPECT_EQ(s.Version, "1.3.0");
  EXPECT_EQ(s.RemoteURL, device.address());
  EXPECT_FALSE(app->StartService());
  // Exactly one: StartService was passed on to the device, and switching modes had not started it
  // already.
  EXPECT_EQ(device.starts.load(), 1);
  err = app->StopService();
  ASSERT_TRUE(err);
  // The device answers 500 with a JSON body, whose error text becomes the message.
  EXPECT_EQ(err->message(), "el equipo no pudo detener el motor");
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));  // the local engine stays off

  // Clearing the address restarts the local engine; doing it again changes nothing.
  ASSERT_FALSE(app->SetRemoteURL(" \t"));
  EXPECT_TRUE(app->GetStatus().Running);
  EXPECT_EQ(app->GetStatus().RemoteURL, "");
  // The key is removed from the file, not stored as an empty string.
  EXPECT_EQ(data.config().find("remote_url"), std::string::npos);
  EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::accepting(data.rtmpPort); }, 15s));
  ASSERT_FALSE(app->SetRemoteURL(""));
  EXPECT_TRUE(app->GetStatus().Running);
  app->shutdown();
}

TEST(App, StartupInDeviceModeLeavesTheEngineStopped) {
  // The device comes first because its address goes into config.json; being declared first, it
  // also outlives the app.
  FakeDevice device;
  DataDir data(device.address());
  auto app = makeApp(data.dir);
  app->startup(nullptr);
  EXPECT_EQ(app->GetStatus().StreamKey, "clave-del-equipo");
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
  app->shutdown();
}

TEST(App, OverlappingAddressChangesLeaveFileAndMemoryEqual) {
  DataDir data;
  auto app = makeApp(data.dir);
  app->startup(nullptr);
  // Nothing listens on this port. Setting an address succeeds all the same, so no call depends on
  // a device.
  const int closed = testsupport::closedPort();
  std::vector<std::thread> threads;
  // Sixty calls, each with its own path, such as "/t3-7" for thread 3, round 7. Which one ends up
  // last is open; distinct paths make a file that disagrees with memory show.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(app->SetRemoteURL("127.0.0.1:" + std::to_string(closed) + "/t" +
                                       std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  Status s = app->GetStatus();  // the device is unreachable: the address is still shown
  ASSERT_FALSE(s.RemoteURL.empty());
  EXPECT_NE(data.config().find("\"remote_url\": \"" + s.RemoteURL + "\""), std::string::npos)
      << data.config() << " vs " << s.RemoteURL;
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
  app->shutdown();
}

// Every mutex lock taken by a thread that sets this waits a moment first: the steps of
// that thread's work then leave wide gaps for other threads' calls to land in.
thread_local bool tSlowLocks = false;

}  // namespace

// Defined with C linkage outside the unnamed namespace, so the dynamic linker binds the program's
// calls to it instead of the system's function. It serves all the tests in the program; with the
// flag unset it only forwards.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  // RTLD_NEXT finds the definition that comes after this one; calling pthread_mutex_lock by name
  // would recurse.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  // The 30 ms pass before the mutex is taken, so another thread can lock it in the meantime.
  if (tSlowLocks) ::usleep(30 * 1000);
  return real(m);
}

namespace {

// A device address set while start-up runs: the engine ends in the mode of that call
// (stopped), however the call and the start-up's engine start interleave.
TEST(App, DeviceAddressSetDuringStartupLeavesTheEngineStopped) {
  DataDir data;
  const std::string device = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  for (int trial = 0; trial < 3; ++trial) {
    // Written anew for each trial, because the previous one saved its device address in the file.
    testsupport::writeFile(data.dir / "config.json",
                           "{\"rtmp_port\": " + std::to_string(data.rtmpPort) + ", \"stream_key\": \"k\"}");
    auto app = makeApp(data.dir);
    // SetRemoteURL returns an error until the settings are there; the loop ends with the first
    // call that succeeds, often in the middle of start-up.
    std::thread setter([&] {
      while (app->SetRemoteURL(device)) std::this_thread::yield();  // until start-up has published
    });
    // The flag is thread_local, so start-up gets a thread of its own: only its locks are slow, the
    // setter runs at full speed, and the flag goes away with the thread.
    std::thread([&] {
      tSlowLocks = true;
      app->startup(nullptr);
    }).join();
    setter.join();
    // Here the wait is meant to run out: no child process may appear for the whole 300 ms, which
    // also catches an engine that starts late.
    EXPECT_FALSE(testsupport::waitUntil([&] { return !testsupport::childProcesses(::getpid()).empty(); }, 300ms))
        << "trial " << trial << ": the media server runs in device mode";
    app->shutdown();
  }
}

TEST(App, CallsWhileStartupRuns) {
  DataDir data;
  auto app = makeApp(data.dir);
  RecordingWindow win;
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  std::atomic<int> seenBefore{0}, seenAfter{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done) {
        Status s = app->GetStatus();
        // Either all of the settings or none of them, never a mix.
        if (s.StreamKey.empty()) {
          EXPECT_EQ(s.ServerURL, "rtmp://10.1.2.3:0/live");
          ++seenBefore;
        } else {
          EXPECT_EQ(s.ServerURL, "rtmp://10.1.2.3:" + std::to_string(data.rtmpPort) + "/live");
          ++seenAfter;
        }
        // Refusal is allowed only with the message for an app not yet started; once it is running,
        // starting again is no error.
        if (auto err = app->StartService()) {
          EXPECT_EQ(err->message(), "la aplicación no se inicializó correctamente");
        }
      }
    });
  }
  // Lets the callers run against the app before it is started.
  std::this_thread::sleep_for(20ms);
  app->startup(&win);
  testsupport::waitUntil([&] { return seenAfter > 10; }, 10s);
  // Must come before the joins, as the callers loop until they see it.
  done = true;
  for (auto& c : callers) c.join();
  EXPECT_GT(seenAfter.load(), 0);
  EXPECT_TRUE(app->GetStatus().Running);
  app->startup(&win);  // a second call changes nothing
  app->focusExisting({}, "", "launcher-42_TIME1234");
  // The launcher's token reaches the window unchanged. The second startup must not have disturbed
  // the window given first.
  EXPECT_EQ(win.calls, (std::vector<std::string>{"unminimise", "show launcher-42_TIME1234"}));
  app->shutdown();
  EXPECT_FALSE(testsupport::accepting(data.rtmpPort));
}

TEST(App, DefaultDataFolderAndLegacyFiles) {
  TempDir base;
  orvelo::testing::EnvGuard env{"LOCALAPPDATA"};
  ASSERT_EQ(::setenv("LOCALAPPDATA", base.path().c_str(), 1), 0);
  const auto dir = base / "Orvelo";
  std::filesystem::create_directories(dir / "runtime");
  testsupport::writeFile(dir / "cloudflared.log", "old");
  testsupport::writeFile(dir / "runtime" / "cloudflared", "old");
  const int rtmp = testsupport::freePort();
  // Has no stream_key, so start-up must make one.
  testsupport::writeFile(dir / "config.json", "{\"rtmp_port\": " + std::to_string(rtmp) + "}");

  // Without options the data folder is "Orvelo" inside LOCALAPPDATA, so the variable has to be set
  // before this.
  auto app = orvelo::NewApp("1.3.0");
  app->startup(nullptr);
  EXPECT_TRUE(app->GetStatus().Running) << app->GetStatus().Error;
  EXPECT_EQ(app->GetStatus().StreamKey.size(), 24u);  // a fresh key for the empty one
  EXPECT_FALSE(std::filesystem::exists(dir / "cloudflared.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "cloudflared"));
  app->shutdown();
  EXPECT_FALSE(testsupport::accepting(rtmp));
}

TEST(App, QRCodeTrimsTheText) {
  TempDir dir;
  // Never started: making a QR code needs neither settings nor engine.
  auto app = makeApp(dir);
  auto qr = app->QRCode("  rtmp://10.1.2.3:1935/live  ");
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr.value().rfind("data:image/png;base64,", 0), 0u);
  // A lone blank is refused like an empty text, so trimming happens before the check for
  // emptiness.
  EXPECT_EQ(app->QRCode(" ").error().message(), "no hay texto que codificar");
}

}  // namespace
