#include "server/device_api.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "panel/panel.h"

namespace orvelo {

namespace {

using Json = nlohmann::ordered_json;

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void replyJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  replyJson(res, status, dumpJson(Json{{"error", message}}));
}

void methodNotAllowed(const httplib::Request& req, httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  replyError(res, 405, "método no permitido: " + req.method + " " + req.path);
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

void serveQR(App& app, const httplib::Request& req, httplib::Response& res) {
  if (!isJsonContentType(req.get_header_value("Content-Type")))
    return replyError(res, 415, "el cuerpo debe enviarse como application/json");
  auto text = qrText(req.body);
  if (!text) return replyError(res, 400, text.error().message());
  auto image = app.QRCode(text.value());
  if (!image) return replyError(res, 400, image.error().message());
  replyJson(res, 200, dumpJson(Json(image.value())));
}

void dispatch(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;  // already percent-decoded
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";

  if (path == "/api/status") {
    if (!get) return methodNotAllowed(req, res, "GET, HEAD");
    return replyJson(res, 200, toJson(app.GetStatus()));
  }
  if (path == "/api/start" || path == "/api/stop") {
    if (!post) return methodNotAllowed(req, res, "POST");
    Err err = path == "/api/start" ? app.StartService() : app.StopService();
    if (err) return replyError(res, 500, err->message());
    return replyJson(res, 200, R"({"ok":true})");
  }
  if (path == "/api/qr") {
    if (!post) return methodNotAllowed(req, res, "POST");
    return serveQR(app, req, res);
  }
  if (path == "/api" || path.rfind("/api/", 0) == 0)
    return replyError(res, 404, "no existe esa operación: " + path);

  // Only the embedded panel files are ever served: the lookup knows their exact names,
  // so no other path (a folder, "..", a file of this machine) can be reached.
  if (auto file = findPanelFile(path)) {
    if (!get) return methodNotAllowed(req, res, "GET, HEAD");
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(file->bytes.data(), file->bytes.size(), std::string(file->contentType));
    return;
  }
  replyError(res, 404, "no encontrado: " + path);
}

std::string statusMessage(int status) {
  switch (status) {
    case 400: return "petición no válida";
    case 404: return "no encontrado";
    case 405: return "método no permitido";
    case 413: return "el cuerpo de la petición es demasiado grande (máximo " +
                     std::to_string(kMaxRequestBody / 1024) + " KiB)";
    case 414: return "la dirección pedida es demasiado larga";
    default: return "error HTTP " + std::to_string(status);
  }
}

}  // namespace

void installDeviceAPI(httplib::Server& server, App& app) {
  auto handler = [&app](const httplib::Request& req, httplib::Response& res) {
    dispatch(app, req, res);
  };
  // One dispatcher for every path. POST goes through the server's own body reading, so
  // the size limit applies before the handler runs.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Options(".*", handler);
  // No path takes any other method. They are refused before a body is read, and the
  // connection is closed so that an unread body is never taken for the next request.
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    // A POST without Content-Length or Transfer-Encoding has no body (RFC 9112, 6.3);
    // answer it here rather than wait for a body that is not coming.
    if (m == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      dispatch(app, req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (m == "GET" || m == "HEAD" || m == "POST" || m == "OPTIONS")
      return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    methodNotAllowed(req, res, req.path.rfind("/api/", 0) == 0 ? "GET, HEAD, POST" : "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_payload_max_length(kMaxRequestBody);

  // Answers that the server makes by itself (a malformed request, a body over the limit,
  // a method without a route) carry an `error` text like every other failure.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD, POST");
    }
        if (res.body.empty()) replyError(res, res.status, statusMessage(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        replyError(res, 500, "error interno del servidor");
      });
}

}  // namespace orvelo
