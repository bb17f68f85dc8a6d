// The preview's reading of the media server against peers that misbehave: it waits no
// longer than its deadline for an answer, and an open preview ends at once when it is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/preview_stream.h"
#include "test_support.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawPeer;

TEST(PreviewStreams, APeerThatAcceptsAndNeverAnswersIsRefusedWithinTheHeadDeadline) {
  RawPeer silent("");
  PreviewStreams previews;
  const auto start = Clock::now();
  const StreamedAnswer answer = previews.open(silent.url() + "/orvelo/preview/live/k");
  const auto took = Clock::now() - start;
  EXPECT_EQ(answer.status, 502);
  EXPECT_FALSE(answer.stream);
  EXPECT_LT(took, 4s);
}

// The relay answers its head, then sends nothing more (the drone is away): letting the
// preview go ends its connection within 100 ms and gives its place back.
TEST(PreviewStreams, AnOpenPreviewEndsAtOnceWhenLetGo) {
  RawPeer relay("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\nftyp", /*keepOpen=*/true);
  PreviewStreams previews;
  for (int round = 0; round < 3; ++round) {  // more rounds than places: each gives its place back
    StreamedAnswer answer = previews.open(relay.url() + "/orvelo/preview/live/k");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(answer.contentType, "video/mp4");
    char bytes[16];
    long got = 0;
    const auto until = Clock::now() + 3s;
    while (got == 0 && Clock::now() < until) {
      got = answer.stream->read(bytes, sizeof bytes);
      if (got == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(got, 4);
    EXPECT_EQ(answer.stream->read(bytes, sizeof bytes), 0) << "the body goes on";
    const auto start = Clock::now();
    answer.stream.reset();
    EXPECT_LT(Clock::now() - start, 100ms);
  }
}

TEST(PreviewStreams, RefusesAThirdPreviewWhileTwoAreOpen) {
  RawPeer relay("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n", /*keepOpen=*/true);
  PreviewStreams previews;
  StreamedAnswer first = previews.open(relay.url() + "/p");
  StreamedAnswer second = previews.open(relay.url() + "/p");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(previews.open(relay.url() + "/p").status, 503);
  first.stream.reset();
  EXPECT_EQ(previews.open(relay.url() + "/p").status, 200);
}

}  // namespace
}  // namespace orvelo
