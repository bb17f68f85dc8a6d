/*
 * Answers a request path with a file embedded in the program. findPanelFile() turns the path into
 * a bare name, looks for an exact match in the generated table and adds a content type chosen by
 * the name's ending. No file system is touched, so a path can reach table entries only.
 */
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

}  // namespace

std::optional<PanelFile> findPanelFile(std::string_view decodedPath) {
  std::string_view name = decodedPath;
  // One slash goes at most: "//index.html" is looked up as "/index.html".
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

}  // namespace orvelo
