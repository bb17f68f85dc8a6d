#include "panel/panel.h"

#include "panel_files.inc"  // generated: the table of embedded files

namespace orvelo {
namespace {

std::string_view contentTypeFor(std::string_view name) {
  auto endsWith = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PanelFile> findPanelFile(std::string_view decodedPath) {
  std::string_view name = decodedPath;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  for (const EmbeddedPanelFile& f : kPanelFiles) {
    if (f.present && name == f.name) {
      return PanelFile{std::string_view(reinterpret_cast<const char*>(f.begin),
                                        static_cast<size_t>(f.end - f.begin)),
                       contentTypeFor(name)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> percentDecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]);
    int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

}  // namespace orvelo
