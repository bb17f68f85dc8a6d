// The two operations of the application object that the panel repeats: GetStatus in
// local mode (every 2 seconds) and QRCode, each beside a peer measured in the same run.
//
// - GetStatusLocal: a started App with its engine running; each call copies the
//   settings, lists the network interfaces afresh, builds the URLs and asks the engine.
//   Peer: PeerGetifaddrs, the interface listing alone (the system work a status cannot
//   avoid).
// - QRCode/<length>: trimming, encoding at level M, drawing the 512 x 512 PNG and Base64.
//   Peer: PeerQRencodeOnly/<length>, libqrencode's encoding of the same text alone.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <qrencode.h>
#include <unistd.h>

#include <string>

#include "app/app.h"
#include "support/test_support.h"

namespace {

using orvelo::testing::freePort;
using orvelo::testing::TempDir;
using orvelo::testing::writeFile;

std::string textOfLength(int64_t n) {
  std::string base = "rtmp://192.168.1.20:1935/live/Zk3_9QpLr-2xWm8TbC1vN0aY";
  std::string s;
  while (static_cast<int64_t>(s.size()) < n) s += base;
  return s.substr(0, static_cast<size_t>(n));
}

void GetStatusLocal(benchmark::State& state) {
  TempDir dir("bench");
  writeFile(dir / "config.json", "{\"rtmp_port\": " + std::to_string(freePort()) + "}\n");
  orvelo::AppOptions o;
  o.dataDir = dir.path();
  auto app = orvelo::NewApp("1.3.0", std::move(o));
  app->startup(nullptr);
  if (!app->GetStatus().Running) state.SkipWithError("the engine did not start");
  for (auto _ : state) benchmark::DoNotOptimize(app->GetStatus());
  app->shutdown();
}
BENCHMARK(GetStatusLocal);

void PeerGetifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) state.SkipWithError("getifaddrs failed");
    benchmark::DoNotOptimize(list);
    freeifaddrs(list);
  }
}
BENCHMARK(PeerGetifaddrs);

void QRCode(benchmark::State& state) {
  orvelo::App app("1.3.0");
  const std::string text = textOfLength(state.range(0));
  for (auto _ : state) {
    auto r = app.QRCode(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(QRCode)->Arg(30)->Arg(300)->Arg(2000);

void PeerQRencodeOnly(benchmark::State& state) {
  const std::string text = textOfLength(state.range(0));
  for (auto _ : state) {
    QRcode* q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    benchmark::DoNotOptimize(q);
    QRcode_free(q);
  }
}
BENCHMARK(PeerQRencodeOnly)->Arg(30)->Arg(300)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
