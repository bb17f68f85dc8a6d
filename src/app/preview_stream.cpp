#include "app/preview_stream.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "app/http_client.h"

namespace orvelo {

namespace {

using namespace std::chrono_literals;

// The media server (or the device) answers at once; one that does not within this is stuck.
constexpr auto kHeadTimeout = 3s;
// A preview that brings nothing for this long has stopped (the relay sends the drone's
// pictures as they come, and an absent drone's stream ends).
constexpr auto kStallLimit = 15s;
// Bytes held for a page that takes them more slowly than they come. Past this the relay
// connection is not read, and the media server drops it as it drops any slow reader.
constexpr size_t kMaxBuffered = 1024 * 1024;
// The body of a refusal (JSON with its error) is short; a longer one is cut off.
constexpr size_t kMaxRefusal = 64 * 1024;

StreamedAnswer jsonError(int status, const std::string& message) {
  return {.status = status,
          .contentType = "application/json; charset=utf-8",
          .body = nlohmann::json{{"error", message}}.dump()};
}

// One HTTP GET of a preview, read on a thread of its own with libcurl: the head, then
// the body into a bounded buffer that the reader takes from.
class RelayStream final : public ByteStream {
 public:
  struct Head {
    long status = 0;  // 0: no answer
    std::string contentType;
    std::string body;  // of a refusal
  };

  RelayStream(std::string url, std::shared_ptr<std::atomic<int>> slots)
      : url_(std::move(url)), slots_(std::move(slots)) {
    thread_ = std::thread([this] { run(); });
  }

  // Ends the transfer at once, whatever it waits for.
  ~RelayStream() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    cancel_.cancel();
    thread_.join();
    --*slots_;
  }

  // The head of the answer, once it is in (with the body of a refusal), or the transfer
  // ended, or the time is up.
  Head waitHead() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHeadTimeout, [&] { return headIn_ || ended_; });
    if (!headIn_ && (!ended_ || status_ == 200)) return {};  // no whole head
    return {status_, contentType_, status_ == 200 ? std::string() : body_};
  }

  void onMore(std::function<void()> more) override {
    std::lock_guard lock(mu_);
    more_ = std::move(more);
  }

  long read(char* out, size_t max) override {
    std::lock_guard lock(mu_);
    if (taken_ < body_.size()) {
      const size_t n = std::min(max, body_.size() - taken_);
      std::copy_n(body_.data() + taken_, n, out);
      taken_ += n;
      if (taken_ == body_.size() || taken_ >= kMaxBuffered / 4) {  // what was taken goes
        body_.erase(0, taken_);
        taken_ = 0;
      }
      cv_.notify_all();  // room for the thread that waits to add
      return static_cast<long>(n);
    }
    if (ended_) return kEnd;
    waiting_ = true;
    return 0;
  }

 private:
  // Tells the reader that bytes came or the body ended, when it waits for them.
  void tellMore(std::unique_lock<std::mutex>& lock) {
    if (!waiting_ || !more_) return;
    waiting_ = false;
    auto more = more_;
    lock.unlock();
    more();
  }

  void run() {
    HttpRequest request;
    request.url = url_;
    request.stallLimit = kStallLimit;
    request.cancel = &cancel_;
    request.onHeader = [this](std::string_view line) { return onHeader(line); };
    request.onBody = [this](const char* data, size_t size) { return onBody(data, size); };
    httpTransfer(request);
    std::unique_lock lock(mu_);
    ended_ = true;
    cv_.notify_all();
    tellMore(lock);
  }

  bool onHeader(std::string_view line) {
    std::lock_guard lock(mu_);
    if (line.rfind("HTTP/", 0) == 0) {  // a new head (after a 100 Continue, say)
      const auto space = line.find(' ');
      status_ = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return true;
    }
    if (line == "\r\n" || line == "\n") {  // the end of the head
      if (status_ == 200) {
        headIn_ = true;
        cv_.notify_all();
      }
      return true;
    }
    const auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (colon != std::string_view::npos && name == "content-type") {
      const auto from = line.find_first_not_of(" \t", colon + 1);
      const auto to = line.find_last_not_of(" \t\r\n");
      contentType_ = from == std::string_view::npos || to < from ? "" : std::string(line.substr(from, to - from + 1));
    }
    return true;
  }

  // Waits for room while the reader is behind; false ends the transfer.
  bool onBody(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    if (status_ != 200) {
      if (body_.size() + n > kMaxRefusal) return false;
      body_.append(data, n);
      return true;
    }
    cv_.wait(lock, [&] { return closed_ || body_.size() - taken_ < kMaxBuffered; });
    if (closed_) return false;
    body_.append(data, n);
    tellMore(lock);
    return true;
  }

  const std::string url_;
  const std::shared_ptr<std::atomic<int>> slots_;
  HttpCancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  long status_ = 0;
  std::string contentType_;
  bool headIn_ = false;  // a 200's head; a refusal waits for its body's end
  bool ended_ = false;
  bool closed_ = false;
  std::string body_;  // from `taken_` on: bytes that the reader has not taken yet
  size_t taken_ = 0;
  bool waiting_ = false;  // a read found nothing, and nobody told it of more since
  std::function<void()> more_;
  std::thread thread_;
};

}  // namespace

StreamedAnswer PreviewStreams::open(const std::optional<std::string>& url) {
  if (!url) return jsonError(404, "el servidor RTMP no está en marcha");
  if (++*open_ > kMaxPreviews) {
    --*open_;
    return jsonError(503, "hay demasiadas vistas previas abiertas");
  }
  std::shared_ptr<RelayStream> stream;
  try {
    stream = std::make_shared<RelayStream>(*url, open_);
  } catch (const std::system_error&) {  // no thread to be had
    --*open_;
    return jsonError(503, "no se pudo abrir la vista previa: sin recursos para otro hilo");
  }
  RelayStream::Head head = stream->waitHead();
  if (head.status == 0) return jsonError(502, "el servidor RTMP no entrega la vista previa");
  if (head.status != 200)
    return {.status = static_cast<int>(head.status), .contentType = head.contentType, .body = head.body};
  return {.contentType = head.contentType, .stream = std::move(stream)};
}

}  // namespace orvelo
