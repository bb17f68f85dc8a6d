// The program's one HTTP client (libcurl): every transfer has a connect time-out and a
// deadline, and can be ended from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo {

// Sets up the HTTP client for the whole program, before any thread that makes requests
// exists (libcurl's global set-up is not thread-safe); later calls do nothing.
void initHttpClient();

// Ends a transfer from any thread: the transfer under way returns within milliseconds, and
// one started after cancel() does not start. One per transfer, or per owner of several.
class HttpCancel {
 public:
  void cancel();
  bool cancelled();

 private:
  friend class HttpTransferRun;
  std::mutex mu_;
  bool cancelled_ = false;
  void* wake_ = nullptr;  // the running transfer's multi handle, to wake from its wait
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST (with an empty body) or another verb
  std::string url;
  std::chrono::milliseconds connectTimeout{2000};
  // The whole transfer, head and body; zero for a body without end, which then needs a stall limit.
  std::chrono::milliseconds deadline{0};
  // No byte for this long, once the head is in, ends the transfer; zero for none.
  std::chrono::milliseconds stallLimit{0};
  // host:port:address[,address] entries that replace the name's lookup.
  std::vector<std::string> resolve;
  // Each line of the head as it comes ("HTTP/1.1 200 OK\r\n" ... "\r\n"), then the body's
  // bytes; either ends the transfer by returning false.
  std::function<bool(std::string_view line)> onHeader;
  std::function<bool(const char* data, size_t size)> onBody;
  HttpCancel* cancel = nullptr;
};

struct HttpOutcome {
  enum class End { Complete, Stopped, Cancelled, TimedOut, Failed };
  End end = End::Failed;
  long status = 0;    // the answer's status, 0 when no head came
  std::string error;  // what went wrong, in libcurl's words, unless Complete or Stopped
};

// Runs one transfer on the calling thread until it completes, a callback stops it, it is
// cancelled, its time is up or it fails.
HttpOutcome httpTransfer(const HttpRequest& request);

}  // namespace orvelo
