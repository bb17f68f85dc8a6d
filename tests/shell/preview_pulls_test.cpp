// The preview served as finite answers: opened, then asked for piece by piece, each piece
// given as soon as bytes came; replaced by a newer page's preview, and ended at once on close.
#include "shell/preview_pulls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/given_bytes.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stream whose bytes the test gives; it counts the streams alive.
class GivenStream final : public testing::GivenBytes {
 public:
  explicit GivenStream(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~GivenStream() override { --alive_; }

 private:
  std::atomic<int>& alive_;
};

class PreviewPullsTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the destructor of a stream held by latest_ or
  // pulls_ still writes to it.
  std::atomic<int> alive_{0};
  std::shared_ptr<GivenStream> latest_;
  PreviewPulls pulls_{[this] {
    // Each opening puts its new stream here, which also drops the test's share in the one before.
    latest_ = std::make_shared<GivenStream>(alive_);
    return StreamedAnswer{.contentType = "video/mp4; codecs=\"avc1.64001f\"", .stream = latest_};
  }};

  // Opens and gives the address of the pieces.
  std::string open() {
    const StreamedAnswer opened = pulls_.answer("/preview");
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.contentType, "application/json; charset=utf-8");
    const auto json = nlohmann::json::parse(opened.body);
    EXPECT_EQ(json["type"], "video/mp4; codecs=\"avc1.64001f\"");
    return "/" + json["next"].get<std::string>();
  }
};

TEST_F(PreviewPullsTest, GivesEachPieceAsSoonAsItCameThenTheEnd) {
  const std::string next = open();
  latest_->give("ftyp-and-moov");
  EXPECT_EQ(pulls_.answer(next).body, "ftyp-and-moov");

  // A pull that waits is answered when the bytes come, not at the end of its wait.
  auto waiting = std::async(std::launch::async, [&] { return pulls_.answer(next); });
  // Gives the pull time to start waiting; otherwise the bytes might already be there when it asks,
  // and no wake-up would be tested.
  std::this_thread::sleep_for(200ms);
  const auto given = Clock::now();
  latest_->give("moof-mdat");
  const StreamedAnswer piece = waiting.get();
  EXPECT_LT(Clock::now() - given, 200ms);
  EXPECT_EQ(piece.status, 200);
  EXPECT_EQ(piece.body, "moof-mdat");

  // The end arrives together with bytes, and they must not be lost: this pull still gets "last"
  // with them, and only the one after it gets 410.
  latest_->give("last", /*end=*/true);
  EXPECT_EQ(pulls_.answer(next).body, "last");
  EXPECT_EQ(pulls_.answer(next).status, 410);
  // The test's own share has to go first, or the count would stay at 1 whatever pulls_ does.
  latest_.reset();
  EXPECT_EQ(alive_, 0) << "an ended stream is let go";
}

TEST_F(PreviewPullsTest, APullWithNothingToGiveIsAnsweredEmptyAfterItsWait) {
  const std::string next = open();
  const auto start = Clock::now();
  const StreamedAnswer piece = pulls_.answer(next);
  const auto took = Clock::now() - start;
  // An empty 200 means that the stream goes on and the page may ask again; 410 is what tells it to
  // stop.
  EXPECT_EQ(piece.status, 200);
  EXPECT_TRUE(piece.body.empty());
  // The bounds follow kPullWait, with 50 ms of slack below and 500 ms above for timers and a busy
  // machine.
  EXPECT_GE(took, PreviewPulls::kPullWait - 50ms);
  EXPECT_LT(took, PreviewPulls::kPullWait + 500ms);
}

TEST_F(PreviewPullsTest, ANewOpeningReplacesTheOldOne) {
  const std::string first = open();
  auto waiting = std::async(std::launch::async, [&] { return pulls_.answer(first); });
  std::this_thread::sleep_for(100ms);
  const std::string second = open();
  EXPECT_NE(first, second);
  // Getting this answer before counting streams matters, since a pull still under way could hold
  // the old stream.
  EXPECT_EQ(waiting.get().status, 410) << "the old page's waiting pull ends";
  EXPECT_EQ(pulls_.answer(first).status, 410);
  EXPECT_EQ(alive_, 1) << "only the new stream is held";
  latest_->give("x");
  EXPECT_EQ(pulls_.answer(second).body, "x");
}

TEST_F(PreviewPullsTest, ClosingEndsAWaitingPullAtOnceAndRefusesTheRest) {
  const std::string next = open();
  auto waiting = std::async(std::launch::async, [&] { return pulls_.answer(next); });
  std::this_thread::sleep_for(100ms);
  // Taken before close(), so the 100 ms cover both the closing itself and the waking of the pull.
  const auto start = Clock::now();
  pulls_.close();
  EXPECT_EQ(waiting.get().status, 410);
  EXPECT_LT(Clock::now() - start, 100ms);
  // After closing, new requests get 503, even at an address that was good before; 410 above went
  // to the pull that was already waiting.
  EXPECT_EQ(pulls_.answer("/preview").status, 503);
  EXPECT_EQ(pulls_.answer(next).status, 503);
}

TEST(PreviewPullsKind, NamesOnlyThePreviewAndItsPieces) {
  // A piece needs a number of digits alone that fits its type: 99999999999999999999 is above
  // 18446744073709551615, the largest 64-bit value, and is refused rather than wrapped.
  const std::pair<const char*, std::optional<PreviewPulls::Kind>> cases[] = {
      {"/preview", PreviewPulls::Kind::Open},   {"/preview/1", PreviewPulls::Kind::Pull},
      {"/preview/123", PreviewPulls::Kind::Pull}, {"/preview/", std::nullopt},
      {"/preview/1a", std::nullopt},            {"/preview/../app.js", std::nullopt},
      {"/previews", std::nullopt},              {"/index.html", std::nullopt},
      {"/preview/99999999999999999999", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(PreviewPulls::kind(path), kind) << path;
}

}  // namespace
}  // namespace orvelo
