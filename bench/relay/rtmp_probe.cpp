// rtmp_probe URL [SECONDS]: plays an RTMP stream and reports, on one line,
// the milliseconds from the start of the TCP connect to the first video key
// frame, and the media bytes received within SECONDS (default: stop at the
// key frame). Used by the relay benchmark to time a reader's start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mediaserver/media.h"
#include "rtmp_client.h"

using namespace orvelo::bench;
using namespace orvelo::mediaserver;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rtmp_probe rtmp://HOST:PORT/APP/NAME [SECONDS]\n");
    return 2;
  }
  auto url = parseRtmpUrl(argv[1]);
  if (!url) return 2;
  double seconds = argc > 2 ? std::atof(argv[2]) : 0;

  auto t0 = Clock::now();
  Client client(*url);
  if (!client.ok() || !client.send(playRequest(*url))) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  long firstKeyMs = -1;
  uint64_t mediaBytes = 0;
  Clock::time_point keyAt;
  Message m;
  while (firstKeyMs < 0 || (seconds > 0 && Clock::now() - keyAt < std::chrono::duration<double>(seconds))) {
    if (!client.next(m)) {
      std::fprintf(stderr, "connection ended before the first key frame: %s\n", client.error().c_str());
      return 1;
    }
    if (m.type == kAudio || m.type == kVideo) mediaBytes += m.payload.size();
    if (m.type == kVideo && firstKeyMs < 0 &&
        classifyVideo(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()) == MediaRole::KeyFrame) {
      keyAt = Clock::now();
      firstKeyMs = std::chrono::duration_cast<std::chrono::milliseconds>(keyAt - t0).count();
    }
  }
  std::printf("first_key_ms=%ld media_bytes=%llu\n", firstKeyMs, static_cast<unsigned long long>(mediaBytes));
  return 0;
}
