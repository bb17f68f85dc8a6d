#include "app/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace orvelo {

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void HttpCancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (wake_) curl_multi_wakeup(static_cast<CURLM*>(wake_));
}

bool HttpCancel::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Lets a cancel wake the transfer's wait while the transfer runs (the multi handle is
// named to the cancel under its lock, and taken back before it is freed).
class HttpTransferRun {
 public:
  HttpTransferRun(HttpCancel* cancel, CURLM* multi) : cancel_(cancel) {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mu_);
    cancelledAtStart_ = cancel_->cancelled_;
    if (!cancelledAtStart_) cancel_->wake_ = multi;
  }
  ~HttpTransferRun() {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mu_);
    cancel_->wake_ = nullptr;
  }
  bool cancelledAtStart() const { return cancelledAtStart_; }

 private:
  HttpCancel* cancel_;
  bool cancelledAtStart_ = false;
};

namespace {

// The transfer's callbacks and what they saw.
struct Exchange {
  const HttpRequest* request;
  bool stopped = false;  // a callback asked to end it
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->request->onHeader && !ex->request->onHeader(std::string_view(data, n))) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->request->onBody && !ex->request->onBody(data, n)) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

HttpOutcome httpTransfer(const HttpRequest& request) {
  HttpOutcome outcome;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
  if (!multi || !easy) {
    outcome.error = "no hay memoria para la petición";
    return outcome;
  }
  for (const std::string& entry : request.resolve) {
    curl_slist* more = curl_slist_append(resolve.get(), entry.c_str());
    if (!more) {
      outcome.error = "no hay memoria para la petición";
      return outcome;
    }
    (void)resolve.release();
    resolve.reset(more);
  }

  CURL* h = easy.get();
  Exchange ex{&request};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the media server and the device are local: always direct
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.deadline.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  if (request.stallLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (request.stallLimit.count() + 999) / 1000)));
  }
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The transfer runs through a multi handle of its own, whose wait a cancel can wake.
  HttpTransferRun run(request.cancel, multi.get());
  if (run.cancelledAtStart()) {
    outcome.end = HttpOutcome::End::Cancelled;
    outcome.error = "petición cancelada";
    return outcome;
  }
  curl_multi_add_handle(multi.get(), h);
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (request.cancel && request.cancel->cancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_multi_remove_handle(multi.get(), h);

  if (cancelled) {
    outcome.end = HttpOutcome::End::Cancelled;
    outcome.error = "petición cancelada";
  } else if (ex.stopped) {
    outcome.end = HttpOutcome::End::Stopped;
  } else if (rc == CURLE_OK) {
    outcome.end = HttpOutcome::End::Complete;
  } else {
    outcome.end = rc == CURLE_OPERATION_TIMEDOUT ? HttpOutcome::End::TimedOut : HttpOutcome::End::Failed;
    outcome.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  return outcome;
}

}  // namespace orvelo
