// The panel files (page, style sheet, the two scripts and the logo), carried
// inside the program and looked up by the path a request names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelo {

struct PanelFile {
  std::string_view bytes;        // the file's content, in read-only data for the program's life
  std::string_view contentType;  // the Content-Type to answer with
};

// The panel file that a decoded request path names: "index.html", "/index.html" and
// "/Orvelo Logo.png" are found; "" and "/" give the start page, index.html. Anything
// else (other names, sub-folders, "..", query strings) is not a panel file.
std::optional<PanelFile> findPanelFile(std::string_view decodedPath);

}  // namespace orvelo
