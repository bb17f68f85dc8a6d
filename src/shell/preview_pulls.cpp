#include "shell/preview_pulls.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

namespace orvelo {

namespace {

constexpr char kPath[] = "/preview";
constexpr char kBytesType[] = "application/octet-stream";

StreamedAnswer jsonAnswer(int status, const nlohmann::json& body) {
  return {.status = status, .contentType = "application/json; charset=utf-8", .body = body.dump()};
}

StreamedAnswer gone() { return jsonAnswer(410, {{"error", "la vista previa ha terminado"}}); }
StreamedAnswer closedAnswer() { return jsonAnswer(503, {{"error", "el panel se está cerrando"}}); }

// What the stream's reader is told, shared with the stream's own threads: the session
// itself is never held by them, so that it (and the stream) never ends on one of them.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool more = false;     // bytes came, or the body ended, since the last read
  bool dropped = false;  // replaced by another session, or closed
};

}  // namespace

struct PreviewPulls::Session {
  unsigned long long number = 0;
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::mutex pulling;  // one pull at a time reads the stream

  void drop() {
    std::lock_guard lock(signal->mu);
    signal->dropped = true;
    signal->cv.notify_all();
  }
};

PreviewPulls::PreviewPulls(std::function<StreamedAnswer()> open) : open_(std::move(open)) {}

PreviewPulls::~PreviewPulls() { close(); }

std::optional<PreviewPulls::Kind> PreviewPulls::kind(std::string_view path) {
  const std::string_view base(kPath);
  if (path.substr(0, base.size()) != base) return std::nullopt;
  if (path.size() == base.size()) return Kind::Open;
  const std::string_view number = path.substr(base.size() + 1);
  if (path[base.size()] != '/' || number.empty() || number.size() > 19 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return Kind::Pull;
}

StreamedAnswer PreviewPulls::answer(std::string_view path) {
  const auto which = kind(path);
  if (!which) return jsonAnswer(404, {{"error", "no encontrado"}});
  return *which == Kind::Open ? open() : pull(path.substr(std::string_view(kPath).size() + 1));
}

void PreviewPulls::close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    session = std::move(current_);
  }
  if (session) session->drop();
}

StreamedAnswer PreviewPulls::open() {
  // The stream before goes first: the program opens only so many at once.
  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closedAnswer();
    previous = std::move(current_);
  }
  if (previous) previous->drop();
  previous.reset();

  StreamedAnswer opened = open_();
  if (!opened.stream) return opened;
  auto session = std::make_shared<Session>();
  session->stream = std::move(opened.stream);
  session->stream->onMore([signal = std::weak_ptr<Signal>(session->signal)] {
    if (auto s = signal.lock()) {
      std::lock_guard lock(s->mu);
      s->more = true;
      s->cv.notify_all();
    }
  });
  {
    std::lock_guard lock(mu_);
    if (closed_) return closedAnswer();
    previous = std::move(current_);  // opened meanwhile by another request
    session->number = ++opened_;
    current_ = session;
  }
  if (previous) previous->drop();
  return jsonAnswer(200, {{"type", opened.contentType}, {"next", "preview/" + std::to_string(session->number)}});
}

StreamedAnswer PreviewPulls::pull(std::string_view number) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closedAnswer();
    if (current_ && std::to_string(current_->number) == number) session = current_;
  }
  if (!session) return gone();

  std::lock_guard one(session->pulling);
  Signal& signal = *session->signal;
  const auto deadline = std::chrono::steady_clock::now() + kPullWait;
  std::string body;
  char buffer[64 * 1024];
  while (true) {
    {
      std::lock_guard lock(signal.mu);
      if (signal.dropped) return gone();
      signal.more = false;  // a `more` from here on is for bytes that this read may miss
    }
    bool ended = false;
    while (body.size() < kMaxPull) {
      const long n = session->stream->read(buffer, std::min(sizeof(buffer), kMaxPull - body.size()));
      if (n == ByteStream::kEnd) ended = true;
      if (n <= 0) break;
      body.append(buffer, static_cast<size_t>(n));
    }
    if (!body.empty()) return {.contentType = kBytesType, .body = std::move(body)};
    if (ended) {
      std::lock_guard lock(mu_);
      if (current_ == session) current_.reset();
      return gone();
    }
    std::unique_lock lock(signal.mu);
    if (!signal.cv.wait_until(lock, deadline, [&] { return signal.more || signal.dropped; })) {
      return {.contentType = kBytesType};  // nothing yet: the page asks again
    }
  }
}

}  // namespace orvelo
