// The device address as typed and the device's JSON: no network, so the same on every
// system.
#include "app/devicelink.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/socket.h"

using orvelo::normalizeRemoteURL;
using orvelo::readStatusJson;
using orvelo::Status;

namespace {

// ---------------------------------------------------------------------------
// normalizeRemoteURL

// The request URL that the device link builds from a stored address: parsed by libcurl,
// with an ASCII host that is a name, an IPv4 address or a bracketed IPv6 literal, and
// one port.
void expectUsableRequest(const std::string& address) {
  const std::string url = address + "/api/status";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  ASSERT_EQ(curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0), CURLUE_OK) << url;
  char *host = nullptr, *port = nullptr, *zone = nullptr;
  ASSERT_EQ(curl_url_get(u.get(), CURLUPART_HOST, &host, 0), CURLUE_OK) << url;
  ASSERT_EQ(curl_url_get(u.get(), CURLUPART_PORT, &port, 0), CURLUE_OK) << url;
  curl_url_get(u.get(), CURLUPART_ZONEID, &zone, 0);
  std::string h = host, p = port;
  curl_free(host);
  curl_free(port);
  curl_free(zone);
  EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; })) << h;
  if (h.front() == '[') {
    in6_addr a;
    EXPECT_EQ(::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a), 1) << url;
  } else {
    EXPECT_EQ(h.find(':'), std::string::npos) << url;
  }
  EXPECT_TRUE(!p.empty() && p.size() <= 5 && std::stoi(p) >= 1 && std::stoi(p) <= 65535) << url;
}

TEST(NormalizeRemoteURL, TableOfTypedAddresses) {
  struct Case {
    std::string typed;
    std::string want;  // "" with ok=false: rejected
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"   \t ", "", true},
      {"\u00a0\u3000", "", true},
      {"192.168.0.50", "http://192.168.0.50:8080", true},
      {"  192.168.0.50:9000/  ", "http://192.168.0.50:9000", true},
      {"https://192.168.0.50", "https://192.168.0.50:8080", true},
      {"HTTP://192.168.0.50", "http://192.168.0.50:8080", true},
      {"HtTpS://Orange-Pi.local", "https://Orange-Pi.local:8080", true},
      {"[fe80::1]", "http://[fe80::1]:8080", true},
      {"[fe80::1]:9000", "http://[fe80::1]:9000", true},
      {"http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]:8080", true},
      {"http://192.168.0.50:", "http://192.168.0.50:8080", true},
      {"http://192.168.0.50///", "http://192.168.0.50:8080", true},
      {"192.168.0.50/panel/", "http://192.168.0.50:8080/panel", true},
      {"192.168.0.50/mi panel", "http://192.168.0.50:8080/mi%20panel", true},
      {"192.168.0.50/a?b=c/", "http://192.168.0.50:8080/a?b=c", true},
      {"user:pw@192.168.0.50", "http://user:pw@192.168.0.50:8080", true},
      {"http://192.168.0.50:65535", "http://192.168.0.50:65535", true},
      {"ftp://192.168.0.50", "", false},
      {"  ftp://192.168.0.50", "", false},
      {"http://:8080", "", false},
      {"http://192.168.0.50:abc", "", false},
      {"192.168.0 .50", "", false},
      {"http://[fe80::1", "", false},
      {"http://192.168.0.50:99999", "", false},
      {"http://192.168.0.50:0", "", false},
      {"://192.168.0.50", "", false},
      {"http://192.168.0.50/%zz", "", false},
      {"http://192.168.0.50/\x01", "", false},
      {"mailto:x@example.com://", "", false},
      // IPv6 literals typed without brackets, zones typed with a bare "%".
      {"fe80::1", "http://[fe80::1]:8080", true},
      {"::1", "http://[::1]:8080", true},
      {"https://fe80::1", "https://[fe80::1]:8080", true},
      {"fe80::1%eth0", "http://[fe80::1%25eth0]:8080", true},
      {"fe80::1%25eth0", "http://[fe80::1%25eth0]:8080", true},
      {"[fe80::1%eth0]:9000", "http://[fe80::1%25eth0]:9000", true},
      {"user@fe80::1/panel", "http://user@[fe80::1]:8080/panel", true},
      {"fe80::1:9000", "http://[fe80::1:9000]:8080", true},
      {"[zz::1]", "", false},
      {"[fe80::1%25]", "", false},
      {"[192.168.0.50]", "", false},
      {"[192.168.0.50]:9000", "", false},
      // One port only.
      {"h:8080:9000", "", false},
      {"http://h:8080:9000/", "", false},
      {"192.168.0.50:1:2", "", false},
      // Host names in plain ASCII only.
      {"cámara.local", "", false},
      {"http://c%C3%A1mara.local", "", false},
      {"http://a!b", "", false},
      {"http://a%2Cb", "", false},
      {"orange_pi~1.local", "http://orange_pi~1.local:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: [" + c.typed + "]");
    auto got = normalizeRemoteURL(c.typed);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
      if (!c.want.empty()) expectUsableRequest(got.value());
    } else {
      ASSERT_FALSE(got.ok()) << got.value();
      // The message carries the input exactly as given, blanks included.
      EXPECT_EQ(got.error().message(), "dirección no válida: " + c.typed);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading the device's JSON

TEST(ReadStatusJson, KeysTypesAndFirstValue) {
  Status s;
  ASSERT_FALSE(readStatusJson(R"({"RUNNING":true,"Stream_Key":"k","local_ip":"10.0.0.2",)"
                              R"("unknown":[1,2],"error":null} {"trailing":"ignored"} xx)",
                              s));
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.StreamKey, "k");
  EXPECT_EQ(s.LocalIP, "10.0.0.2");
  EXPECT_EQ(s.Error, "");

  // An exact match wins over a key that matches only without letter case.
  Status exact;
  ASSERT_FALSE(readStatusJson(R"({"stream_key":"exact","STREAM_KEY":"folded"})", exact));
  EXPECT_EQ(exact.StreamKey, "exact");

  Status null;
  EXPECT_FALSE(readStatusJson("null", null));
  EXPECT_EQ(null, Status{});

  // The device's stream state passes through as it came; without it, or with
  // anything but an object, it is null.
  Status live;
  ASSERT_FALSE(readStatusJson(R"({"running":true,"stream":{"live":true,"video":{"codec":"H.264","width":1920},"x":[1]}})", live));
  EXPECT_EQ(live.Stream, R"({"live":true,"video":{"codec":"H.264","width":1920},"x":[1]})");
  EXPECT_EQ(s.Stream, "null");
  for (const char* other : {R"({"stream":null})", R"({"stream":[1]})", R"({"stream":"live"})"}) {
    Status out;
    ASSERT_FALSE(readStatusJson(other, out)) << other;
    EXPECT_EQ(out.Stream, "null") << other;
  }

  for (const char* bad : {"", "  \n", "<html>", "[1,2]", "\"text\"", R"({"running":"yes"})",
                          R"({"stream_key":5})", R"({"error":false})", "{\"running\":tr"}) {
    Status out;
    auto err = readStatusJson(bad, out);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_FALSE(err->message().empty());
  }
}

}  // namespace
