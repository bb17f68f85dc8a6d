// The embedded panel files, and the percent-encoding of request paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/percent.h"
#include "panel/panel.h"

namespace orvelo {
namespace {

TEST(PercentDecodePath, DecodesAndRejects) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Hex digits of either case decode, and the result is not normalised: "%2e%2E%2f" becomes "../",
  // so dot segments have to be refused after decoding. A cut-short escape, a digit that is not hex
  // or an encoded NUL gives nullopt for the whole path, not the part decoded so far.
  const Case cases[] = {
      {"/Orvelo%20Logo.png", "/Orvelo Logo.png"},
      {"/index.html", "/index.html"},
      {"%2e%2E%2f", "../"},
      {"a+b", "a+b"},          // a path keeps its plus signs
      {"%C3%B3", "\xC3\xB3"},  // bytes pass through as they are
      {"", ""},
      {"%", std::nullopt},
      {"abc%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%2g", std::nullopt},
      {"/index.html%00.png", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals keeps a refusal apart from an empty path: "" must give an empty string,
    // "%" no string at all.
    EXPECT_EQ(percentDecodePath(c.in), c.out) << c.in;
  }
}

TEST(PercentEncodeSegment, EncodesAllButUnreservedAndDecodesBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"AbC-12_xyz.~", "AbC-12_xyz.~"},
      {"a b/c?d#e%f+g", "a%20b%2Fc%3Fd%23e%25f%2Bg"},
      {"\xC3\xB1", "%C3%B1"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percentEncodeSegment(in), out) << in;
    // The decoder gets the expected text, not the encoder's output, so each function is checked on
    // its own.
    EXPECT_EQ(percentDecodePath(out), in) << out;
  }
}

std::optional<std::string> readFrontend(const std::string& name) {
  // Binary mode matters where text mode rewrites line ends, as on Windows: the bytes read would no
  // longer equal the embedded ones.
  std::ifstream in(std::filesystem::path(ORVELO_FRONTEND_DIR) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FindPanelFile, ServesExactlyTheFivePanelFiles) {
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},
      {"api-shim.js", "text/javascript; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"Orvelo Logo.png", "image/png"},
  };
  for (const auto& [name, type] : files) {
    auto onDisk = readFrontend(name);
    auto found = findPanelFile(std::string("/") + name);
    if (!onDisk) {
      // Not written yet when this build was configured: it must not be served.
      EXPECT_FALSE(found) << name;
      continue;
    }
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->contentType, type) << name;
    EXPECT_EQ(std::string(found->bytes), *onDisk) << name;
    auto bare = findPanelFile(name);
    ASSERT_TRUE(bare) << name;
    // Equal data pointers show that the name with and without its slash leads to the same stored
    // bytes, not to a copy.
    EXPECT_EQ(bare->bytes.data(), found->bytes.data()) << name;
  }
  if (readFrontend("index.html")) {
    for (const char* start : {"", "/"}) {
      auto f = findPanelFile(start);
      ASSERT_TRUE(f) << '"' << start << '"';
      EXPECT_EQ(f->contentType, "text/html; charset=utf-8");
    }
  }
}

TEST(FindPanelFile, RefusesEverythingElse) {
  // The lookup wants a decoded path and matches it exactly: "/Orvelo%20Logo.png" is refused while
  // "/Orvelo Logo.png" is served, so decoding and dropping a query come before the call.
  for (const char* path :
       {"/Orvelo%20Logo.png", "/INDEX.HTML", "//index.html", "/./index.html", "/../index.html",
        "/frontend/index.html", "/index.html?x=1", "/index.html/", "index.html ", "/CMakeLists.txt",
        "/etc/passwd", "/Orvelo Logo.PNG", "/panel.cpp"}) {
    EXPECT_FALSE(findPanelFile(path)) << path;
  }
}

}  // namespace
}  // namespace orvelo
