#include "server/request_origin.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace orvelo {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A port that a client can connect to (1 to 65535), in decimal digits.
bool isPort(std::string_view s) {
  const bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (s.empty() || s.size() > 5 || !digits) return false;
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

bool isAddress(int family, const std::string& text) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// An authority in lower case without the default port, for comparing.
std::string canonicalAuthority(std::string_view authority) {
  std::string a = lower(authority);
  if (a.size() > 3 && a.compare(a.size() - 3, 3, ":80") == 0) a.resize(a.size() - 3);
  return a;
}

// The authority of an http or https URL ("http://HOST:PORT/..." gives "HOST:PORT"), or
// "" for any other URL. This server speaks plain HTTP; an https page with its host and
// port can only be a proxy in front of it.
std::string webAuthority(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && lower(url.substr(0, scheme.size())) == scheme) {
      url.remove_prefix(scheme.size());
      return std::string(url.substr(0, url.find_first_of("/?#")));
    }
  }
  return "";
}

// The name in a Host value, without brackets and port; none when the value is not a name
// with an optional port.
std::optional<std::string_view> hostName(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!isPort(host.substr(colon + 1))) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string ownHostName() {
  startNetworking();
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

bool hostWellFormed(std::string_view host) { return hostName(host).has_value(); }

bool hostAllowed(std::string_view host, std::string_view ownHostName) {
  const auto name = hostName(host);
  if (!name) return false;
  if (host.front() == '[') return isAddress(AF_INET6, std::string(*name));
  const std::string n = lower(*name);
  const std::string own = lower(ownHostName);
  return isAddress(AF_INET, n) || n == "localhost" ||
         (!own.empty() && (n == own || n == own + ".local"));
}

bool fromOwnOrigin(std::string_view host, std::string_view origin, std::string_view referer,
                   std::string_view fetchSite) {
  const std::string site = lower(fetchSite);
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string_view page = !origin.empty() ? origin : referer;
  if (page.empty()) return true;
  const std::string authority = webAuthority(page);
  return !authority.empty() && canonicalAuthority(authority) == canonicalAuthority(host);
}

}  // namespace orvelo
