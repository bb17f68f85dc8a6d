#include "server/device_api.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "panel/panel.h"
#include "base/percent.h"
#include "server/request_origin.h"

namespace orvelo {

namespace {

using Json = nlohmann::ordered_json;
using Reply = std::variant<HttpAnswer, HttpWork>;

// Only the panel's own files: scripts and styles from this origin, QR images as data:
// URLs, requests to this origin, the preview's video from the page's own media source
// (a blob: URL); no framing, no plugins, no forms sent anywhere.
const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; media-src blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpAnswer json(int status, const std::string& body) {
  return {.status = status,
          .contentType = "application/json; charset=utf-8",
          .body = body,
          .headers = {{"Cache-Control", "no-store"}}};
}

HttpAnswer error(int status, const std::string& message) {
  return json(status, dumpJson(Json{{"error", message}}));
}

HttpAnswer methodNotAllowed(const HttpRequest& req, const std::string& path, const char* allow) {
  HttpAnswer a = error(405, "método no permitido: " + req.method + " " + path);
  a.headers.emplace_back("Allow", allow);
  return a;
}

// The preview as the program opened it: its stream, or its refusal as it was given.
HttpAnswer preview(StreamedAnswer a) {
  HttpAnswer out{.status = a.status,
                 .contentType = std::move(a.contentType),
                 .body = std::move(a.body),
                 .stream = std::move(a.stream),
                 .headers = {{"Cache-Control", "no-store"}}};
  if (out.stream) out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isJsonContentType(const std::string& header) {
  std::string type = lower(header.substr(0, header.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  return type == "application/json";
}

// The text of a {"text": "..."} body. Keys match without regard to letter case, an exact
// match winning; a missing or null member is the empty text.
Result<std::string> qrText(const std::string& body) {
  Error bad("el cuerpo debe ser un objeto JSON con el texto en \"text\"");
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad;
  const Json* value = nullptr;
  if (auto it = doc.find("text"); it != doc.end()) {
    value = &*it;
  } else {
    for (auto it2 = doc.begin(); it2 != doc.end(); ++it2)
      if (lower(it2.key()) == "text") value = &it2.value();
  }
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return bad;
  return value->get<std::string>();
}

Reply serveQR(App& app, const HttpRequest& req) {
  if (!isJsonContentType(req.header("content-type")))
    return error(415, "el cuerpo debe enviarse como application/json");
  auto text = qrText(req.body);
  if (!text) return error(400, text.error().message());
  auto draw = [&app, text = text.value()] {
    auto image = app.QRCode(text);
    if (!image) return error(400, image.error().message());
    return json(200, dumpJson(Json(image.value())));
  };
  return HttpWork{kDrawWork, draw};
}

bool knownMethod(const std::string& m) {
  for (const char* known : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (m == known) return true;
  return false;
}

Reply dispatch(App& app, const HttpRequest& req) {
  // One well-formed Host, and at most one Origin and Referer: with two, each reader on
  // the way (a proxy, this server) may go by a different one.
  for (const char* name : {"host", "origin", "referer"})
    if (req.repeatedHeaders.count(name))
      return error(400, std::string("petición no válida: cabecera ") + name + " repetida");
  if (!hostWellFormed(req.header("host")))
    return error(400, "petición no válida: falta la cabecera host o está mal formada");
  // A name other than the device's own is a page that rebound its domain to this device.
  if (!hostAllowed(req.header("host"), ownHostName()))
    return HttpAnswer{.status = 421,
                      .contentType = "text/plain; charset=utf-8",
                      .body = "Misdirected Request: unknown host name\n"};
  if (!knownMethod(req.method)) return error(400, "petición no válida");
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  // Any page the pilot opens can send a form or a script POST here; only the panel's own
  // pages and programs (which send no Origin) may start, stop or draw.
  if (post && !fromOwnOrigin(req.header("host"), req.header("origin"), req.header("referer"),
                             req.header("sec-fetch-site")))
    return error(403, "petición de otro origen rechazada");
  if (post && req.bodyTooLarge)
    return error(413, "el cuerpo de la petición es demasiado grande (máximo " +
                          std::to_string(kMaxRequestBody / 1024) + " KiB)");
  auto decoded = percentDecodePath(req.path);
  if (!decoded) return error(400, "petición no válida");
  const std::string& path = *decoded;

  if (path == "/api/status") {
    if (!get) return methodNotAllowed(req, path, "GET, HEAD");
    return HttpWork{kReadWork, [&app] { return json(200, toJson(app.GetStatus())); }};
  }
  if (path == "/api/start" || path == "/api/stop") {
    if (!post) return methodNotAllowed(req, path, "POST");
    auto startOrStop = [&app, start = path == "/api/start"] {
      Err err = start ? app.StartService() : app.StopService();
      if (err) return error(500, err->message());
      return json(200, R"({"ok":true})");
    };
    return HttpWork{kEngineWork, startOrStop};
  }
  if (path == "/api/qr") {
    if (!post) return methodNotAllowed(req, path, "POST");
    return serveQR(app, req);
  }
  if (path == "/api/preview") {
    // The stream itself: only for the panel's own pages, like a POST.
    if (req.method != "GET") return methodNotAllowed(req, path, "GET");
    if (!fromOwnOrigin(req.header("host"), req.header("origin"), req.header("referer"),
                       req.header("sec-fetch-site")))
      return error(403, "petición de otro origen rechazada");
    return HttpWork{kPreviewWork, [&app] { return preview(app.OpenPreview()); }};
  }
  if (path == "/api" || path.rfind("/api/", 0) == 0) return error(404, "no existe esa operación: " + path);

  // Only the embedded panel files are ever served: the lookup knows their exact names,
  // so no other path (a folder, "..", a file of this machine) can be reached.
  if (auto file = findPanelFile(path)) {
    if (!get) return methodNotAllowed(req, path, "GET, HEAD");
    return HttpAnswer{.contentType = std::string(file->contentType),
                      .staticBody = file->bytes,
                      .headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}}};
  }
  return error(404, "no encontrado: " + path);
}

// Every answer, the panel's pages above all, refuses to be framed by another page.
HttpAnswer framed(HttpAnswer a) {
  a.headers.emplace_back("X-Frame-Options", "DENY");
  a.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  return a;
}

}  // namespace

HttpHandler deviceAPI(App& app) {
  return [&app](const HttpRequest& req) -> Reply {
    Reply reply = dispatch(app, req);
    if (auto* answer = std::get_if<HttpAnswer>(&reply)) return framed(std::move(*answer));
    HttpWork& work = std::get<HttpWork>(reply);
    return HttpWork{work.queue, [make = std::move(work.make)] { return framed(make()); }};
  };
}

}  // namespace orvelo
