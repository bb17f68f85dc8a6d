// The persisted settings and the per-user data folder that holds them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvelo {

struct Config {
  int64_t RTMPPort = 0;
  std::string StreamKey;
  std::string RemoteURL;
  bool operator==(const Config&) const = default;
};

// The folder "Orvelo" where the platform keeps per-user settings (userSettingsDir), as
// an absolute path (a relative $LOCALAPPDATA or $HOME is taken from the working folder);
// created (with parents) with mode 0700.
Result<std::string> userDataDir();

// Removes the files that the earlier tunnel-based version left in the data folder.
void removeLegacyTunnelFiles(const std::string& dataDir);

// Loads config.json. When the file is missing it is created with the defaults and a
// fresh key; the record is then usable even when the error (of that write) is set.
// On any other error the record is empty and not to be used.
struct LoadedConfig {
  Config cfg;
  Err err;
};
LoadedConfig loadConfig(const std::string& path);

// Applies the defaults and checks the port; trims the key and replaces an empty one.
Err normalizeConfig(Config& cfg);

// Writes the settings file in its fixed layout. The file is replaced whole (a crash
// leaves the old or the new settings, never a part); an existing file keeps its
// permissions and must be writable, a new one is 0600.
Err saveConfig(const std::string& path, const Config& cfg);

// A fresh stream key: 18 secure random bytes in URL-safe Base64 (24 characters).
// Ends the process when the system's random source fails.
std::string randomKey();

}  // namespace orvelo
