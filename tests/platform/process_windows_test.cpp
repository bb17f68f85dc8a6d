// The Windows side of child processes: command-line quoting, the environment, the hidden
// start, exit codes, TerminateProcess on stop, and the kill-on-close job object.
// Winsock before windows.h, as the test helpers use it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "test_support.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A log open for appending, as the supervisor opens it.
struct Log {
  explicit Log(const std::string& p) : path(p), file(std::move(AppendFile::open(p, 0600).value())) {}
  std::string path;
  AppendFile file;
};

std::string str(const std::filesystem::path& p) { return p.string(); }

// Waits with a signal that nothing can fire, so wait() returns only when the child has ended or on
// an error. A failed wait is recorded and gives a default ExitStatus, so the calling test goes on
// to its other checks.
ExitStatus runToEnd(ChildProcess& c) {
  StopSignal never;
  auto st = c.wait(never);
  EXPECT_TRUE(st) << st.error().message();
  return st ? st.value() : ExitStatus{};
}

TEST(ExitTextsWindows, CodesInDecimalAndLargeOnesInHex) {
  struct Case {
    uint32_t code;
    const char* want;  // nullptr: success
  } cases[] = {
      {0, nullptr},
      {1, "exit status 1"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005u, "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    ExitStatus st;
    // The cast turns 0xC0000005 into a negative int; the expected text shows that exitError must
    // read the code as unsigned. The cases 65535 and 65536 sit on either side of the switch from
    // decimal to hex.
    st.code = static_cast<int>(c.code);
    Err e = exitError(st);
    EXPECT_EQ(e ? e->message() : "(none)", c.want ? c.want : "(none)");
  }
}

// The program in a folder whose name has a space and non-ASCII letters, and arguments
// that need every quoting rule of CommandLineToArgvW.
TEST(StartProcessWindows, ArgumentsAndPathsArriveUnchanged) {
  TempDir tmp("args");
  const std::string dir = str(tmp.path()) + "\\carpeta Núñez";
  ASSERT_FALSE(makeDirs(dir, 0700));
  const std::string prog = dir + "\\test child.exe";
  auto image = readFileWhole(testing::testChild());
  ASSERT_TRUE(image);
  ASSERT_FALSE(writeFileWhole(prog, image.value(), 0700));
  const std::string out = dir + "\\argv list";
  const std::vector<std::string> args = {"a b", "", "'quoted' \"too\"", "back\\slash\\", "trailing space\\ ",
                                         "two\\\\\"q", "\\\\server\\share dir\\", "Núñez ü", "%PATH%;*&|^",
                                         "argv=" + out};
  Log log(str(tmp / "log"));

  auto c = startProcess(prog, args, dir, log.file.handle(), hiddenProcessAttr());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(exitError(runToEnd(c.value())));

  // The child writes its whole argument list, starting with argv[0], so the program's path comes
  // first and the empty argument shows as a blank line.
  std::string want = prog + "\n";
  for (const auto& a : args) want += a + "\n";
  auto got = readFileWhole(out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), want);
}

TEST(StartProcessWindows, AddedVariablesReachTheChildAndReplaceTheirNamesakesWhateverTheCase) {
  TempDir tmp("env");
  Log log(str(tmp / "log"));
  testing::EnvGuard guard{"ORVELO_REPLACED"};
  testing::setEnv("ORVELO_REPLACED", "old");
  const std::string f = str(tmp / "v");
  // The child asks for the upper-case name while the list gives orvelo_replaced: Windows ignores
  // case in variable names, so a leftover ORVELO_REPLACED=old could win the lookup. PATH is not in
  // the list, so its value has to come from the inherited environment.
  auto c = startProcess(testing::testChild(),
                        {"env=ORVELO_ADDED," + f + "1", "env=ORVELO_REPLACED," + f + "2", "env=PATH," + f + "3"}, "",
                        log.file.handle(), hiddenProcessAttr(), {"ORVELO_ADDED=a b ñ", "orvelo_replaced=new"});
  ASSERT_TRUE(c) << c.error().message();
  runToEnd(c.value());
  EXPECT_EQ(testing::readFile(f + "1"), "a b ñ");
  EXPECT_EQ(testing::readFile(f + "2"), "new");
  const std::string path = testing::readFile(f + "3");
  EXPECT_NE(path, "(unset)") << "the rest of the environment is kept";
  EXPECT_FALSE(path.empty());
}

TEST(StartProcessWindows, HiddenChildHasNoConsoleNullInputAndAppendsToTheLog) {
  TempDir tmp("hidden");
  const std::string logPath = str(tmp / "child.log");
  ASSERT_FALSE(writeFileWhole(logPath, "before\n", 0600));
  Log log(logPath);
  auto c = startProcess(testing::testChild(),
                        {"out=to-stdout", "err=to-stderr", "console=" + str(tmp / "console"),
                         "stdin=" + str(tmp / "stdin"), "cwd=" + str(tmp / "cwd")},
                        str(tmp.path()), log.file.handle(), hiddenProcessAttr());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(exitError(runToEnd(c.value())));

  EXPECT_EQ(testing::readFile(tmp / "console"), "none") << "CREATE_NO_WINDOW: no console at all";
  // The child writes "eof" only when ReadFile succeeds with zero bytes; an invalid handle would
  // give "error".
  EXPECT_EQ(testing::readFile(tmp / "stdin"), "eof");
  EXPECT_EQ(testing::readFile(tmp / "cwd"), str(tmp.path()));
  // The C runtime writes text-mode line ends.
  EXPECT_EQ(testing::readFile(logPath), "before\nto-stdout\r\nto-stderr\r\n");
}

TEST(StartProcessWindows, AMissingProgramIsReportedWithTheSystemsReason) {
  TempDir tmp("fail");
  Log log(str(tmp / "log"));
  const std::string missing = str(tmp / "no such program.exe");
  auto c = startProcess(missing, {}, "", log.file.handle(), hiddenProcessAttr());
  ASSERT_FALSE(c);
  const std::string prefix = "exec " + missing + ": ";
  EXPECT_EQ(c.error().message().substr(0, prefix.size()), prefix);
  EXPECT_GT(c.error().message().size(), prefix.size()) << "the system's reason follows";
}

TEST(ChildProcessWindows, WaitTellsTheExitCode) {
  TempDir tmp("ends");
  Log log(str(tmp / "log"));
  struct Case {
    const char* action;
    std::string want;
  } cases[] = {
      {"exit=0", ""},
      {"exit=1", "exit status 1"},
      {"exit=200", "exit status 200"},
      {"exit=0xC0000005", "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    // Each code makes the full trip: the child parses it with base 0, so 0xC0000005 is read as
    // hex, and wait() hands it back for exitError to word. Code 0 is no error, hence the empty
    // text.
    auto child = startProcess(testing::testChild(), {c.action}, "", log.file.handle(), hiddenProcessAttr());
    ASSERT_TRUE(child) << child.error().message();
    Err e = exitError(runToEnd(child.value()));
    EXPECT_EQ(e ? e->message() : "", c.want) << c.action;
  }
}

TEST(ChildProcessWindows, StopTerminatesARunningChildWithExitCodeOne) {
  TempDir tmp("stop");
  Log log(str(tmp / "log"));
  // The child works through its words in order, so the pid file appears only once it is running,
  // just before the long sleep.
  auto c = startProcess(testing::testChild(), {"pid=" + str(tmp / "pid"), "sleep=120000"}, "", log.file.handle(),
                        hiddenProcessAttr());
  ASSERT_TRUE(c);
  StopSignal stop;
  std::thread firer([&] {
    testing::waitUntil([&] { return testing::fileExists(tmp / "pid"); });
    stop.fire();
  });
  const auto began = std::chrono::steady_clock::now();
  auto st = c.value().wait(stop);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would call std::terminate.
  firer.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st.value().code, 1);
  // The child would sleep for two minutes; anything near that means the stop did not act.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(testing::processGone(testing::readPid(tmp / "pid")));
}

// The child is created inside its job, so that nothing it starts can escape the job:
// it is in the job as soon as it exists, and it runs.
TEST(JobObject, TheChildIsInItsJobFromItsCreation) {
  TempDir tmp("injob");
  Log log(str(tmp / "log"));
  auto job = newJob();
  ASSERT_TRUE(job) << job.error().message();
  auto c = startProcess(testing::testChild(), {"pid=" + str(tmp / "pid"), "sleep=120000"}, "", log.file.handle(),
                        hiddenProcessAttr(), {}, &job.value());
  ASSERT_TRUE(c) << c.error().message();
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, c.value().pid());
  ASSERT_TRUE(h);
  BOOL inJob = FALSE;
  // Asks about this very job; with a null job handle the call would accept membership of any job,
  // such as one the test runner itself is in.
  ASSERT_TRUE(IsProcessInJob(h, static_cast<HANDLE>(job.value().native()), &inJob)) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(inJob);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::fileExists(tmp / "pid"); })) << "the child runs";

  EXPECT_FALSE(job.value().Close());
  // The process may take a moment to go after the close, so its pid is polled. The limit of 10 s
  // is far below the child's sleep of 120 s, so the child cannot have ended by itself.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(c.value().pid()); }, 10s))
      << "closing the job ends the child";
}

// A program that is killed right after it has started its server, as the task manager or a
// crash would end it: its job goes with it, and the server with the job.
TEST(JobObject, AProgramKilledRightAfterTheStartLeavesNoChild) {
  TempDir tmp("killed");
  Log log(str(tmp / "log"));
  // The words run in order: held starts a sleeper in a job of its own, writes its pid and keeps
  // the job handle open, then terminate=9 ends the program without cleanup. Windows closes the
  // handles of an ended process, and losing the job's last handle ends the sleeper.
  auto program = startProcess(testing::testChild(), {"held=" + str(tmp / "held"), "terminate=9"}, "",
                              log.file.handle(), hiddenProcessAttr());
  ASSERT_TRUE(program) << program.error().message();
  // Code 9 also shows that held worked, since a failed start makes the child return 4.
  EXPECT_EQ(runToEnd(program.value()).code, 9) << "the program ended by TerminateProcess";
  const unsigned long held = testing::readPid(tmp / "held");
  ASSERT_GT(held, 0u);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(held); }, 10s))
      << "the child outlived the program that started it";
}

TEST(JobObject, ClosingEndsWhatTheChildLeftRunning) {
  TempDir tmp("job");
  Log log(str(tmp / "log"));
  auto job = newJob();
  ASSERT_TRUE(job) << job.error().message();
  // The child waits for the grandchild's pid file before it goes on to exit=0, so the pid can be
  // read once runToEnd returns. The grandchild inherits the job and sleeps 60 s, so its end within
  // 10 s comes from the close.
  auto c = startProcess(testing::testChild(), {"grandchild=" + str(tmp / "gc"), "exit=0"}, "", log.file.handle(),
                        hiddenProcessAttr(), {}, &job.value());
  ASSERT_TRUE(c) << c.error().message();
  runToEnd(c.value());
  const unsigned long gc = testing::readPid(tmp / "gc");
  ASSERT_GT(gc, 0u);
  EXPECT_FALSE(testing::processGone(gc)) << "the grandchild outlives the child until the close";

  EXPECT_FALSE(job.value().Close());
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(gc); }, 10s));
  EXPECT_FALSE(job.value().Close()) << "a second close does nothing";
}

}  // namespace
}  // namespace orvelo
