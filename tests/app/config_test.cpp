/*
 * Exercises the settings store against real files in temporary folders: what a load returns for
 * missing, good and broken files, what a save leaves on disk, where the data folder is placed and
 * how keys are drawn. Messages, file text and permission bits are mostly compared exactly, so
 * rewording an error or changing the layout breaks tests here. The decoding rules sit in one table
 * run by a single parameterized test; other tests build their own scenario. Some change the umask,
 * the environment or the working directory, which the whole process shares, and failures needing
 * another user or a sudden death run in forked children.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using orvelo::Config;
using orvelo::testing::EnvGuard;
using orvelo::testing::readFile;
using orvelo::testing::TempDir;
using orvelo::testing::writeFile;

namespace {

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type, so the result
// compares directly with values such as 0600.
unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// regex_match must cover the whole string, so a key of 23 or 25 characters fails, as does one with
// '+', '/' or '=' in it.
bool isFreshKey(const std::string& key) {
  return std::regex_match(key, std::regex("[A-Za-z0-9_-]{24}"));
}

// Runs fn in a child process that has given up root, so that file permissions apply to it
// as they do to an ordinary user. Returns the child's exit status.
template <class Fn>
int asOrdinaryUser(Fn fn) {
  // A gtest failure recorded in the child would never reach the parent, so fn reports through its
  // return value, of which the exit status carries only the low 8 bits.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because once the user ID is given up the process may no longer change
    // its group. _exit skips the exit handlers and stdio buffers inherited from the parent. Status
    // 99 means root could not be dropped; a process that is not root runs fn as it is.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 128 stands for that and cannot be mistaken for
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

TEST(ConfigStore, FirstStartWritesFourLineFileWithFreshKey) {
  TempDir dir;
  // This umask would cut a requested 0600 down to 0400, so the final check passes only if the
  // file's mode is set regardless of the umask. It is restored before the first ASSERT, which
  // would leave the function early.
  mode_t old = ::umask(0277);
  auto loaded = orvelo::loadConfig((dir / "config.json").string());
  ::umask(old);
  ASSERT_FALSE(loaded.err) << loaded.err->message();
  EXPECT_EQ(loaded.cfg.RTMPPort, 1935);
  EXPECT_TRUE(isFreshKey(loaded.cfg.StreamKey)) << loaded.cfg.StreamKey;
  EXPECT_EQ(loaded.cfg.RemoteURL, "");
  // The key on disk must be the one returned, or the next start would use another. An empty
  // RemoteURL gets no line at all.
  EXPECT_EQ(readFile(dir / "config.json"),
            "{\n  \"rtmp_port\": 1935,\n  \"stream_key\": \"" + loaded.cfg.StreamKey + "\"\n}\n");
  EXPECT_EQ(mode(dir / "config.json"), 0600u);
}

// Here the error and the record are both meaningful: the defaults could not be written, yet the
// caller can go on with port 1935 and a fresh key. A file that fails to decode gives an empty
// record instead.
TEST(ConfigStore, MissingFolderIsReportedBesideUsableRecord) {
  TempDir dir;
  auto loaded = orvelo::loadConfig((dir / "absent" / "config.json").string());
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.cfg.RTMPPort, 1935);
  EXPECT_TRUE(isFreshKey(loaded.cfg.StreamKey));
}

// One row of the decoding table. When error is set, port, key and remote are not looked at, so
// those rows just carry fillers.
struct LoadCase {
  const char* name;
  std::string content;
  int64_t port;         // expected port when the load succeeds
  const char* key;      // expected key; nullptr: a fresh one
  const char* remote;
  const char* error;    // expected error prefix; nullptr: success
};

// gtest finds this by argument-dependent lookup and prints the case name in failures rather than
// the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, Decodes) {
  const LoadCase& c = GetParam();
  TempDir dir;
  writeFile(dir / "config.json", c.content);
  auto loaded = orvelo::loadConfig((dir / "config.json").string());
  if (c.error) {
    ASSERT_TRUE(loaded.err) << "loaded port " << loaded.cfg.RTMPPort;
    // rfind with position 0 can match only at the start, which makes this a "begins with" test;
    // the rest of the message stays free.
    EXPECT_EQ(loaded.err->message().rfind(c.error, 0), 0u) << loaded.err->message();
    // A rejected file must not leak half-decoded values, such as a key read before the bad port.
    EXPECT_EQ(loaded.cfg, Config{});
  } else {
    ASSERT_FALSE(loaded.err) << loaded.err->message();
    EXPECT_EQ(loaded.cfg.RTMPPort, c.port);
    if (c.key) EXPECT_EQ(loaded.cfg.StreamKey, c.key);
    else EXPECT_TRUE(isFreshKey(loaded.cfg.StreamKey)) << loaded.cfg.StreamKey;
    EXPECT_EQ(loaded.cfg.RemoteURL, c.remote);
  }
  // Loading never writes the file back.
  EXPECT_EQ(readFile(dir / "config.json"), c.content);
}

const char* kInvalid = "config.json no es válido: ";

// Port 0 or null means the default 1935; 65536 is out of range and quoted back, while 2^63 no
// longer fits int64_t and counts as a decoding error. Names match in any letter case and the last
// one wins. One leading byte order mark is dropped, a second is an error. Keys lose outer blanks,
// U+00A0 and U+3000 included, and an all-blank key is replaced by a fresh one; remote_url is kept
// untouched. Unknown members may hold numbers beyond double range, and a lone surrogate in a key
// becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoad,
    ::testing::Values(
        LoadCase{"EmptyObject", "{}", 1935, nullptr, "", nullptr},
        LoadCase{"TopLevelNull", " null\n", 1935, nullptr, "", nullptr},
        LoadCase{"Full", R"({"rtmp_port": 1936, "stream_key": "abc", "remote_url": "http://h:1"})", 1936, "abc", "http://h:1", nullptr},
        LoadCase{"PortZero", R"({"rtmp_port": 0, "stream_key": "k"})", 1935, "k", "", nullptr},
        LoadCase{"PortMax", R"({"rtmp_port": 65535, "stream_key": "k"})", 65535, "k", "", nullptr},
        LoadCase{"PortTooBig", R"({"rtmp_port": 65536})", 0, nullptr, "", "puerto RTMP inválido: 65536"},
        LoadCase{"PortNegative", R"({"rtmp_port": -1})", 0, nullptr, "", "puerto RTMP inválido: -1"},
        LoadCase{"PortInt64Min", R"({"rtmp_port": -9223372036854775808})", 0, nullptr, "", "puerto RTMP inválido: -9223372036854775808"},
        LoadCase{"PortTwoTo63", R"({"rtmp_port": 9223372036854775808})", 0, nullptr, "", kInvalid},
        LoadCase{"PortString", R"({"rtmp_port": "1935"})", 0, nullptr, "", kInvalid},
        LoadCase{"PortFraction", R"({"rtmp_port": 1935.0})", 0, nullptr, "", kInvalid},
        LoadCase{"PortExponent", R"({"rtmp_port": 1e3})", 0, nullptr, "", kInvalid},
        LoadCase{"PortBool", R"({"rtmp_port": true})", 0, nullptr, "", kInvalid},
        LoadCase{"PortNullKeepsDefault", R"({"rtmp_port": null, "stream_key": "k"})", 1935, "k", "", nullptr},
        LoadCase{"KeyNumber", R"({"stream_key": 5})", 0, nullptr, "", kInvalid},
        LoadCase{"RemoteObject", R"({"remote_url": {}})", 0, nullptr, "", kInvalid},
        LoadCase{"TopLevelArray", "[]", 0, nullptr, "", kInvalid},
        LoadCase{"TopLevelString", "\"x\"", 0, nullptr, "", kInvalid},
        LoadCase{"TrailingText", "{} x", 0, nullptr, "", kInvalid},
        LoadCase{"TwoValues", "{}{}", 0, nullptr, "", kInvalid},
        LoadCase{"Empty", "", 0, nullptr, "", kInvalid},
        LoadCase{"Bom", "\xEF\xBB\xBF{\"stream_key\": \"k\"}", 1935, "k", "", nullptr},
        LoadCase{"BomAlone", "\xEF\xBB\xBF", 0, nullptr, "", kInvalid},
        LoadCase{"TwoBoms", "\xEF\xBB\xBF\xEF\xBB\xBF{}", 0, nullptr, "", kInvalid},
        LoadCase{"TwoBytesNotStripped", "\xEF\xBB", 0, nullptr, "", kInvalid},
        LoadCase{"CapitalKey", R"({"RTMP_PORT": 2000, "Stream_Key": "k"})", 2000, "k", "", nullptr},
        LoadCase{"ExactMatchThenLaterWins", R"({"stream_key": "a", "STREAM_KEY": "b"})", 1935, "b", "", nullptr},
        LoadCase{"LaterExactWins", R"({"STREAM_KEY": "b", "stream_key": "a"})", 1935, "a", "", nullptr},
        LoadCase{"UnknownMembersIgnored", R"({"x": [1, {"rtmp_port": "no"}], "stream_key": "k", "y": true})", 1935, "k", "", nullptr},
        LoadCase{"KeyTrimmed", "{\"stream_key\": \" \\n\\t ab cd \\u00a0\\u3000\"}", 1935, "ab cd", "", nullptr},
        LoadCase{"KeyBlanksOnly", "{\"stream_key\": \" \\r\\n \"}", 1935, nullptr, "", nullptr},
        LoadCase{"EmptyRemoteIsLocal", R"({"stream_key": "k", "remote_url": ""})", 1935, "k", "", nullptr},
        LoadCase{"HugeNumberInUnknownMember", R"({"stream_key":"k","x":1e400})", 1935, "k", "", nullptr},
        LoadCase{"HugeNumbersDeepInUnknownMember", R"({"x":[-1e999,{"y":2E+400}],"stream_key":"k","z":1)" + std::string(400, '0') + "}", 1935, "k", "", nullptr},
        LoadCase{"TinyNumberInUnknownMember", R"({"x":1e-400,"stream_key":"k"})", 1935, "k", "", nullptr},
        LoadCase{"HugePort", R"({"rtmp_port": 1e400})", 0, nullptr, "", "config.json no es válido: rtmp_port debe ser un número entero, no el número 1e400"},
        LoadCase{"HugeKey", R"({"x": 1e999, "stream_key": -2e400})", 0, nullptr, "", "config.json no es válido: stream_key debe ser un texto, no el número -2e400"},
        LoadCase{"LoneSurrogateInUnknownMember", R"({"x":"\udc00","stream_key":"k"})", 1935, "k", "", nullptr},
        LoadCase{"LoneSurrogateAsUnknownName", R"({"\ud800":1,"stream_key":"k"})", 1935, "k", "", nullptr},
        LoadCase{"LoneLowSurrogateInKey", R"({"stream_key":"a\udc00b"})", 1935, "a\uFFFDb", "", nullptr},
        LoadCase{"LoneHighSurrogateAtEndOfKey", R"({"stream_key":"a\uD800"})", 1935, "a\uFFFD", "", nullptr},
        LoadCase{"HighSurrogateBeforeOtherEscape", R"({"stream_key":"\ud800\u0041\ud800\n"})", 1935, "\uFFFDA\uFFFD", "", nullptr},
        LoadCase{"SurrogatePairKept", R"({"stream_key":"\ud83d\ude00 \\udc00"})", 1935, "\U0001F600 \\udc00", "", nullptr},
        LoadCase{"RemoteKeptAsWritten", R"({"stream_key": "k", "remote_url": " x/ "})", 1935, "k", " x/ ", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed file is described in Spanish by its place alone: the file holds the stream
// key, and the description must not show any of it.
TEST(ConfigStore, SyntaxErrorsTellThePlaceOnly) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Bytes count from 1. In the first text the brace is byte 1, the name fills 2 to 13, the value's
  // opening quote is 16 and its closing quote 28, so the stray x is byte 30. The raw control
  // character follows "secreto" in bytes 17 to 23, hence 24.
  const Case cases[] = {
      {R"({"stream_key": "secreto-123" x})", "JSON mal formado en el byte 30"},
      {R"({"stream_key": "secreto-123)", "JSON mal formado: el texto se acaba antes de tiempo"},
      {R"({"stream_key": "secreto-123",})", "JSON mal formado en el byte 30"},
      {"{\"stream_key\": \"secreto\x01\" \"123\"}", "JSON mal formado en el byte 24"},
      {R"({"stream_key": secreto})", "JSON mal formado en el byte 16"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "config.json", c.content);
    auto loaded = orvelo::loadConfig((dir / "config.json").string());
    ASSERT_TRUE(loaded.err) << c.content;
    // Comparing the whole message, not a prefix, is what proves that no part of the key is
    // appended to it.
    EXPECT_EQ(loaded.err->message(), "config.json no es válido: " + c.want) << c.content;
  }
}

TEST(ConfigStore, SaveWritesFixedLayoutAndReadsBack) {
  TempDir dir;
  auto path = (dir / "config.json").string();
  Config cfg{1935, "k\"\\y\n", "http://h:8080/a?x=1&y=<2>"};
  ASSERT_FALSE(orvelo::saveConfig(path, cfg));
  EXPECT_EQ(readFile(path),
            "{\n  \"rtmp_port\": 1935,\n  \"stream_key\": \"k\\\"\\\\y\\n\",\n"
            "  \"remote_url\": \"http://h:8080/a?x=1\\u0026y=\\u003c2\\u003e\"\n}\n");
  auto loaded = orvelo::loadConfig(path);
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg.RemoteURL, cfg.RemoteURL);
  EXPECT_EQ(loaded.cfg.StreamKey, "k\"\\y");  // trimmed of its line feed
}

TEST(ConfigStore, SaveReplacesInvalidUtf8AndKeepsValidText) {
  TempDir dir;
  auto path = (dir / "config.json").string();
  ASSERT_FALSE(orvelo::saveConfig(path, Config{1, "a\xFF\xC3(ñ\x01", ""}));
  EXPECT_EQ(readFile(path), "{\n  \"rtmp_port\": 1,\n  \"stream_key\": \"a\\ufffd\\ufffd(ñ\\u0001\"\n}\n");
}

// An existing file keeps its own mode, here 0644, whereas a newly created one gets 0600.
TEST(ConfigStore, SaveKeepsPermissionsOfExistingFile) {
  TempDir dir;
  auto path = dir / "config.json";
  writeFile(path, "old content that is longer than the new one, to show truncation..........\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(orvelo::saveConfig(path.string(), Config{1935, "k", ""}));
  EXPECT_EQ(mode(path), 0644u);
  EXPECT_EQ(readFile(path), "{\n  \"rtmp_port\": 1935,\n  \"stream_key\": \"k\"\n}\n");
}

TEST(ConfigStore, SaveFollowsSymbolicLinkAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "real");
  writeFile(dir / "real" / "settings.json", "{}");
  ::chmod((dir / "real" / "settings.json").c_str(), 0640);
  // The link's target is relative to the folder holding the link, so the save has to resolve it
  // from there and not from the working directory.
  fs::create_symlink("real/settings.json", dir / "config.json");
  ASSERT_FALSE(orvelo::saveConfig((dir / "config.json").string(), Config{1935, "k", ""}));
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(readFile(dir / "real" / "settings.json"), "{\n  \"rtmp_port\": 1935,\n  \"stream_key\": \"k\"\n}\n");
  EXPECT_EQ(mode(dir / "real" / "settings.json"), 0640u);
  // Counts the entries in the target's folder: one means only settings.json is left after the
  // save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

// A save killed at any moment leaves the settings of the save before or of the save
// itself, never an empty or partial file.
TEST(ConfigStore, KilledSaveLeavesWholeSettings) {
  TempDir dir;
  const auto path = (dir / "config.json").string();
  const Config a{1935, "key-of-the-first-save", ""};
  const Config b{1936, "a-longer-key-of-the-second-save", "http://192.168.0.50:8080"};
  ASSERT_FALSE(orvelo::saveConfig(path, a));
  // The reference texts come from saveConfig itself, so the test does not depend on the layout.
  // They differ in length and content, which makes a truncated or mixed file equal to neither.
  const std::string contentA = readFile(path);
  ASSERT_FALSE(orvelo::saveConfig(path, b));
  const std::string contentB = readFile(path);
  std::srand(static_cast<unsigned>(::getpid()));
  // All trials share one path, so each save also has to cope with whatever the killed one before
  // it left in the folder.
  for (int trial = 0; trial < 150; ++trial) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child saves without end, b first and then alternating, until it is killed after 200 to
      // 3199 microseconds. SIGKILL cannot be caught, so no cleanup runs. The parent waits for the
      // child before reading, so nothing is still writing then.
      for (unsigned i = 0;; ++i) (void)orvelo::saveConfig(path, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(200 + std::rand() % 3000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = readFile(path);
    ASSERT_TRUE(now == contentA || now == contentB) << "trial " << trial << ": \"" << now << "\"";
    auto loaded = orvelo::loadConfig(path);
    ASSERT_FALSE(loaded.err) << loaded.err->message();
  }
}

TEST(ConfigStore, ReadOnlyFileLoadsButSaveFailsAndLeavesItUnchanged) {
  TempDir dir;
  auto path = dir / "config.json";
  const std::string content = R"({"rtmp_port": 1940, "stream_key": "k"})";
  writeFile(path, content);
  ::chmod(path.c_str(), 0444);
  ::chmod(dir.path().c_str(), 0777);
  // Root would ignore the 0444 mode, hence the child. The folder is open to everyone, so creating
  // and renaming files there would succeed; the save must fail because of the file's own mode.
  // Statuses 1, 2 and 3 tell a failed load, an unexpected successful save and an error that does
  // not name the file.
  int status = asOrdinaryUser([&] {
    auto loaded = orvelo::loadConfig(path.string());
    if (loaded.err || loaded.cfg.RTMPPort != 1940) return 1;
    auto err = orvelo::saveConfig(path.string(), Config{1940, "k", "http://h:8080"});
    if (!err) return 2;
    if (err->message().find("config.json") == std::string::npos) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(path), content);
}

TEST(ConfigStore, UnreadableConfigIsAReadError) {
  TempDir dir;
  // A folder in the file's place cannot be read even by root, so this works under any user. The
  // message must name the path but not call the content invalid.
  fs::create_directory(dir / "config.json");
  auto loaded = orvelo::loadConfig((dir / "config.json").string());
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.err->message().find("config.json no es válido"), std::string::npos) << loaded.err->message();
  EXPECT_NE(loaded.err->message().find("config.json"), std::string::npos);
}

TEST(ConfigStore, DataFolderFollowsEnvironment) {
  TempDir dir;
  EnvGuard guard{"LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME"};
  // With this umask a folder made with default permissions would be 0755, so the 0700 checks show
  // that the mode is asked for explicitly, on the missing parent as well as on the last folder.
  mode_t old = ::umask(022);

  ::setenv("LOCALAPPDATA", ((dir / "local").string() + "/").c_str(), 1);
  auto a = orvelo::userDataDir();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a.value(), (dir / "local" / "Orvelo").string());
  EXPECT_EQ(mode(dir / "local"), 0700u);
  EXPECT_EQ(mode(a.value()), 0700u);

  ::setenv("LOCALAPPDATA", "", 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  // An empty LOCALAPPDATA counts as unset and the next variable is used. The order is
  // LOCALAPPDATA, XDG_CONFIG_HOME, then .config under HOME; with none of them the call fails.
  auto b = orvelo::userDataDir();
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value(), (dir / "xdg" / "Orvelo").string());

  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  auto c = orvelo::userDataDir();
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value(), (dir / "home" / ".config" / "Orvelo").string());

  ::unsetenv("HOME");
  EXPECT_FALSE(orvelo::userDataDir());

  // An existing folder is used as it is.
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  ::chmod(a.value().c_str(), 0750);
  ASSERT_TRUE(orvelo::userDataDir());
  // The folder was changed to 0750 before the call, so this shows that permissions chosen by the
  // user are not reset to 0700.
  EXPECT_EQ(mode(a.value()), 0750u);
  ::umask(old);
}

TEST(ConfigStore, RelativeBaseGivesAnAbsoluteDataFolder) {
  TempDir dir;
  EnvGuard guard{"LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME"};
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    const char* localAppData;  // nullptr: unset
    const char* home;
    fs::path want;
  };
  // "./a/../b/" must come out as plain b under the working directory, with dots and trailing slash
  // gone, though no folder a was made by the test. An empty LOCALAPPDATA with HOME set to "." ends
  // in .config right under that directory.
  const Case cases[] = {
      {"local", "unused", dir / "local" / "Orvelo"},
      {"./a/../b/", "unused", dir / "b" / "Orvelo"},
      {nullptr, "home", dir / "home" / ".config" / "Orvelo"},
      {"", ".", dir / ".config" / "Orvelo"},
  };
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& c : cases) {
    c.localAppData ? ::setenv("LOCALAPPDATA", c.localAppData, 1) : ::unsetenv("LOCALAPPDATA");
    ::setenv("HOME", c.home, 1);
    auto got = orvelo::userDataDir();
    // EXPECT rather than ASSERT, so a failing case still reaches the line that restores the
    // working directory. The && order keeps value() from being called on a failed result.
    EXPECT_TRUE(got && got.value() == c.want.string() && fs::is_directory(c.want))
        << (got ? got.value() : got.error().message()) << " for " << c.want;
  }
  fs::current_path(cwd);
}

TEST(ConfigStore, RemovesOnlyTheEarlierVersionsFiles) {
  TempDir dir;
  fs::create_directories(dir / "runtime" / "cloudflared");  // an empty folder of that name goes too
  for (auto f : {"runtime/cloudflared.exe", "runtime/cloudflared.exe.sha256", "runtime/cloudflared.sha256",
                 "cloudflared.log", "runtime/mediamtx", "config.json"})
    writeFile(dir / f, "x");
  orvelo::removeLegacyTunnelFiles(dir.path().string());
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(fs::relative(e.path(), dir.path()).string());
  // Directory iteration has no fixed order, so the names are sorted before comparison. The runtime
  // folder remains because it still holds mediamtx.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "runtime", "runtime/mediamtx"}));
  orvelo::removeLegacyTunnelFiles(dir.path().string());  // nothing left to remove: no failure
}

TEST(ConfigStore, RandomKeysAreFreshUrlSafeTexts) {
  auto a = orvelo::randomKey(), b = orvelo::randomKey();
  EXPECT_TRUE(isFreshKey(a)) << a;
  // With 64 possible characters in 24 places, two equal keys by chance are practically impossible.
  EXPECT_NE(a, b);
}

// gtest runs suites whose name ends in DeathTest before the others. The threadsafe style starts
// the test program anew for the statement instead of continuing in a plain fork.
TEST(ConfigStoreDeathTest, FailingRandomSourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler turns a normal exit into status 7, so only an ending that skips exit handlers can
  // give the expected 1. The text is matched against the child's standard error and includes the
  // description of EIO, the error forced on getrandom.
  EXPECT_EXIT(
      {
        // Exit-time handlers are not run: other threads may still be using what they
        // would tear down.
        std::atexit([] { std::_Exit(7); });
        orvelo::testing::failSyscall(SYS_getrandom, EIO);
        orvelo::randomKey();
      },
      ::testing::ExitedWithCode(1), "no se pudo generar la stream key: Input/output error");
}
