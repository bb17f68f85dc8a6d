// Engine::Start when the installed media server is current and when it must be installed,
// beside two peers measured in the same run on the same carried image: sha256sum (the
// cost floor of the current case, which hashes the image) and gzip -dc into a file (the
// floor of an install, which expands and writes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/image.h"
#include "platform/files_posix.h"

namespace {

int64_t freePort() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin6_port);
}

struct Scratch {
  std::string dir;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "orvelo-bench-XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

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
  Scratch s;
  orvelo::Engine e(s.dir, orvelo::Config{freePort(), "clave", ""});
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
  Scratch s;
  orvelo::Engine e(s.dir, orvelo::Config{freePort(), "clave", ""});
  const std::string record = s.dir + "/runtime/mediamtx.sha256";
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
  Scratch s;
  const auto img = orvelo::carriedImage();
  const std::string gz = s.dir + "/image.gz";
  orvelo::writeFileWhole(gz, {reinterpret_cast<const char*>(img.data()), img.size()}, 0600);
  for (auto _ : state) run({"/usr/bin/sha256sum", gz});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}

void PeerGunzipToFile(benchmark::State& state) {
  Scratch s;
  const auto img = orvelo::carriedImage();
  const std::string gz = s.dir + "/image.gz";
  orvelo::writeFileWhole(gz, {reinterpret_cast<const char*>(img.data()), img.size()}, 0600);
  const std::string out = s.dir + "/expanded";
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
