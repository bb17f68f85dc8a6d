#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/stop_signal.h"
#include "test_support.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A log file open for appending, as the supervisor opens it.
struct Log {
  // O_APPEND keeps writes at the end of the file even when several descriptors point to it.
  // O_CLOEXEC keeps this descriptor from surviving an exec, so a child gets the log only through
  // its standard streams.
  explicit Log(const std::string& p) : path(p), fd(open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~Log() { close(fd); }
  std::string path;
  int fd;
};

TEST(ExitTexts, CodesAndSignals) {
  struct Case {
    ExitStatus st;
    const char* want;  // nullptr: success
  } cases[] = {
      {{false, 0, 0}, nullptr},
      {{false, 1, 0}, "exit status 1"},
      {{false, 255, 0}, "exit status 255"},
      {{true, 0, SIGKILL}, "signal: killed"},
      {{true, 0, SIGSEGV}, "signal: segmentation fault"},
      {{true, 0, SIGTERM}, "signal: terminated"},
  };
  for (const auto& c : cases) {
    Err e = exitError(c.st);
    // A null want expects no Err at all: exit code 0 without a signal is the one success in the
    // table.
    if (!c.want) {
      EXPECT_FALSE(e) << e->message();
    } else {
      ASSERT_TRUE(e) << c.want;
      EXPECT_EQ(e->message(), c.want);
    }
  }
  // Codes are written in decimal up to 65535 and in hexadecimal from 65536 on, hence 0x10000.
  EXPECT_EQ(exitCodeText(65535), "exit status 65535");
  EXPECT_EQ(exitCodeText(65536), "exit status 0x10000");
  EXPECT_EQ(exitCodeText(0xC0000005u), "exit status 0xc0000005");
}

TEST(StartProcess, ArgumentsAndPathWithSpacesArriveUnchanged) {
  TempDir tmp("args");
  const std::string dir = tmp / "dir with space";
  ASSERT_FALSE(makeDirs(dir, 0700));
  const std::string prog = dir + "/test child";
  std::filesystem::copy_file(testing::testChild(), prog);
  const std::string out = dir + "/argv list";
  // These would change if a shell or a joined command line came between: the empty string would
  // vanish, "a b" would split and $HOME would expand. The last one tells the child where to list
  // its arguments.
  const std::vector<std::string> args = {"a b", "", "'quoted' \"too\"", "$HOME;*", "argv=" + out};
  Log log(tmp / "log");

  auto c = startProcess(prog, args, dir, log.fd, hiddenProcessAttr());
  ASSERT_TRUE(c) << c.error().message();
  StopSignal never;
  auto st = c.value().wait(never);
  ASSERT_TRUE(st);
  EXPECT_FALSE(exitError(st.value()));

  // One line per argument, beginning with the program path; the empty argument shows up as an
  // empty line.
  std::string want = prog + "\n";
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(testing::readFile(out), want);
}

TEST(StartProcess, AddedVariablesReachTheChildAndReplaceTheirNamesakes) {
  TempDir tmp("env");
  Log log(tmp / "log");
  ASSERT_EQ(setenv("ORVELO_REPLACED", "old", 1), 0);
  auto c = startProcess("/usr/bin/env", {}, "", log.fd, hiddenProcessAttr(),
                        {"ORVELO_ADDED=a b", "ORVELO_REPLACED=new"});
  // The child received its environment at the start, so the variable can go now, before an
  // assertion can return early and leave it set for later tests.
  unsetenv("ORVELO_REPLACED");
  ASSERT_TRUE(c) << c.error().message();
  StopSignal never;
  ASSERT_TRUE(c.value().wait(never));
  // The added newline lets a search for "\nNAME=" match the first line too, while still refusing a
  // longer name that merely ends in NAME.
  std::string env = "\n" + testing::readFile(log.path);
  EXPECT_NE(env.find("\nORVELO_ADDED=a b\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nORVELO_REPLACED=new\n"), std::string::npos);
  EXPECT_EQ(env.find("ORVELO_REPLACED=old"), std::string::npos);
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << "the rest of the environment is kept";
}

TEST(StartProcess, HiddenChildHasNoTerminalNullInputAndOnlyStandardStreams) {
  TempDir tmp("hidden");
  Log log(tmp / "child.log");
  // A descriptor without close-on-exec, as another part of the program might leave one.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  auto c = startProcess(testing::testChild(),
                        {"out=to-stdout", "err=to-stderr", "session=" + (tmp / "session").string(),
                         "stdin=" + (tmp / "stdin").string(), "cwd=" + (tmp / "cwd").string(),
                         "fds=" + (tmp / "fds").string()},
                        tmp.path(), log.fd, hiddenProcessAttr());
  // Closed only after the start, so the descriptor was open while the child was being created. If
  // it leaked, a fourth number would appear in the fds list below.
  close(stray);
  ASSERT_TRUE(c) << c.error().message();
  const pid_t pid = c.value().pid();
  StopSignal never;
  ASSERT_TRUE(c.value().wait(never));

  // Both recorded ids must be the child's own pid: for pid 4321 the file reads "4321 4321 none".
  EXPECT_EQ(testing::readFile(tmp / "session"), std::to_string(pid) + " " + std::to_string(pid) + " none");
  EXPECT_EQ(testing::readFile(tmp / "stdin"), "eof");
  // The temporary folder may be reached through a symbolic link, while a process's working
  // directory is reported resolved.
  EXPECT_EQ(testing::readFile(tmp / "cwd"), std::filesystem::canonical(tmp.path()).string());
  EXPECT_EQ(testing::readFile(tmp / "fds"), "0\n1\n2\n");
  EXPECT_EQ(testing::readFile(log.path), "to-stdout\nto-stderr\n");
}

TEST(StartProcess, ReportsWhatFailed) {
  TempDir tmp("fail");
  Log log(tmp / "log");
  // A failed exec or chdir comes back from startProcess itself, with the step and path named, and
  // not later as an exit status.
  auto missing = startProcess(tmp / "no such program", {}, tmp.path(), log.fd, hiddenProcessAttr());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec " + (tmp / "no such program").string() + ": No such file or directory");

  // The program is valid here, so the missing folder is the only possible cause.
  auto badDir = startProcess(testing::testChild(), {}, tmp / "gone", log.fd, hiddenProcessAttr());
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().message(), "chdir " + (tmp / "gone").string() + ": No such file or directory");
}

TEST(ChildProcess, WaitTellsHowTheChildEnded) {
  TempDir tmp("ends");
  Log log(tmp / "log");
  struct Case {
    std::string action;
    std::string want;
  } cases[] = {
      {"exit=0", ""},
      {"exit=1", "exit status 1"},
      {"exit=200", "exit status 200"},
      {"signal=" + std::to_string(SIGSEGV), "signal: segmentation fault"},
      {"signal=" + std::to_string(SIGKILL), "signal: killed"},
  };
  for (const auto& c : cases) {
    auto child = startProcess(testing::testChild(), {c.action}, "", log.fd, hiddenProcessAttr());
    ASSERT_TRUE(child) << child.error().message();
    StopSignal never;
    auto st = child.value().wait(never);
    ASSERT_TRUE(st) << st.error().message();
    Err e = exitError(st.value());
    // An empty want stands for success, where exitError gives no Err to take a message from.
    EXPECT_EQ(e ? e->message() : "", c.want) << c.action;
  }
}

TEST(ChildProcess, StopKillsARunningChildAtOnce) {
  TempDir tmp("stop");
  Log log(tmp / "log");
  auto c = startProcess(testing::testChild(), {"pid=" + (tmp / "pid").string(), "sleep=120000"}, "", log.fd,
                        hiddenProcessAttr());
  ASSERT_TRUE(c);
  StopSignal stop;
  std::thread firer([&] {
    // Waiting for the pid file makes sure the stop meets a child that is already running its
    // actions.
    testing::waitUntil([&] { return testing::fileExists(tmp / "pid"); });
    stop.fire();
  });
  const auto began = std::chrono::steady_clock::now();
  auto st = c.value().wait(stop);
  // Joined before the assertions, since destroying a joinable std::thread ends the whole test
  // program.
  firer.join();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st.value().signaled);
  EXPECT_EQ(st.value().signal, SIGKILL);
  // The child would sleep for two minutes; anything near that means the stop did not act.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

TEST(JobHandle, ClosingEndsWhatTheChildLeftRunning) {
  TempDir tmp("job");
  Log log(tmp / "log");
  auto job = newJob();
  ASSERT_TRUE(job);
  auto c = startProcess(testing::testChild(), {"grandchild=" + (tmp / "gc").string(), "exit=0"}, "", log.fd,
                        hiddenProcessAttr(), {}, &job.value());
  ASSERT_TRUE(c) << c.error().message();
  // The job is identified by the child's pid, which is also its process group id; the grandchild
  // is reached through that group after the child has exited.
  EXPECT_EQ(job.value().native(), c.value().pid());

  StopSignal never;
  ASSERT_TRUE(c.value().wait(never));
  const pid_t gc = testing::readPid(tmp / "gc");
  ASSERT_GT(gc, 0);
  EXPECT_FALSE(testing::processGone(gc)) << "the grandchild outlives the child until the close";

  EXPECT_FALSE(job.value().Close());
  // Polled, because a killed process takes a moment to disappear.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(gc); }));
  EXPECT_FALSE(job.value().Close()) << "a second close does nothing";
  c.value().release();
}

// Any child of this process, live or not yet reaped.
bool anyChild() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t ppid, pgrp;
    const pid_t pid = std::atoi(e.path().filename().c_str());
    // atoi turns names such as "self" into 0, which skips them. A zombie keeps its /proc entry
    // until it is reaped, so a child that was killed but not waited for still counts.
    if (pid > 0 && testing::procParentAndGroup(pid, ppid, pgrp) && ppid == getpid()) return true;
  }
  return false;
}

TEST(StartProcessInAJob, RefusesAChildThatSharesOurProcessGroupAndEndsIt) {
  TempDir tmp("attach");
  Log log(tmp / "log");
  // The later check means something only if no earlier test left a child behind.
  ASSERT_FALSE(anyChild());
  jobHandle job;
  // The default ProcessAttr, unlike hiddenProcessAttr, leaves the child in the group of this test
  // program, so it leads no group the job could take over.
  auto c = startProcess(testing::testChild(), {"sleep=120000"}, "", log.fd, ProcessAttr{}, {}, &job);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "no se pudo asociar el motor RTMP a su grupo de procesos: el proceso no encabeza un grupo propio");
  EXPECT_FALSE(anyChild()) << "the refused child is killed and reaped";
  EXPECT_EQ(job.native(), 0) << "the job holds no group";
}

// A program that is killed right after it has started its server: the server goes with it.
TEST(StartProcessInAJob, AProgramKilledRightAfterTheStartLeavesNoChild) {
  TempDir tmp("killed");
  Log log(tmp / "log");
  // The actions run in order: the helper starts a process of its own, notes its pid in "held",
  // then kills itself with signal 9 and gets no chance to clean up.
  auto program = startProcess(testing::testChild(), {"held=" + (tmp / "held").string(), "signal=9"}, "", log.fd,
                              hiddenProcessAttr());
  ASSERT_TRUE(program) << program.error().message();
  StopSignal never;
  auto st = program.value().wait(never);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st.value().signaled && st.value().signal == SIGKILL);
  const pid_t held = testing::readPid(tmp / "held");
  ASSERT_GT(held, 0);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(held); }))
      << "the child outlived the program that started it";
}

// On Linux the parent-death signal follows the thread that created the child, not the whole
// process. A caller must therefore start children from a thread that lives as long as they should.
TEST(ParentDeath, ChildEndsWhenTheThreadThatStartedItEnds) {
  TempDir tmp("pdeath");
  Log log(tmp / "log");
  // A placeholder the thread overwrites; join makes the assignment visible here before c is read.
  Result<ChildProcess> c = Error("not started");
  std::thread starter([&] {
    c = startProcess(testing::testChild(), {"sleep=120000"}, "", log.fd, hiddenProcessAttr());
  });
  starter.join();
  ASSERT_TRUE(c) << c.error().message();
  StopSignal never;
  auto st = c.value().wait(never);
  ASSERT_TRUE(st);
  // A child that slept its full two minutes and exited normally would also end the wait, but with
  // signaled false.
  EXPECT_TRUE(st.value().signaled);
  EXPECT_EQ(st.value().signal, SIGKILL);
}

TEST(Files, WriteWholeSetsExactModesWhateverTheUmask) {
  TempDir tmp("files");
  // The combined mask is 0077, which would cut a requested 0640 down to 0600 if the mode were only
  // passed at creation. Seeing 0640 below shows that it is set explicitly.
  mode_t old = umask(0077 | 0022);
  ASSERT_FALSE(makeDirs(tmp / "a/b/c", 0700));
  ASSERT_FALSE(writeFileWhole(tmp / "a/b/c/f", "data", 0640));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((tmp / "a/b/c").c_str(), &st), 0);
  // Masking with 07777 drops the file type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((tmp / "a/b/c/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::readFile(tmp / "a/b/c/f"), "data");

  Err e = makeDirs(tmp / "a/b/c/f/g", 0700);
  ASSERT_TRUE(e);
  // The error names f, the regular file standing where a folder is needed, and not the requested
  // f/g.
  EXPECT_EQ(e->message(), "mkdir " + (tmp / "a/b/c/f").string() + ": Not a directory");
}

}  // namespace
}  // namespace orvelo
