// Installing the media server on Windows: mediamtx.exe with its record under a user
// folder with non-ASCII letters, and a target that another program holds open.
// Winsock before windows.h, as the test helpers use it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "../platform/test_support.h"
#include "base/sha256.h"
#include "engine/provision.h"
#include "platform/files.h"
#include "base/utf16_windows.h"
#include "test_image.h"

namespace orvelo {
namespace {

TEST(EnsureBinaryWindows, InstallsTheExeAndItsRecordUnderAUnicodeFolder) {
  testing::TempDir tmp("install");
  const std::string data = tmp.path().string() + "\\Usuario Núñez\\Orvelo";
  const std::string exe = data + "\\runtime\\mediamtx.exe";
  auto r = ensureBinary(data, "mediamtx", testChildImage());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), exe);
  EXPECT_EQ(readFileWhole(exe + ".sha256").value(), sha256Hex(testChildImage()));
  EXPECT_FALSE(pathExists(exe + ".tmp"));
  EXPECT_NE(GetFileAttributesW(widen(exe).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(EnsureBinaryWindows, ATargetHeldOpenWithoutSharingFailsTheRenameAndLeavesNoTemporary) {
  testing::TempDir tmp("held");
  const std::string data = tmp.path().string() + "\\Orvelo";
  const std::string exe = data + "\\runtime\\mediamtx.exe";
  ASSERT_FALSE(makeDirs(data + "\\runtime", 0700));
  ASSERT_FALSE(writeFileWhole(exe, "an older server", 0700));
  HANDLE held = CreateFileW(widen(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = ensureBinary(data, "mediamtx", testChildImage());
  CloseHandle(held);
  ASSERT_FALSE(r);
  const std::string prefix = "no se pudo instalar el motor mediamtx: rename " + exe + ".tmp " + exe + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
  EXPECT_FALSE(pathExists(exe + ".tmp"));
  EXPECT_FALSE(pathExists(exe + ".sha256"));
  EXPECT_EQ(readFileWhole(exe).value(), "an older server");
}

}  // namespace
}  // namespace orvelo
