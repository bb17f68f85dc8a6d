// The media server's configuration file, written before every start.
#pragma once

#include <string>
#include <string_view>

#include "engine/settings.h"

namespace orvelo {

// The whole text of mediamtx.yml for the settings' port and stream key.
std::string renderMediaMTXConfig(const EngineSettings& settings);

// The text as a single-quoted YAML scalar: apostrophes doubled, nothing else escaped.
std::string yamlString(std::string_view s);

// The text with a backslash before each regular-expression metacharacter.
std::string quoteRegexp(std::string_view s);

}  // namespace orvelo
