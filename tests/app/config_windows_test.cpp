// The settings store on Windows: the data folder from %LOCALAPPDATA% or %AppData%, paths
// with spaces and letters outside ASCII (a user name such as "Núñez Peña"), and the
// system's secure random source.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "app/config.h"

namespace fs = std::filesystem;

namespace {

const std::string kUser = "Núñez Peña";

fs::path utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the temporary folder, removed at the end.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("orvelo-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets environment variables (UTF-8 values; nullopt unsets) and puts them back afterwards.
class Environment {
 public:
  ~Environment() {
    for (auto& [name, value] : saved_) ::_wputenv_s(name.c_str(), value ? value->c_str() : L"");
  }
  void set(const std::wstring& name, const std::optional<fs::path>& value) {
    if (!saved_.count(name)) {
      const wchar_t* old = ::_wgetenv(name.c_str());
      saved_[name] = old ? std::optional<std::wstring>(old) : std::nullopt;
    }
    ::_wputenv_s(name.c_str(), value ? value->wstring().c_str() : L"");
  }

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

TEST(ConfigStoreWindows, DataFolderFromLocalAppDataWithSpaceAndAccents) {
  TempFolder tmp;
  Environment env;
  const fs::path local = tmp.path / utf8(kUser) / "AppData" / "Local";
  env.set(L"LOCALAPPDATA", fs::path(local.wstring() + L"\\"));  // a trailing separator adds none
  auto dir = orvelo::userDataDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(utf8(dir.value()), local / "Orvelo");
  EXPECT_TRUE(fs::is_directory(local / "Orvelo"));

  // First start: the file is made there with a fresh key; the next start reads it back.
  const std::string path = (utf8(dir.value()) / "config.json").string();
  auto first = orvelo::loadConfig(path);
  ASSERT_FALSE(first.err) << first.err->message();
  EXPECT_EQ(readAll(local / "Orvelo" / "config.json"),
            "{\n  \"rtmp_port\": 1935,\n  \"stream_key\": \"" + first.cfg.StreamKey + "\"\n}\n");
  auto again = orvelo::loadConfig(path);
  ASSERT_FALSE(again.err) << again.err->message();
  EXPECT_EQ(again.cfg, first.cfg);

  // Saving replaces the file whole; the device address comes back as saved.
  orvelo::Config changed = first.cfg;
  changed.RemoteURL = "http://192.168.1.20:8080";
  ASSERT_FALSE(orvelo::saveConfig(path, changed));
  EXPECT_EQ(orvelo::loadConfig(path).cfg, changed);
  EXPECT_FALSE(fs::exists(local / "Orvelo" / "config.json.tmp"));

  // The earlier version's files go, with the platform's separator; others stay.
  fs::create_directories(local / "Orvelo" / "runtime");
  for (const char* f : {"runtime\\cloudflared.exe", "runtime\\cloudflared.exe.sha256", "cloudflared.log",
                        "runtime\\mediamtx.exe"})
    std::ofstream(local / "Orvelo" / f) << "x";
  orvelo::removeLegacyTunnelFiles(dir.value());
  EXPECT_FALSE(fs::exists(local / "Orvelo" / "runtime" / "cloudflared.exe"));
  EXPECT_FALSE(fs::exists(local / "Orvelo" / "runtime" / "cloudflared.exe.sha256"));
  EXPECT_FALSE(fs::exists(local / "Orvelo" / "cloudflared.log"));
  EXPECT_TRUE(fs::exists(local / "Orvelo" / "runtime" / "mediamtx.exe"));
}

TEST(ConfigStoreWindows, RoamingFolderWhenLocalAppDataIsEmpty) {
  TempFolder tmp;
  Environment env;
  const fs::path roaming = tmp.path / utf8(kUser) / "AppData" / "Roaming";
  env.set(L"LOCALAPPDATA", std::nullopt);
  env.set(L"AppData", roaming);
  auto dir = orvelo::userDataDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(utf8(dir.value()), roaming / "Orvelo");
  EXPECT_TRUE(fs::is_directory(roaming / "Orvelo"));

  env.set(L"AppData", std::nullopt);
  auto none = orvelo::userDataDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "%AppData% no está definida");
}

TEST(ConfigStoreWindows, MissingFileAndUnreadableFile) {
  TempFolder tmp;
  // A missing folder: the usable record beside the write's error.
  auto missing = orvelo::loadConfig((tmp.path / "absent" / "config.json").string());
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.cfg.RTMPPort, 1935);
  EXPECT_EQ(missing.cfg.StreamKey.size(), 24u);
  // A folder where the file should be is a read error, and the record is not to be used.
  fs::create_directories(tmp.path / "config.json");
  auto folder = orvelo::loadConfig((tmp.path / "config.json").string());
  ASSERT_TRUE(folder.err);
  EXPECT_EQ(folder.err->message().rfind("open ", 0), 0u) << folder.err->message();
  EXPECT_EQ(folder.cfg.RTMPPort, 0);
}

// Numbers too large for a double are read as the C library reads them.
TEST(ConfigStoreWindows, HugeNumbers) {
  TempFolder tmp;
  const fs::path path = tmp.path / "config.json";
  std::ofstream(path, std::ios::binary) << R"({"x":[-1e999,{"y":2E+400}],"stream_key":"k"})";
  auto ok = orvelo::loadConfig(path.string());
  ASSERT_FALSE(ok.err) << ok.err->message();
  EXPECT_EQ(ok.cfg.StreamKey, "k");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"rtmp_port": 1e400})";
  auto bad = orvelo::loadConfig(path.string());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(),
            "config.json no es válido: rtmp_port debe ser un número entero, no el número 1e400");
}

TEST(ConfigStoreWindows, RandomKeysFromTheSystemsSource) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string k = orvelo::randomKey();
    EXPECT_TRUE(std::regex_match(k, std::regex("[A-Za-z0-9_-]{24}"))) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 50u);
}

}  // namespace
