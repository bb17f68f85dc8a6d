// What the files unit decides alike on every system: where per-user settings live.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace orvelo {
namespace {

#ifdef _WIN32
// The variable the fallback folder is read from. Its name differs by system, so the test below
// sets and clears it through this constant.
constexpr const char* kConfigVariable = "AppData";
constexpr const char* kConfigFolder = "C:\\Users\\Usuario\\AppData\\Roaming";
constexpr const char* kLocal = "C:\\Users\\Usuario\\AppData\\Local";
#else
constexpr const char* kConfigVariable = "XDG_CONFIG_HOME";
constexpr const char* kConfigFolder = "/home/usuario/.config";
constexpr const char* kLocal = "/home/usuario/local";
#endif

// LOCALAPPDATA is consulted on every system here, not just Windows. An empty value counts as
// unset: both "" and nullptr must lead to kConfigFolder joined with "Prog", while kLocal wins when
// it is present.
TEST(UserSettingsDir, LocalAppDataWhenSetAndNotEmptyElseTheConfigurationFolder) {
  testing::EnvGuard guard{"LOCALAPPDATA", kConfigVariable};
  testing::setEnv(kConfigVariable, kConfigFolder);
  struct Case {
    const char* localAppData;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {kLocal, joinPath(kLocal, "Prog")},
      {"", joinPath(kConfigFolder, "Prog")},
      {nullptr, joinPath(kConfigFolder, "Prog")},
  };
  for (const auto& c : cases) {
    testing::setEnv("LOCALAPPDATA", c.localAppData);
    auto got = userSettingsDir("Prog");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value(), c.want) << "LOCALAPPDATA=" << (c.localAppData ? c.localAppData : "(unset)");
  }

  // Neither variable: the configuration folder's own error.
  testing::setEnv("LOCALAPPDATA", nullptr);
  testing::setEnv(kConfigVariable, nullptr);
#ifndef _WIN32
  // Outside Windows, HOME still yields a configuration folder once XDG_CONFIG_HOME is gone, so it
  // has to be cleared too before the lookup can fail.
  testing::EnvGuard home{"HOME"};
  testing::setEnv("HOME", nullptr);
#endif
  EXPECT_FALSE(userSettingsDir("Prog"));
}

}  // namespace
}  // namespace orvelo
