#include "shell/shell_core.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/percent.h"
#include "panel/panel.h"

namespace orvelo {

namespace {

constexpr char kNoThread[] = "sin recursos para otro hilo";

StreamedAnswer textAnswer(int status, std::string text) {
  return {.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(text)};
}

}  // namespace

ShellCore::ShellCore(const ShellOptions& options, std::function<void(std::function<void()>)> toWindow)
    : options_(options), toWindow_(std::move(toWindow)), previews_([&options] { return options.preview(); }) {}

ShellCore::~ShellCore() { close(); }

template <class T>
bool ShellCore::run(std::string name, std::function<T()> work, std::function<void(T)> done, T refused) {
  const bool started =
      running_.start(std::move(name), [work = std::move(work), done, closed = closed_, toWindow = toWindow_] {
        toWindow([done, closed, outcome = work()]() mutable {
          if (!*closed) done(std::move(outcome));
        });
      });
  if (!started) done(std::move(refused));
  return started;
}

std::optional<StreamedAnswer> ShellCore::request(const std::string& path,
                                                 std::function<void(const StreamedAnswer&)> later) {
  if (*closed_) return textAnswer(503, "el panel se está cerrando");
  const auto decoded = percentDecodePath(path);
  if (decoded && options_.preview && PreviewPulls::kind(*decoded)) {
    const bool started = run<StreamedAnswer>(
        "vista previa " + *decoded, [this, p = *decoded] { return previews_.answer(p); },
        [later](StreamedAnswer answer) { later(answer); }, StreamedAnswer{});
    if (!started) return textAnswer(503, kNoThread);
    return std::nullopt;
  }
  const auto file = decoded ? findPanelFile(*decoded) : std::nullopt;
  if (!file) return textAnswer(404, "no encontrado");
  return StreamedAnswer{.contentType = std::string(file->contentType), .body = std::string(file->bytes)};
}

void ShellCore::call(const nlohmann::json& message, std::function<void(Result<std::string>)> deliver) {
  if (*closed_) return;
  auto parsed = parseBoundCall(options_, message);
  if (!parsed.ok()) return deliver(parsed.error());
  BoundCall call = std::move(parsed.value());
  std::string name = call.method->name;
  // A call that changes what the program does waits for those made before it: a stop made
  // before a start never ends up after it.
  std::optional<unsigned long long> ticket;
  if (call.method->inOrder) ticket = order_->ticket();
  const bool started = run<Result<std::string>>(
      std::move(name),
      [call = std::move(call), order = order_, ticket]() -> Result<std::string> {
        if (ticket) order->waitTurn(*ticket);
        Result<std::string> result = Error("");
        try {
          result = call.method->call(call.args);
        } catch (const std::exception& e) {
          result = Error(std::string("error interno: ") + e.what());
        }
        if (ticket) order->end(*ticket);
        return result;
      },
      std::move(deliver), Error(std::string("no se pudo atender la llamada: ") + kNoThread));
  if (!started && ticket) order_->end(*ticket);
}

void ShellCore::close() {
  if (*closed_) return;
  *closed_ = true;
  previews_.close();
  const std::vector<std::string> running = running_.waitIdle(kCloseLimit);
  if (running.empty()) return;
  std::string names;
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "Orvelo: al cerrar el panel seguían en marcha: %s\n", names.c_str());
}

}  // namespace orvelo
