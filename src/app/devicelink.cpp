#include "app/devicelink.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "app/hostlookup.h"
#include "app/http_client.h"
#include "platform/socket.h"
#include "base/text.h"

namespace orvelo {

// ---------------------------------------------------------------------------
// Device address

namespace {

// Which part of a URL a text belongs to; each part allows different raw characters.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte must be percent-encoded in the given part (RFC 3986 sections 2 and 3).
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        default: break;
      }
  }
  if (part == Part::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string escape(std::string_view s, Part part) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldEscape(c, part)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes percent escapes; nullopt when an escape or a raw character is not allowed.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // In a host, escapes stand only for bytes outside ASCII, except "%25" in an
      // IPv6 zone (RFC 6874).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return std::nullopt;
      if (part == Part::Zone && s.substr(i, 3) != "%25" && v != ' ' &&
          shouldEscape(v, Part::Host))
        return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part))
      return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

// Whether a raw text is already in valid encoded form for the part.
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// The text form of a decoded path or fragment: as typed when that is a valid encoding
// of it, else freshly encoded.
std::string encodedForm(const std::string& raw, const std::string& decoded, Part part) {
  if (validEncoded(raw, part)) {
    auto again = unescape(raw, part);
    if (again && *again == decoded) return raw;
  }
  return escape(decoded, part);
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;
  bool hasUser = false;
  std::string userRaw;  // validated, as typed
  std::string host;     // decoded, port included
  std::string pathRaw, path;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragmentRaw, fragment;
};

// Splits host and port the way a URL's host is read: the port is the digits after the
// last ":" (possibly none); brackets around an IPv6 literal are removed.
void splitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
  host = hostPort;
  port.clear();
  auto colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::Host);
      auto b = unescape(host.substr(zone, close - zone), Part::Zone);
      auto c = unescape(host.substr(close), Part::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Parses a URL reference by the rules of RFC 3986 (scheme lower-cased, the rest kept).
std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  ParsedURL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragmentRaw = std::string(rest.substr(hash + 1));
    auto f = unescape(u.fragmentRaw, Part::Fragment);
    if (!f) return std::nullopt;
    u.fragment = *f;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return std::nullopt;  // a first path segment with ":" reads as a scheme
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      if (!validUserinfo(user)) return std::nullopt;
      auto name = user.substr(0, user.find(':'));
      auto decodedName = unescape(name, Part::UserPassword);
      if (!decodedName) return std::nullopt;
      if (auto colon = user.find(':'); colon != std::string_view::npos)
        if (!unescape(user.substr(colon + 1), Part::UserPassword)) return std::nullopt;
      u.hasUser = true;
      u.userRaw = std::string(user);
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = *host;
  }
  u.pathRaw = std::string(rest);
  auto path = unescape(u.pathRaw, Part::Path);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

// The standard text form of a parsed URL.
std::string formatURL(const ParsedURL& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!u.host.empty() || !u.path.empty() || u.hasUser) out += "//";
      if (u.hasUser) out += u.userRaw + "@";
      if (!u.host.empty()) out += escape(u.host, Part::Host);
    }
    std::string path = encodedForm(u.pathRaw, u.path, Part::Path);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    out += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + encodedForm(u.fragmentRaw, u.fragment, Part::Fragment);
  return out;
}

bool isIPv6(const std::string& text) {
  in6_addr a;
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Brackets an IPv6 literal typed without them ("fe80::1", "fe80::1%eth0") and gives a
// zone typed after a bare "%" its "%25", as a URL needs. Anything else is left as it is.
std::string bracketIPv6(const std::string& text) {
  size_t start = text.find("://") + 3;
  size_t end = std::min(text.find_first_of("/?#", start), text.size());
  if (auto at = text.rfind('@', end); at != std::string::npos && at >= start) start = at + 1;
  std::string host = text.substr(start, end - start), port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return text;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') < 2) {
    return text;
  }
  auto percent = host.find('%');
  std::string address = host.substr(0, percent);
  if (!isIPv6(address)) return text;
  std::string zone;
  if (percent != std::string::npos) {
    zone = host.substr(percent + 1);
    if (zone.starts_with("25")) zone.erase(0, 2);
    zone = "%25" + zone;
  }
  return text.substr(0, start) + "[" + address + zone + "]" + port + text.substr(end);
}

// Whether a decoded host (without brackets) is one a request can be sent to: an IPv6
// literal with an optional zone, or a name or IPv4 address in plain ASCII.
bool usableHost(const std::string& host) {
  auto plain = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
      return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
  };
  if (host.find(':') == std::string::npos) return plain(host);
  auto percent = host.find('%');
  if (!isIPv6(host.substr(0, percent))) return false;
  return percent == std::string::npos || plain(host.substr(percent + 1));
}

}  // namespace

Result<std::string> normalizeRemoteURL(const std::string& typed) {
  std::string text = trimSpace(typed);
  if (text.empty()) return std::string();
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Error invalid("dirección no válida: " + typed);

  auto u = parseURL(bracketIPv6(text));
  if (!u) return invalid;
  std::string hostname, port;
  splitHostPort(u->host, hostname, port);
  const bool bracketed = !u->host.empty() && u->host[0] == '[';
  if (!usableHost(hostname) || bracketed != (hostname.find(':') != std::string::npos) ||
      (u->scheme != "http" && u->scheme != "https"))
    return invalid;
  if (port.empty()) {
    u->host = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) +
              ":8080";
  } else {
    // A port no TCP connection can use is as wrong as one with letters in it.
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) return invalid;
  }
  std::string out = formatURL(*u);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Reading the device's JSON

namespace {

using Json = nlohmann::ordered_json;

// A member kept as JSON text: an object as it came, anything else as null.
struct JsonText {
  std::string* text;
};

struct Field {
  const char* key;
  std::variant<bool*, std::string*, JsonText> target;
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const char kBadAnswer[] = "respuesta no válida del equipo: ";

// Reads the first JSON value of `body` into the fields.
Err readRecord(std::string_view body, const std::vector<Field>& fields) {
  if (trimSpace(body).empty()) return Error("respuesta vacía del equipo");
  Json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // reads one value and leaves whatever follows it
  } catch (const Json::parse_error& e) {
    return Error(std::string(kBadAnswer) + "no es JSON (byte " + std::to_string(e.byte) + ")");
  } catch (const std::exception&) {
    return Error(std::string(kBadAnswer) + "no es JSON");
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return Error(std::string(kBadAnswer) + "se esperaba un objeto JSON");
  for (const auto& f : fields) {
    const Json* value = nullptr;
    if (auto it = doc.find(f.key); it != doc.end()) {
      value = &*it;
    } else {
      for (auto it2 = doc.begin(); it2 != doc.end(); ++it2)
        if (equalFold(it2.key(), f.key)) value = &it2.value();  // the last one counts
    }
    if (!value || value->is_null()) continue;
    if (auto* raw = std::get_if<JsonText>(&f.target)) {
      *raw->text = value->is_object() ? value->dump() : "null";
    } else if (auto* b = std::get_if<bool*>(&f.target)) {
      if (!value->is_boolean())
        return Error(std::string(kBadAnswer) + "el campo \"" + f.key +
                     "\" no es un valor lógico");
      **b = value->get<bool>();
    } else {
      if (!value->is_string())
        return Error(std::string(kBadAnswer) + "el campo \"" + f.key + "\" no es un texto");
      *std::get<std::string*>(f.target) = value->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

Err readStatusJson(std::string_view body, Status& out) {
  return readRecord(body, {{"running", &out.Running},
                           {"error", &out.Error},
                           {"stream_key", &out.StreamKey},
                           {"local_ip", &out.LocalIP},
                           {"server_url", &out.ServerURL},
                           {"rtmp_play", &out.RTMPPlay},
                           {"version", &out.Version},
                           {"remote_url", &out.RemoteURL},
                           {"stream", JsonText{&out.Stream}}});
}

// ---------------------------------------------------------------------------
// HTTP exchange

namespace {

constexpr std::chrono::milliseconds kTimeout{3000};
// A status answer is a few hundred bytes; more than this is not kept.
constexpr size_t kMaxBody = 4 << 20;
// Up to this size the body is checked for a complete first value as it arrives.
constexpr size_t kMaxEarlyBody = 64 << 10;

// Accepts every JSON event: used to find where the first value ends.
struct SkipValue {
  using J = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Whether `body` begins with a whole JSON value: what follows it is never read.
bool firstValueComplete(std::string_view body) {
  SkipValue skip;
  return nlohmann::json::sax_parse(body, &skip, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
}

struct Exchange {
  bool readBody = true;      // false: success is known from the headers alone
  long code = 0;             // status of the latest status line
  std::string statusText;    // "404 Not Found": the status line after the protocol
  bool headersDone = false;  // a final answer's headers have all arrived
  bool stoppedEarly = false; // we ended the transfer ourselves
  std::string body;
};

// Takes one line of the head; false ends the transfer.
bool onHeader(Exchange* ex, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto sp = line.find(' ');
    ex->statusText = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    while (!ex->statusText.empty() && ex->statusText.front() == ' ')
      ex->statusText.erase(ex->statusText.begin());
    ex->code = std::atol(ex->statusText.c_str());
    ex->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    if (ex->code >= 200) {
      ex->headersDone = true;
      if (!ex->readBody && ex->code < 300) {
        ex->stoppedEarly = true;
        return false;  // the body is not needed
      }
    }
  }
  return true;
}

// Takes the body's bytes; false ends the transfer.
bool onBody(Exchange* ex, const char* data, size_t len) {
  if (ex->body.size() + len > kMaxBody) {
    ex->body.append(data, kMaxBody - ex->body.size());
    ex->stoppedEarly = true;
    return false;
  }
  ex->body.append(data, len);
  // Only the first JSON value counts: once it is whole, the rest is not waited for.
  if (ex->body.size() <= kMaxEarlyBody && firstValueComplete(ex->body)) {
    ex->stoppedEarly = true;
    return false;
  }
  return true;
}

}  // namespace

Err remoteCall(const std::string& address, const std::string& method, const std::string& path,
               Status* result) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  const std::string url = address + path;
  auto unreachable = [&](const std::string& cause) {
    return Error("no se puede conectar con el equipo " + address + ": " + cause);
  };

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Error("no hay memoria para la petición");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error("no se puede interpretar la dirección " + url + ": " + curl_url_strerror(rc));

  // The name is looked up here, with the deadline, and handed to curl: curl's own lookup
  // would hold the call until the resolver gives up.
  HttpRequest request;
  request.method = method;
  request.url = url;
  {
    char* hostPart = nullptr;
    char* portPart = nullptr;
    curl_url_get(parsed.get(), CURLUPART_HOST, &hostPart, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT);
    const std::string host = hostPart ? hostPart : "", port = portPart ? portPart : "";
    curl_free(hostPart);
    curl_free(portPart);
    in_addr v4;
    if (!host.empty() && host[0] != '[' && ::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
      auto addresses = lookupHost(host, deadline);
      if (!addresses) return unreachable(addresses.error().message());
      std::string entry = host + ":" + port + ":";
      for (size_t i = 0; i < addresses.value().size(); ++i)
        entry += (i ? "," : "") + addresses.value()[i];
      request.resolve.push_back(entry);
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return unreachable("tiempo de espera agotado");

  Exchange ex;
  ex.readBody = result != nullptr;
  request.connectTimeout = left;
  request.deadline = left;
  request.onHeader = [&ex](std::string_view line) { return onHeader(&ex, line); };
  request.onBody = [&ex](const char* data, size_t size) { return onBody(&ex, data, size); };
  const HttpOutcome outcome = httpTransfer(request);
  auto cause = [&] { return outcome.error; };

  if (!ex.headersDone) return unreachable(cause());

  if (ex.code < 300) {
    if (!result) return std::nullopt;
    if (outcome.end != HttpOutcome::End::Complete && !ex.stoppedEarly)
      return Error("no se pudo leer la respuesta del equipo: " + cause());
    return readStatusJson(ex.body, *result);
  }

  std::string message;
  readRecord(ex.body, {{"error", &message}});  // a missing or odd body leaves it empty
  if (message.empty()) message = ex.statusText;
  return Error(message);
}

Status remoteStatus(const std::string& address, const std::string& version) {
  Status s;
  if (Err err = remoteCall(address, "GET", "/api/status", &s)) {
    Status failed;
    failed.Error = err->message();
    failed.RemoteURL = address;
    failed.Version = version;
    return failed;
  }
  s.RemoteURL = address;
  s.Version = version;
  return s;
}

}  // namespace orvelo
