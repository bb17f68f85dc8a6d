// Engine::Start when the installed media server is current and when it must be installed,
// beside two peers measured in the same run on the same carried image: sha256sum (the
// cost floor of the current case, which hashes the image) and gzip -dc into a file (the
// floor of an install, which expands and writes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/image.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace {

using orvelo::testing::freePort;
using orvelo::testing::TempDir;

// Runs a peer program directly (no shell) with its standard output in `out`, and waits.
void run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int st;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
}

void StartWhenCurrent(benchmark::State& state) {
  TempDir s("bench");
  orvelo::Engine e(s.path(), orvelo::EngineSettings{freePort(), "clave"});
  if (e.Start()) std::abort();  // installs once
  e.Stop();
  for (auto _ : state) {
    if (auto err = e.Start()) state.SkipWithError(err->message().c_str());
    state.PauseTiming();
    e.Stop();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * orvelo::carriedImage().size()));
}

void StartWhenInstalling(benchmark::State& state) {
  TempDir s("bench");
  orvelo::Engine e(s.path(), orvelo::EngineSettings{freePort(), "clave"});
  const std::string record = (s / "runtime/mediamtx.sha256").string();
  for (auto _ : state) {
    state.PauseTiming();
    unlink(record.c_str());
    state.ResumeTiming();
    if (auto err = e.Start()) state.SkipWithError(err->message().c_str());
    state.PauseTiming();
    e.Stop();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * orvelo::carriedImage().size()));
}

void PeerSha256sum(benchmark::State& state) {
  TempDir s("bench");
  const auto img = orvelo::carriedImage();
  const std::string gz = (s / "image.gz").string();
  orvelo::writeFileWhole(gz, {reinterpret_cast<const char*>(img.data()), img.size()}, 0600);
  for (auto _ : state) run({"/usr/bin/sha256sum", gz});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}

void PeerGunzipToFile(benchmark::State& state) {
  TempDir s("bench");
  const auto img = orvelo::carriedImage();
  const std::string gz = (s / "image.gz").string();
  orvelo::writeFileWhole(gz, {reinterpret_cast<const char*>(img.data()), img.size()}, 0600);
  const std::string out = (s / "expanded").string();
  // Synced like the install, so both pay for reaching the disk.
  for (auto _ : state) {
    run({"/bin/gzip", "-dc", gz}, out);
    run({"/bin/sync", out});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}

// What starting any peer costs before it does its work.
void PeerSpawnTrue(benchmark::State& state) {
  for (auto _ : state) run({"/bin/true"});
}

BENCHMARK(PeerSpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StartWhenCurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StartWhenInstalling)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerGunzipToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
