// The live preview as finite answers, which any web view can carry: WebView2 reads a
// response's body whole before the page sees a byte of it, so a body without end would
// never reach the page (and would hold the runtime's one reading thread).
//
// The page asks for "preview" to open the stream: the answer is JSON,
// {"type": the stream's Content-Type, "next": "preview/<n>"}, or the refusal as the program
// gave it. Then it asks for "preview/<n>" again and again: each answer holds the bytes that
// came since the one before (the first begins with the stream's opening segment), given as
// soon as there are any, or empty after a second without any; once the stream has ended, or
// another "preview" has replaced it, the answer is 410.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"

namespace orvelo {

class PreviewPulls {
 public:
  // How long a pull waits for the stream's next bytes.
  static constexpr std::chrono::milliseconds kPullWait{1000};
  // The most that one answer holds; the rest waits for the next pull.
  static constexpr size_t kMaxPull = 4 * 1024 * 1024;

  // `open` opens the program's stream (it may take seconds); one stream is open at a time.
  explicit PreviewPulls(std::function<StreamedAnswer()> open);
  ~PreviewPulls();

  // Which request a decoded path is: "/preview" opens, "/preview/<n>" pulls; nothing else is one.
  enum class Kind { Open, Pull };
  static std::optional<Kind> kind(std::string_view decodedPath);

  // Answers "/preview" or "/preview/<n>" (decoded); waits while it opens the stream or for
  // the stream's bytes, so it runs on a thread of its own. 503 once closed.
  StreamedAnswer answer(std::string_view decodedPath);

  // Ends the open stream and every pull's wait at once.
  void close();

 private:
  struct Session;
  StreamedAnswer open();
  StreamedAnswer pull(std::string_view number);

  std::function<StreamedAnswer()> open_;
  std::mutex mu_;
  bool closed_ = false;
  unsigned long long opened_ = 0;  // the number of the latest session
  std::shared_ptr<Session> current_;
};

}  // namespace orvelo
