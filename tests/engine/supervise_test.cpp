/*
 * Tests the loop that keeps the media server running, with the test child program as the server.
 * supervise runs the child, reports how it ended, backs off and starts it again until the stop
 * signal fires; runOnce is a single run. The back-off tests replace the clock and the wait with
 * ScriptedTime, so minutes of waiting pass at once while the children are real processes. The stop
 * tests keep real time and fire the signal from a second thread.
 */
#include "engine/supervise.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../platform/test_support.h"
#include "engine/provision.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using clock_type = std::chrono::steady_clock;
using testing::TempDir;

// The name in the first field opens the report of an unexpected close. The arguments are the
// child's actions, and the log lies in the test's own folder, so that each test reads just its own
// output.
processSpec childSpec(const TempDir& tmp, std::vector<std::string> args) {
  return processSpec{"MediaMTX", testing::testChild(), std::move(args), tmp.path().string(),
                     (tmp / "mediamtx.log").string(), {}, {}};
}

// A clock in which each run lasts as long as the script says and each back-off wait
// passes at once; the wait fires the stop signal after `stopAfterWaits` waits.
struct ScriptedTime {
  // A run beyond the end of this list lasts 1 s, so a test that does not care about lengths can
  // leave it empty.
  std::vector<clock_type::duration> runLengths;
  size_t stopAfterWaits = 0;
  // Must be set before supervise is called, as the wait hook fires it through this pointer.
  StopSignal* stop = nullptr;

  clock_type::time_point t{};
  size_t nowCalls = 0;
  std::vector<clock_type::duration> waits;

  // The hooks hold a pointer to this object, so it has to stay in place until supervise has
  // returned.
  SuperviseHooks hooks() {
    SuperviseHooks h;
    h.now = [this] {
      // Calls alternate between the start and the end of a run.
      if (nowCalls++ % 2 == 1) {
        // nowCalls is already raised here: the second call gives 2 / 2 - 1 = 0, the first run, and
        // the fourth gives 1.
        size_t run = nowCalls / 2 - 1;
        t += run < runLengths.size() ? runLengths[run] : 1s;
      }
      return t;
    };
    h.wait = [this](const StopSignal&, clock_type::duration d) {
      waits.push_back(d);
      t += d;
      if (waits.size() >= stopAfterWaits) {
        // Fires the signal as well as returning true, so that the signal and the result of the
        // wait agree that the loop is to end.
        stop->fire();
        return true;
      }
      return false;
    };
    return h;
  }
};

// The lines of a text, a text-mode "\r\n" (Windows) read as "\n".
std::vector<std::string> lines(const std::string& text) {
  // A line feed at the end adds no empty line: "run\n" gives one line, and an empty text gives
  // none.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

TEST(Supervise, BackOffGrowsToSixtySecondsAndResetsAfterALongRun) {
  TempDir tmp("backoff");
  StopSignal stop;
  ScriptedTime time;
  time.stop = &stop;
  // Runs 7 (61 s) and 9 (exactly 60 s) are the long and the borderline one.
  time.runLengths = {1s, 1s, 1s, 1s, 1s, 1s, 61s, 1s, 60s, 1s};
  // One wait follows each run, so the stop in the tenth wait ends the loop after exactly ten runs.
  time.stopAfterWaits = 10;
  std::vector<std::string> reports;

  supervise(stop, [&](const Error& e) { reports.push_back(e.message()); },
            childSpec(tmp, {"out=run"}), time.hooks());

  // A short run doubles the wait, from 2 s at the start: 4, 8, 16, 32, then 64 cut to 60. The 61 s
  // run sets it back to 2 s. The run of exactly 60 s does not count as long, so 4 s is followed by
  // 8 s.
  const std::vector<clock_type::duration> want = {4s, 8s, 16s, 32s, 60s, 60s, 2s, 4s, 8s, 16s};
  EXPECT_EQ(time.waits, want);
  ASSERT_EQ(reports.size(), 10u);
  for (const auto& r : reports) {
    EXPECT_EQ(r, "MediaMTX se cerró inesperadamente (detalles en " + (tmp / "mediamtx.log").string() + ")");
  }
  // One log collects the output of every run.
  EXPECT_EQ(lines(testing::readFile(tmp / "mediamtx.log")), std::vector<std::string>(10, "run"));
}

TEST(Supervise, ReportsExitCodesAndSignals) {
  struct Case {
    std::string action;
    std::string cause;
  } cases[] = {
      {"exit=1", "exit status 1"},
      {"exit=70", "exit status 70"},
#ifdef _WIN32
      {"exit=0xC0000005", "exit status 0xc0000005"},  // an access violation
#else
      {"signal=" + std::to_string(SIGSEGV), "signal: segmentation fault"},
#endif
  };
  for (const auto& c : cases) {
    TempDir tmp("codes");
    StopSignal stop;
    ScriptedTime time;
    time.stop = &stop;
    // The report comes before the wait, so stopping in the first wait leaves one run and one
    // report.
    time.stopAfterWaits = 1;
    std::vector<std::string> reports;
    supervise(stop, [&](const Error& e) { reports.push_back(e.message()); }, childSpec(tmp, {c.action}),
              time.hooks());
    ASSERT_EQ(reports.size(), 1u) << c.action;
    EXPECT_EQ(reports[0], c.cause + " (detalles en " + (tmp / "mediamtx.log").string() + ")");
  }
}

TEST(Supervise, StopDuringARunKillsTheChildAndReportsNothing) {
  TempDir tmp("stoprun");
  StopSignal stop;
  std::vector<std::string> reports;
  std::thread firer([&] {
    // The child writes this file itself, so the signal cannot fire before the child runs.
    testing::waitUntil([&] { return testing::fileExists(tmp / "pid"); });
    stop.fire();
  });
  const auto began = clock_type::now();
  supervise(stop, [&](const Error& e) { reports.push_back(e.message()); },
            childSpec(tmp, {"pid=" + (tmp / "pid").string(), "sleep=120000"}));
  // Joined before any ASSERT: leaving the test with the thread still joinable would end the whole
  // program.
  firer.join();
  EXPECT_LT(clock_type::now() - began, 60s) << "the child should not have been waited for";
  EXPECT_TRUE(reports.empty());
  const auto pid = testing::readPid(tmp / "pid");
  ASSERT_GT(pid, decltype(pid){0});
  // Checked without waiting, since supervise must not return while the child is still alive.
  EXPECT_TRUE(testing::processGone(pid));
}

TEST(Supervise, StopDuringTheBackOffWakesTheWaitAtOnce) {
  TempDir tmp("stopwait");
  StopSignal stop;
  std::mutex m;
  std::condition_variable entered;
  bool waiting = false;
  std::vector<std::string> reports;
  // The real wait of the real clock (the first back-off is 4 s), which tells the test when
  // the supervisor enters it.
  SuperviseHooks hooks;
  // Says that the back-off has begun, then waits for real. The lock is released before the wait;
  // otherwise the other thread could not take it to fire the signal.
  hooks.wait = [&](const StopSignal& signal, std::chrono::steady_clock::duration d) {
    {
      std::lock_guard<std::mutex> l(m);
      waiting = true;
    }
    entered.notify_all();
    return signal.waitFor(d);
  };
  std::thread firer([&] {
    std::unique_lock<std::mutex> l(m);
    // The condition also covers a back-off that began before this thread got here, when the
    // notification has already passed.
    entered.wait(l, [&] { return waiting; });
    stop.fire();
  });
  const auto began = clock_type::now();
  supervise(stop,
            [&](const Error& e) {
              std::lock_guard<std::mutex> l(m);
              reports.push_back(e.message());
            },
            childSpec(tmp, {"out=run", "exit=1"}), hooks);
  const auto took = clock_type::now() - began;
  firer.join();
  // The limit covers the child's run too and still lies below 4 s, so a back-off that ran its full
  // length cannot pass.
  EXPECT_LT(took, 3800ms) << "the stop signal did not wake the 4 s back-off";
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(lines(testing::readFile(tmp / "mediamtx.log")).size(), 1u) << "no run after the stop";
}

#ifdef _WIN32
// A job object that cannot take a process: a handle without JOB_OBJECT_ASSIGN_PROCESS.
Result<jobHandle> jobRefusingChildren() {
  auto job = newJob();
  if (!job) return job;
  // The duplicate gets query access alone. It refers to the same job object, so it does not depend
  // on the original handle staying open.
  HANDLE limited = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), job.value().native(), GetCurrentProcess(), &limited, JOB_OBJECT_QUERY,
                       FALSE, 0)) {
    return Error("DuplicateHandle: " + std::to_string(GetLastError()));
  }
  return jobHandle(limited);
}
#endif

// The child never runs outside its job: when the job cannot be made, or (Windows) does not
// take the child, no child runs; the failure is reported and the back-off goes on.
TEST(Supervise, AChildWithoutItsJobNeverRunsIsReportedAndTheBackOffGoesOn) {
  struct Case {
    std::string name;
    // Stands in for the making of the job, either failing outright or giving a job that cannot
    // take the child.
    JobFn makeJob;
    std::string cause;  // the start of each report
  };
  const std::vector<Case> cases = {
      {"no job", [] { return Result<jobHandle>(Error("no se pudo crear el Job Object: Acceso denegado.")); },
       "no se pudo crear el Job Object: Acceso denegado. (detalles en "},
#ifdef _WIN32
      {"a job that refuses the child", jobRefusingChildren, "exec " + testing::testChild() + ": "},
#endif
  };
  for (const auto& c : cases) {
    TempDir tmp("attach");
    StopSignal stop;
    ScriptedTime time;
    time.stop = &stop;
    time.stopAfterWaits = 2;
    SuperviseHooks hooks = time.hooks();
    int made = 0;
    // Replaces the job hook alone; the clock and the wait stay scripted. The count shows that a
    // job is asked for anew at each attempt.
    hooks.makeJob = [&] {
      ++made;
      return c.makeJob();
    };
    std::vector<std::string> reports;
    supervise(stop, [&](const Error& e) { reports.push_back(e.message()); },
              childSpec(tmp, {"pid=" + (tmp / "pid").string(), "sleep=120000"}), hooks);

    EXPECT_EQ(made, 2) << c.name;
    // Uses up the full 2 s when all is well, because a child started by mistake would need a
    // moment to write its file.
    EXPECT_FALSE(testing::waitUntil([&] { return testing::fileExists(tmp / "pid"); }, 2s))
        << c.name << ": a child ran outside its job";
    ASSERT_EQ(reports.size(), 2u) << c.name;
    for (const auto& r : reports) {
      EXPECT_EQ(r.substr(0, c.cause.size()), c.cause) << c.name << ": " << r;
      EXPECT_TRUE(r.ends_with("(detalles en " + (tmp / "mediamtx.log").string() + ")")) << r;
    }
    // A run that could not start counts as a short one, so the wait doubles as after any quick
    // exit.
    EXPECT_EQ(time.waits, (std::vector<clock_type::duration>{4s, 8s})) << c.name;
  }
}

TEST(RunOnce, NothingTheChildStartedOutlivesIt) {
  TempDir tmp("grandchild");
  StopSignal never;
  // The child starts a process that writes its number to the file, then exits with status 0. For
  // runOnce that is no error, whereas supervise reports such an end as unexpected.
  Err e = runOnce(never, childSpec(tmp, {"grandchild=" + (tmp / "gc").string(), "exit=0"}));
  EXPECT_FALSE(e) << e->message();
  const auto gc = testing::readPid(tmp / "gc");
  ASSERT_GT(gc, decltype(gc){0});
  // The system may need a moment to remove the process after runOnce returns, hence the wait.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(gc); }));
}

TEST(RunOnce, FailuresBeforeTheRun) {
  TempDir tmp("before");
  StopSignal never;
  // The system's reason follows the path: on Windows its wording is the system's own
  // (and Wine's differs from Windows').
  auto namesMissing = [](const std::string& text, const std::string& prefix) {
#ifdef _WIN32
    // Requires some text after the prefix, so a message without a reason fails here too.
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size();
#else
    return text == prefix + "No such file or directory";
#endif
  };
  processSpec noLog = childSpec(tmp, {"pid=" + (tmp / "pid").string()});
  // The folder of the log is missing as well, and the run is expected to fail rather than create
  // it.
  noLog.LogPath = (tmp / "missing" / "mediamtx.log").string();
  Err e = runOnce(never, noLog);
  ASSERT_TRUE(e);
  EXPECT_TRUE(namesMissing(e->message(), "open " + noLog.LogPath + ": ")) << e->message();

  processSpec noProgram = childSpec(tmp, {});
  // The log can be opened this time, so the error comes from the next step, starting the program.
  noProgram.Path = (tmp / "runtime" / executableName("mediamtx")).string();
  e = runOnce(never, noProgram);
  ASSERT_TRUE(e);
  EXPECT_TRUE(namesMissing(e->message(), "exec " + noProgram.Path + ": ")) << e->message();

  StopSignal fired;
  fired.fire();
  e = runOnce(fired, childSpec(tmp, {"pid=" + (tmp / "pid").string()}));
  EXPECT_TRUE(e) << "a run asked to stop before its start does not start";
  // Covers the run without a log too, since its child would have written the same file.
  EXPECT_FALSE(testing::fileExists(tmp / "pid"));
}

}  // namespace
}  // namespace orvelo
