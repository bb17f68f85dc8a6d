// Which requests come from the device's own panel, as far as HTTP headers can tell: the
// Host that a request names, and the page that a POST comes from.
#pragma once

#include <string>
#include <string_view>

namespace orvelo {

// The device's own host name as the system gives it; "" when it has none.
std::string ownHostName();

// Whether a Host header is a host name or address with an optional port (1 to 65535).
bool hostWellFormed(std::string_view host);

// Whether a Host header (with or without its port) names this device in a form that no
// foreign DNS name can take on: an IPv4 or bracketed IPv6 literal, "localhost", or the
// device's own host name, alone or under ".local". Letter case does not matter. A page
// that rebinds its own domain name to the device still sends that name, and is refused.
bool hostAllowed(std::string_view host, std::string_view ownHostName);

// Whether a request comes from the device's own pages or from a program. A browser's
// Sec-Fetch-Site, when present, must be "same-origin" or "none" (typed in, opened from a
// bookmark): a cross-site request without Origin or Referer (a no-cors fetch, a video
// with referrerpolicy=no-referrer) still says where it comes from there. Then the Origin
// (or, without one, the Referer) must be an http or https page of the host and port that
// its Host names. A request with neither passes: programs send neither, and every browser
// sends an Origin with a cross-site POST. "Origin: null" never passes.
bool fromOwnOrigin(std::string_view host, std::string_view origin, std::string_view referer,
                   std::string_view fetchSite);

}  // namespace orvelo
