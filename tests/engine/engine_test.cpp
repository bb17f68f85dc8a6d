/*
 * Runs a real Engine from install to shutdown, with the test child program as its media server. A
 * test builds the engine with make(), which sets the child's actions and a short back-off, then
 * calls Start and Stop and reads the outcome from LastError, IsRunning and the files in the data
 * folder. Since the child and the supervisor run beside the test, whatever they write or report is
 * awaited with waitUntil.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/syscall.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "../platform/test_support.h"
#include "engine/mediamtx_config.h"
#include "engine/provision.h"
#include "net_support.h"
#include "platform/files.h"
#include "test_image.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The engine with the test child program as its media server, and back-off waits of
// 20 ms so that failing runs repeat quickly. The child's actions come from the
// environment, which it inherits at each start.
class EngineTest : public ::testing::Test {
 protected:
  testing::EnvGuard env{"ORVELO_TEST_CHILD"};
  TempDir tmp{"engine"};
  // Members are initialised in declaration order: this one needs tmp, and log and yml need this
  // one. The folder itself is not created here, so a test can tell whether Start made it.
  std::string data = (tmp / "data").string();
  std::string log = joinPath(data, "mediamtx.log");
  std::string yml = joinPath(data, "mediamtx.yml");
  EngineSettings cfg{testing::freePort(), "clave-De_prueba"};

  // The actions are set in this process's environment, so a later setEnv changes what the next
  // start of the same engine does.
  std::unique_ptr<Engine> make(const std::string& childActions, const std::string& dir) {
    testing::setEnv("ORVELO_TEST_CHILD", childActions.c_str());
    EngineOptions opts;
    opts.image = testChildImage();
    // Ignores the back-off it is given but still waits on the signal, so that Stop can end the
    // wait early.
    opts.hooks.wait = [](const StopSignal& s, std::chrono::steady_clock::duration) { return s.waitFor(20ms); };
    return std::make_unique<Engine>(dir, cfg, opts);
  }
  std::unique_ptr<Engine> make(const std::string& childActions) { return make(childActions, data); }
  // The log, a text-mode "\r\n" (Windows) read as "\n".
  std::string logText() const {
    std::string out;
    for (char c : testing::readFile(log)) {
      if (c != '\r') out += c;
    }
    return out;
  }
};

TEST_F(EngineTest, EmptyDataFolderIsRefusedAndNothingIsWritten) {
  const auto cwd = std::filesystem::current_path();
  // A file written under an empty data folder would get a relative path, so the current folder
  // becomes an empty one where it would show.
  std::filesystem::current_path(tmp.path());
  auto e = make("sleep=120000", "");
  Err err = e->Start();
  // Restored before the first ASSERT, which leaves the test when it fails and would keep the
  // following tests in this folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "la configuración de la aplicación no está disponible");
  EXPECT_EQ(e->LastError(), err->message());
  EXPECT_FALSE(e->IsRunning());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(EngineTest, BusyPortIsRefusedBeforeAnythingIsWritten) {
  testing::Listener busy(cfg.rtmpPort);
  ASSERT_TRUE(busy.ok());
  auto e = make("sleep=120000");
  Err err = e->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "el puerto RTMP " + std::to_string(cfg.rtmpPort) + " ya está en uso por otro programa");
  EXPECT_EQ(e->LastError(), err->message());
  EXPECT_FALSE(e->IsRunning());
  EXPECT_FALSE(testing::fileExists(data)) << "no install, no configuration, no log";
}

TEST_F(EngineTest, StartClearsTheLastErrorAndStopKeepsIt) {
  // The blank inside the quoted name separates two actions: the child writes its number to
  // tmp/pid, then sleeps.
  auto e = make("pid=" + (tmp / "pid sleep=120000").string());
  e->setError(Error("antes"));
  EXPECT_EQ(e->LastError(), "antes");
  // An Err is true when it holds an error, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(e->Start());
  EXPECT_TRUE(e->IsRunning());
  EXPECT_EQ(e->LastError(), "");
  EXPECT_EQ(testing::readFile(yml), renderMediaMTXConfig(cfg));
  EXPECT_TRUE(testing::fileExists(joinPath(joinPath(data, "runtime"), executableName("mediamtx"))));
  // Under Wine the file has been seen before its content could be read: wait for the number.
  ASSERT_TRUE(testing::waitUntil([&] { return testing::readPid(tmp / "pid") > 0; }));
  const auto child = testing::readPid(tmp / "pid");

  // A second Start while running changes nothing, a pending error included.
  e->setError(Error("pendiente"));
  EXPECT_FALSE(e->Start());
  EXPECT_EQ(e->LastError(), "pendiente");
  // A second child would write its own number into the same file.
  EXPECT_EQ(testing::readPid(tmp / "pid"), child);

  e->Stop();
  EXPECT_FALSE(e->IsRunning());
  EXPECT_TRUE(testing::processGone(child)) << "Stop returns after the server has ended";
  EXPECT_EQ(e->LastError(), "pendiente");
  e->Stop();  // already stopped: returns at once
  e->setError(Error("después"));
  EXPECT_EQ(e->LastError(), "después");
}

TEST_F(EngineTest, AfterStopAndStartTheLogHoldsOnlyTheNewRuns) {
  auto e = make("out=first sleep=120000");
  ASSERT_FALSE(e->Start());
  ASSERT_TRUE(testing::waitUntil([&] { return logText() == "first\n"; }));
  e->Stop();
  // Start must write the configuration anew, not keep a file it finds.
  ASSERT_FALSE(writeFileWhole(yml, "edited by hand\n", 0600));

  testing::setEnv("ORVELO_TEST_CHILD", "out=second sleep=120000");
  ASSERT_FALSE(e->Start());
  // Comparing the whole text shows that "first" is gone, not merely followed by "second".
  EXPECT_TRUE(testing::waitUntil([&] { return logText() == "second\n"; })) << logText();
  EXPECT_EQ(testing::readFile(yml), renderMediaMTXConfig(cfg));
  e->Stop();
}

TEST_F(EngineTest, WhileTheServerKeepsFailingItStaysRunningAndTheErrorFollowsEachReport) {
  const std::string flag = (tmp / "fail").string();
  // Without the flag file the child prints and ends with success, which counts as an unexpected
  // close; with it the child exits with status 3.
  auto e = make("out=run fail-if=" + flag);
  ASSERT_FALSE(e->Start());
  const std::string closed = "MediaMTX se cerró inesperadamente (detalles en " + log + ")";
  EXPECT_TRUE(testing::waitUntil([&] { return e->LastError() == closed; })) << e->LastError();
  EXPECT_TRUE(e->IsRunning());

  ASSERT_FALSE(writeFileWhole(flag, "", 0600));
  const std::string failed = "exit status 3 (detalles en " + log + ")";
  EXPECT_TRUE(testing::waitUntil([&] { return e->LastError() == failed; })) << e->LastError();
  EXPECT_TRUE(e->IsRunning());
  e->Stop();
  EXPECT_FALSE(e->IsRunning());
  // Each of the two reports above needed a run of its own, so the log has at least two "run"
  // lines, 8 characters.
  EXPECT_GE(logText().size(), std::string("run\nrun\n").size()) << "every run writes to the one log";
}

#ifndef _WIN32
TEST_F(EngineTest, WithoutDescriptorsStartFailsAndTheProgramGoesOn) {
  // In this style the death test's child process runs the program again from the start, up to the
  // statement below. The failing system call and _Exit thus stay out of the main test process. The
  // pattern's final "|0" is IsRunning being false.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto e = make("sleep=120000");
  EXPECT_EXIT(
      {
        testing::failSyscall(SYS_eventfd2, EMFILE);
        Err err = e->Start();
        std::fprintf(stderr, "%s|%d\n", err ? err->message().c_str() : "", e->IsRunning());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "no se pudo iniciar el supervisor: eventfd: .*\\|0");
}
#endif

}  // namespace
}  // namespace orvelo
