// Files on Windows under a folder whose name has a space and non-ASCII letters, as a
// user folder such as "C:\Users\Usuario Núñez" has: UTF-8 inside, UTF-16 at the system.
// Winsock before windows.h, as the test helpers use it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace orvelo {
namespace {

using testing::TempDir;

// The fixture only composes the path. Nothing below tmp exists until a test calls makeDirs(base,
// ...), and tmp must stay declared before base, whose initializer reads it.
class FilesWindows : public ::testing::Test {
 protected:
  TempDir tmp{"files"};
  std::string base = tmp.path().string() + "\\Usuario Núñez\\AppData\\Local";

  // The name as the system lists it, read back in UTF-16.
  bool listedAs(const std::wstring& wide) { return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(FilesWindows, NonAsciiPathsReachTheSystemAsTheirLetters) {
  const std::string dir = joinPath(base, "Orvelo");
  // makeDirs, writeFileWhole and the renames return an Err that is true on failure, so
  // ASSERT_FALSE here means success.
  ASSERT_FALSE(makeDirs(dir, 0700));
  ASSERT_FALSE(makeDirs(dir, 0700)) << "an existing folder is used unchanged";
  const std::string file = joinPath(dir, "configuración.json");
  ASSERT_FALSE(writeFileWhole(file, "{}\n", 0600, /*durable=*/true));
  // The expected name is spelled in UTF-16 escapes and looked up directly. If the unit passed its
  // UTF-8 bytes on as some other encoding, writing and reading back would still agree with each
  // other, and only this check would notice the wrong name on disk.
  EXPECT_TRUE(listedAs(tmp.path().wstring() + L"\\Usuario N\u00fa\u00f1ez\\AppData\\Local\\Orvelo\\configuraci\u00f3n.json"));
  auto back = readFileWhole(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), "{}\n");
  EXPECT_TRUE(pathExists(file));
  EXPECT_EQ(joinPath(dir + "\\", "x"), dir + "\\x") << "no doubled separator";
}

TEST_F(FilesWindows, AbsolutePathsKeepTheLettersAndResolveDots) {
  // "\.\" drops out and "Orvelo\.." cancels itself, leaving base\Orvelo. None of these folders has
  // been created, so the path must resolve without existing.
  EXPECT_EQ(absolutePath(base + "\\.\\Orvelo\\..\\Orvelo").value(), joinPath(base, "Orvelo"));
  // Forward slashes become backslashes and the doubled one collapses to a single separator.
  EXPECT_EQ(absolutePath("C:/Users/Usuario Núñez/AppData/Local//Orvelo").value(),
            "C:\\Users\\Usuario Núñez\\AppData\\Local\\Orvelo");
}

TEST_F(FilesWindows, RenameReplacesAnExistingFileAndReplaceWholeLeavesNoTemporary) {
  ASSERT_FALSE(makeDirs(base, 0700));
  const std::string a = joinPath(base, "nuevo.tmp"), b = joinPath(base, "mediamtx.exe");
  ASSERT_FALSE(writeFileWhole(a, "new", 0700));
  ASSERT_FALSE(writeFileWhole(b, "old", 0700));
  // Both files exist at this point. Afterwards b holds "new" and the name a is gone, which is why
  // a has to be written again for the blocked case below.
  ASSERT_FALSE(renameReplacing(a, b));
  EXPECT_EQ(readFileWhole(b).value(), "new");
  EXPECT_FALSE(pathExists(a));

  ASSERT_FALSE(replaceFileWhole(b, "newer", 0600));
  EXPECT_EQ(readFileWhole(b).value(), "newer");
  // The temporary name checked is the target's plus ".tmp", here mediamtx.exe.tmp, next to the
  // target.
  EXPECT_FALSE(pathExists(b + ".tmp"));

  // A target held open without sharing cannot be replaced; the error names both paths.
  HANDLE held = CreateFileW(tmp.path().wstring().append(L"\\Usuario N\u00fa\u00f1ez\\AppData\\Local\\mediamtx.exe").c_str(),
                            GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(writeFileWhole(a, "blocked", 0700));
  Err e = renameReplacing(a, b);
  // Closed before the assertions: an early return would otherwise leave the handle open, and with
  // a share mode of 0 the read of b at the end would be refused.
  CloseHandle(held);
  ASSERT_TRUE(e);
  const std::string prefix = "rename " + a + " " + b + ": ";
  // Only the prefix is compared, because the system's own wording follows it and can vary with the
  // language.
  EXPECT_EQ(e->message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(readFileWhole(b).value(), "newer");
}

TEST_F(FilesWindows, AppendFileAddsAtTheEnd) {
  ASSERT_FALSE(makeDirs(base, 0700));
  const std::string log = joinPath(base, "mediamtx.log");
  ASSERT_FALSE(writeFileWhole(log, "uno\n", 0600));
  for (const char* line : {"dos\n", "tres\n"}) {
    // The file is opened afresh for each line. Without append behaviour each open would start
    // writing at offset 0, and "dos\n" would overwrite "uno\n" instead of following it.
    auto f = AppendFile::open(log, 0600);
    ASSERT_TRUE(f) << f.error().message();
    DWORD n = 0;
    // The byte count must be supplied because no OVERLAPPED structure is passed.
    ASSERT_TRUE(WriteFile(f.value().handle(), line, static_cast<DWORD>(strlen(line)), &n, nullptr));
  }
  EXPECT_EQ(readFileWhole(log).value(), "uno\ndos\ntres\n");
}

TEST_F(FilesWindows, FailuresNameThePath) {
  ASSERT_FALSE(makeDirs(base, 0700));
  const std::string file = joinPath(base, "a file");
  ASSERT_FALSE(writeFileWhole(file, "", 0600));
  // The file is where a folder should be: the error names it.
  Err e = makeDirs(joinPath(file, "inside"), 0700);
  ASSERT_TRUE(e);
  // The request was for "a file\inside", but the message stops at "a file", the component that
  // blocks the way.
  EXPECT_EQ(e->message().substr(0, ("mkdir " + file + ": ").size()), "mkdir " + file + ": ");
  auto r = readFileWhole(joinPath(base, "missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().substr(0, ("open " + joinPath(base, "missing") + ": ").size()),
            "open " + joinPath(base, "missing") + ": ");
}

TEST(EnvironmentWindows, VariablesAreReadAsUtf8AndAppDataIsTheConfigurationFolder) {
  testing::EnvGuard guard{"ORVELO_WIDE", "AppData"};
  // Set through the wide call, so the accented letters enter the environment without any
  // conversion by the code under test.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORVELO_WIDE", L"C:\\Users\\Usuario N\u00fa\u00f1ez"));
  EXPECT_EQ(envVar("ORVELO_WIDE"), "C:\\Users\\Usuario Núñez");
  // An unset variable reads as an empty string, not as an error.
  EXPECT_EQ(envVar("ORVELO_NOT_SET_ANYWHERE"), "");

  ASSERT_TRUE(SetEnvironmentVariableW(L"AppData", L"C:\\Users\\Usuario N\u00fa\u00f1ez\\AppData\\Roaming"));
  auto dir = userConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.value(), "C:\\Users\\Usuario Núñez\\AppData\\Roaming");
  // A null value deletes the variable, and userConfigDir then reports an error instead of an empty
  // path.
  ASSERT_TRUE(SetEnvironmentVariableW(L"AppData", nullptr));
  EXPECT_FALSE(userConfigDir());
}

}  // namespace
}  // namespace orvelo
