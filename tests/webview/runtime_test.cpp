// Finding the WebView2 runtime: versions, and the loader's sources in its order (a
// fixed-version folder from the environment or the policy, EdgeUpdate's ClientState and
// Clients registrations per machine and per user), with real registry keys and folders.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf16_windows.h"
#include "shell/webview2_version.h"
#include "shell/webview_windows.h"
#include "webview_test_support.h"

namespace orvelo {
namespace {

TEST(RuntimeVersion, ParsesFourNumbersAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<RuntimeVersion> version;
  };
  // Each number must fit in 32 bits: 4294967295 is the largest accepted and 4294967296 is refused
  // rather than wrapped to 0. Exactly four numbers are needed, with no sign, space, empty part or
  // trailing dot.
  const Case cases[] = {
      {"94.0.992.31", RuntimeVersion{94, 0, 992, 31}},
      {"120.0.2210.55", RuntimeVersion{120, 0, 2210, 55}},
      {"0.0.0.0", RuntimeVersion{0, 0, 0, 0}},
      {"4294967295.0.0.1", RuntimeVersion{4294967295u, 0, 0, 1}},
      {"4294967296.0.0.1", std::nullopt},
      {"94.0.992", std::nullopt},
      {"94.0.992.31.1", std::nullopt},
      {"94.0..31", std::nullopt},
      {"94.0.992.31.", std::nullopt},
      {" 94.0.992.31", std::nullopt},
      {"94.0.992.-31", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRuntimeVersion(c.text), c.version) << c.text;
  EXPECT_EQ(runtimeVersionText(RuntimeVersion{94, 0, 992, 31}), "94.0.992.31");
}

TEST(RuntimeVersion, ComparesNumberByNumber) {
  EXPECT_LT(*parseRuntimeVersion("94.0.992.30"), kMinimumRuntimeVersion);
  EXPECT_LT(*parseRuntimeVersion("93.9999.9999.9999"), kMinimumRuntimeVersion);
  EXPECT_GE(*parseRuntimeVersion("94.0.992.31"), kMinimumRuntimeVersion);
  EXPECT_GT(*parseRuntimeVersion("94.0.1000.0"), kMinimumRuntimeVersion);  // not compared as text
  EXPECT_GT(*parseRuntimeVersion("100.0.0.0"), kMinimumRuntimeVersion);
}

// The registry keys where the loader looks, as Windows keeps them: EdgeUpdate's per
// machine in the 32-bit view (WOW6432Node), the policy in the program's own view.
constexpr const wchar_t* kPolicy = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
// WOW6432Node is spelled out in the path, so the registry calls below need no flag to choose the
// 32-bit view. The per-user paths have no such part, which is why put has to choose a path by root
// as well as by source.
constexpr const wchar_t* kMachineClientState =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kUserClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kMachineClients =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kUserClients =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A registry key's values, taken before the tests change it and put back afterwards.
class SavedKey {
 public:
  // Takes the copy at once, so the object must exist before the first change to the key. A key
  // that cannot be opened counts as absent, and the destructor will then leave it deleted. The key
  // text is kept as a pointer and must outlive the object, as the constants above do.
  SavedKey(HKEY root, const wchar_t* key) : root_(root), key_(key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root_, key_, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    existed_ = true;
    for (DWORD i = 0;; ++i) {
      // A registry value name has at most 16383 characters; the extra one is for the terminator.
      wchar_t name[16384];
      DWORD nameLength = 16384, type = 0, bytes = 0;
      // This first call passes no data buffer, so it gives the name, the type and the size in
      // bytes, from which the buffer is made. The loop has no count to go by: it ends when the
      // call fails, as it does once the index is past the last value.
      if (RegEnumValueW(opened, i, name, &nameLength, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) break;
      Value value{std::wstring(name, nameLength), type, std::vector<BYTE>(bytes)};
      // The first call replaced the capacity with the length of the name it found. Without this
      // reset the second call would be told that the buffer has no room for the terminator and
      // would fail, leaving the data all zeros.
      nameLength = 16384;
      RegEnumValueW(opened, i, name, &nameLength, nullptr, &type, value.data.data(), &bytes);
      values_.push_back(std::move(value));
    }
    RegCloseKey(opened);
  }
  // Clears first, so that values added by the tests do not stay beside the restored ones. A key
  // that was absent at the start is then already as it was.
  ~SavedKey() {
    clear();
    if (!existed_) return;
    HKEY opened = nullptr;
    // The key has just been deleted, so it has to be created again, not merely opened. A failure
    // is reported with ADD_FAILURE because a destructor has no result to return, and the machine
    // would otherwise be left changed in silence.
    if (RegCreateKeyExW(root_, key_, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "could not restore " << narrow(key_);
      return;
    }
    for (const Value& v : values_) {
      // Type and raw bytes go back as they were read, so numbers and binary values survive as well
      // as texts.
      RegSetValueExW(opened, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    }
    RegCloseKey(opened);
  }
  // A copy would clear and restore the same key a second time when destroyed.
  SavedKey(const SavedKey&) = delete;
  SavedKey& operator=(const SavedKey&) = delete;

  // Changes the registry but not the saved values, so it can be called before every case and on
  // the fixture's const array. The results are ignored because the key is often absent already.
  void clear() const {
    RegDeleteTreeW(root_, key_);
    RegDeleteKeyW(root_, key_);
  }

 private:
  struct Value {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
  };
  HKEY root_;
  const wchar_t* key_;
  // Tells a key that existed without values, which must be created again, from one that was
  // absent; values_ is empty for both.
  bool existed_ = false;
  std::vector<Value> values_;
};

// What a case puts where the loader looks. Folders may name %BIN% (the folder of this
// program, which holds the stand-in runtimes) and %SCRATCH% (a folder of the case's own).
enum class Source { Environment, Policy, ClientState, Clients };
enum class Dll {
  None,       // no client DLL
  Versioned,  // ClientState: in the folder; Clients: in <location>\<pv>
  InLocation  // Clients: in <location> itself
};
struct Entry {
  Source source;
  HKEY root = nullptr;  // the registry's sources: HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER
  std::wstring folder{};  // the folder named (Clients: "location"); made when under %SCRATCH%
  std::wstring name{};    // Policy: the value's name (%PROGRAM%: this program's file name)
  std::wstring pv{};      // Clients: the version
  Dll dll = Dll::Versioned;  // ClientState, Clients: an empty file stands for the client DLL
};

// put compares an entry's root with this to choose between the machine's and the user's key paths.
const HKEY kMachine = HKEY_LOCAL_MACHINE;
const HKEY kUser = HKEY_CURRENT_USER;

Entry environment(const wchar_t* folder) { return {.source = Source::Environment, .folder = folder}; }
Entry policy(HKEY root, const wchar_t* name, const wchar_t* folder) {
  // Designated initializers must follow the order of the members, so folder stands before name
  // here although the parameters come the other way round.
  return {.source = Source::Policy, .root = root, .folder = folder, .name = name};
}
Entry clientState(HKEY root, const wchar_t* folder, Dll dll = Dll::Versioned) {
  return {.source = Source::ClientState, .root = root, .folder = folder, .dll = dll};
}
// The location travels in the entry's folder member, so it is expanded and created like the
// folders of the other sources.
Entry clients(HKEY root, const wchar_t* location, const wchar_t* pv, Dll dll = Dll::Versioned) {
  return {.source = Source::Clients, .root = root, .folder = location, .pv = pv, .dll = dll};
}

// What the search gives: a runtime (its folder, version, and whether it is a fixed-version
// one), or an error that holds `error` (which may name %SCRATCH% too).
struct Outcome {
  // An empty error means that a runtime is expected. The other members are compared only in that
  // case, so refused leaves them at their defaults.
  std::wstring folder{};
  std::string version{};
  bool fixed = false;
  std::string error{};
};
Outcome fixedVersion(const wchar_t* folder, const char* version) {
  return {.folder = folder, .version = version, .fixed = true};
}
Outcome installed(const wchar_t* folder, const char* version) { return {.folder = folder, .version = version}; }
Outcome refused(std::string error) { return {.error = std::move(error)}; }

struct Case {
  const char* what;
  std::vector<Entry> entries;
  Outcome outcome;
};

// Must stay above kCases, whose rows are built from it when the program starts: objects of one
// source file are initialized in the order they are written. The test also looks for this text in
// every refusal, so a row's own error need only hold what is particular to it.
const std::string kNeededText = "Orvelo necesita el WebView2 Runtime de Microsoft (94.0.992.31 o posterior)";

const Case kCases[] = {
    {"nothing anywhere", {}, refused(kNeededText + " y no está instalado")},

    // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: a fixed-version runtime, its version from the DLL.
    {"environment, absolute", {environment(L"%BIN%\\webview2-standin")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},
    {"environment, relative to the program's folder", {environment(L"webview2-standin")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},
    {"environment without the client DLL, over an install that would do",
     {environment(L"%SCRATCH%\\empty"), clients(kUser, L"%SCRATCH%\\user", L"120.0.2210.55")},
     refused("la carpeta %SCRATCH%\\empty de WEBVIEW2_BROWSER_EXECUTABLE_FOLDER no contiene "
             "EBWebView\\x64\\EmbeddedBrowserWebView.dll")},
    {"environment too old", {environment(L"%BIN%\\webview2-old")}, refused("es la versión 90.0.818.66")},
    {"environment before the policy",
     {environment(L"%BIN%\\webview2-standin"), policy(kMachine, L"*", L"%BIN%\\webview2-old")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},

    // The BrowserExecutableFolder policy: per machine, then per user; this program's value,
    // then every program's.
    {"machine policy for this program", {policy(kMachine, L"%PROGRAM%", L"%BIN%\\webview2-standin")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},
    {"user policy for every program, relative", {policy(kUser, L"*", L"webview2-standin")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},
    {"policy for another program only",
     {policy(kMachine, L"otro.exe", L"%BIN%\\webview2-old"), clients(kUser, L"%SCRATCH%\\user", L"110.0.1587.41")},
     installed(L"%SCRATCH%\\user\\110.0.1587.41", "110.0.1587.41")},
    {"this program's value before every program's",
     {policy(kMachine, L"*", L"%SCRATCH%\\empty"), policy(kMachine, L"%PROGRAM%", L"%BIN%\\webview2-standin")},
     fixedVersion(L"%BIN%\\webview2-standin", "120.0.2210.55")},
    {"machine policy before user policy",
     {policy(kMachine, L"*", L"%BIN%\\webview2-old"), policy(kUser, L"%PROGRAM%", L"%BIN%\\webview2-standin")},
     refused("es la versión 90.0.818.66")},
    {"policy without the client DLL, over an install that would do",
     {policy(kUser, L"%PROGRAM%", L"%SCRATCH%\\empty"), clientState(kMachine, L"%SCRATCH%\\machine\\120.0.2210.91")},
     refused("de la directiva BrowserExecutableFolder no contiene EBWebView\\x64\\EmbeddedBrowserWebView.dll")},

    // EdgeUpdate's ClientState: the version folder, whose name is the version.
    {"machine ClientState", {clientState(kMachine, L"%SCRATCH%\\machine\\Application\\120.0.2210.91")},
     installed(L"%SCRATCH%\\machine\\Application\\120.0.2210.91", "120.0.2210.91")},
    {"user ClientState, with a trailing separator",
     {clientState(kUser, L"%SCRATCH%\\user\\Application\\119.0.2151.58\\")},
     installed(L"%SCRATCH%\\user\\Application\\119.0.2151.58", "119.0.2151.58")},
    {"machine ClientState before user ClientState",
     {clientState(kUser, L"%SCRATCH%\\user\\121.0.2277.83"), clientState(kMachine, L"%SCRATCH%\\machine\\120.0.2210.91")},
     installed(L"%SCRATCH%\\machine\\120.0.2210.91", "120.0.2210.91")},
    {"machine ClientState too old, user ClientState new enough",
     {clientState(kMachine, L"%SCRATCH%\\machine\\94.0.992.30"), clientState(kUser, L"%SCRATCH%\\user\\110.0.1587.41")},
     installed(L"%SCRATCH%\\user\\110.0.1587.41", "110.0.1587.41")},
    {"ClientState before Clients",
     {clients(kMachine, L"%SCRATCH%\\clients", L"121.0.2277.83"), clientState(kUser, L"%SCRATCH%\\state\\120.0.2210.91")},
     installed(L"%SCRATCH%\\state\\120.0.2210.91", "120.0.2210.91")},
    {"ClientState without the client DLL, or not named for a version",
     {clientState(kMachine, L"%SCRATCH%\\machine\\120.0.2210.91", Dll::None),
      clientState(kUser, L"%SCRATCH%\\user\\actual"), clients(kUser, L"%SCRATCH%\\clients", L"110.0.1587.41")},
     installed(L"%SCRATCH%\\clients\\110.0.1587.41", "110.0.1587.41")},

    // EdgeUpdate's Clients: the location with a folder per version, or the version's own.
    {"machine Clients", {clients(kMachine, L"%SCRATCH%\\machine", L"120.0.2210.55")},
     installed(L"%SCRATCH%\\machine\\120.0.2210.55", "120.0.2210.55")},
    {"machine Clients before user Clients",
     {clients(kUser, L"%SCRATCH%\\user", L"121.0.2277.83"), clients(kMachine, L"%SCRATCH%\\machine", L"120.0.2210.55")},
     installed(L"%SCRATCH%\\machine\\120.0.2210.55", "120.0.2210.55")},
    {"user Clients whose location holds the client DLL",
     {clients(kUser, L"%SCRATCH%\\user\\120.0.2210.55", L"120.0.2210.55", Dll::InLocation)},
     installed(L"%SCRATCH%\\user\\120.0.2210.55", "120.0.2210.55")},
    {"machine Clients too old, user Clients new enough",
     {clients(kMachine, L"%SCRATCH%\\machine", L"94.0.992.30"), clients(kUser, L"%SCRATCH%\\user", L"120.0.2210.55")},
     installed(L"%SCRATCH%\\user\\120.0.2210.55", "120.0.2210.55")},
    {"removed per user (pv 0.0.0.0), too old per machine",
     {clients(kMachine, L"%SCRATCH%\\machine", L"94.0.992.30"), clients(kUser, L"%SCRATCH%\\user", L"0.0.0.0", Dll::None)},
     refused("; el instalado es la versión 94.0.992.30")},
    {"too old everywhere: the newest is named",
     {clientState(kMachine, L"%SCRATCH%\\state\\90.0.818.66"), clients(kUser, L"%SCRATCH%\\user", L"93.0.961.52")},
     refused("; el instalado es la versión 93.0.961.52")},
    {"registered without the client DLL",
     {clients(kUser, L"%SCRATCH%\\user", L"121.0.0.0", Dll::None),
      clientState(kMachine, L"%SCRATCH%\\machine\\121.0.0.0", Dll::None)},
     refused(kNeededText + " y no está instalado")},
};

// Writes under HKEY_LOCAL_MACHINE as well as HKEY_CURRENT_USER, so the account that runs it needs
// the right to change both.
class RuntimeDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    // Relative folders must be taken from the program's folder, not this one.
    working_.resize(GetCurrentDirectoryW(0, nullptr));
    // The first call returns the size with the terminator and this one the length without it: for
    // C:\tmp, 7 and then 6. The second resize therefore drops the terminator from the string.
    working_.resize(GetCurrentDirectoryW(static_cast<DWORD>(working_.size()), working_.data()));
    ASSERT_TRUE(SetCurrentDirectoryW(scratch_.c_str()));
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    // Must come before the removal, since Windows does not delete a folder that is a process's
    // current directory.
    SetCurrentDirectoryW(working_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  // Uses caseFolder_ as it is at the time of the call, so the test sets that first. In the fourth
  // case, index 3, %SCRATCH%\empty becomes the folder "empty" inside the folder "3" of scratch_.
  std::wstring expand(std::wstring text) const {
    wchar_t path[MAX_PATH];
    const std::filesystem::path program(std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH)));
    const std::pair<std::wstring, std::wstring> tokens[] = {{L"%BIN%", program.parent_path().wstring()},
                                                            {L"%SCRATCH%", caseFolder_.wstring()},
                                                            {L"%PROGRAM%", program.filename().wstring()}};
    for (const auto& [token, value] : tokens) {
      // The search starts again from the beginning after each replacement, which handles repeated
      // tokens but would never end if a value contained its own token.
      for (size_t at; (at = text.find(token)) != std::wstring::npos;) text.replace(at, token.size(), value);
    }
    return text;
  }

  static void setText(HKEY root, const wchar_t* key, const std::wstring& name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(root, key, name.c_str(), REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS)
        << narrow(key);
  }

  // The file holds a single zero byte and so carries no version of its own; for the registered
  // installs the expected version comes from the folder's name or from pv.
  static void placeDll(const std::filesystem::path& folder) {
    const std::filesystem::path x64 = folder / L"EBWebView" / L"x64";
    std::filesystem::create_directories(x64);
    std::ofstream(x64 / L"EmbeddedBrowserWebView.dll").put('\0');
  }

  void put(const Entry& e) {
    const std::wstring folder = expand(e.folder);
    // The test is on the text before expansion. Folders under %BIN% must already be there, and a
    // relative one is left for the search to resolve.
    if (e.folder.starts_with(L"%SCRATCH%")) std::filesystem::create_directories(folder);
    const bool machine = e.root == kMachine;
    switch (e.source) {
      case Source::Environment:
        ASSERT_TRUE(SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder.c_str()));
        break;
      case Source::Policy:
        // The policy path is the same text under both roots, so only the root differs. The name is
        // expanded too, because %PROGRAM% stands for this program's file name.
        setText(e.root, kPolicy, expand(e.name), folder);
        break;
      case Source::ClientState:
        if (e.dll == Dll::Versioned) placeDll(folder);
        setText(e.root, machine ? kMachineClientState : kUserClientState, L"EBWebView", folder);
        break;
      case Source::Clients:
        if (e.dll == Dll::Versioned) placeDll(std::filesystem::path(folder) / e.pv);
        if (e.dll == Dll::InLocation) placeDll(folder);
        setText(e.root, machine ? kMachineClients : kUserClients, L"pv", e.pv);
        setText(e.root, machine ? kMachineClients : kUserClients, L"location", folder);
        break;
    }
  }

  std::filesystem::path scratch_ = scratchFolder(L"runtime");
  std::filesystem::path caseFolder_;  // %SCRATCH%: a fresh folder for each case
  std::wstring working_;
  // Built with the fixture, before SetUp runs, and destroyed after TearDown, so the keys are put
  // back even when an assertion ends the test early. A new key written by put needs an entry here,
  // or it would be neither cleared between cases nor restored.
  const SavedKey saved_[6] = {{HKEY_LOCAL_MACHINE, kPolicy},         {HKEY_CURRENT_USER, kPolicy},
                              {HKEY_LOCAL_MACHINE, kMachineClientState}, {HKEY_CURRENT_USER, kUserClientState},
                              {HKEY_LOCAL_MACHINE, kMachineClients},     {HKEY_CURRENT_USER, kUserClients}};
};

TEST_F(RuntimeDiscovery, InTheLoadersOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The row's index names its folder, so files planted for one case cannot satisfy the search in
    // another.
    caseFolder_ = scratch_ / std::to_wstring(&c - kCases);
    // Without this and the reset of the variable below, an entry of an earlier case could win over
    // those of the current one.
    for (const SavedKey& key : saved_) key.clear();
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    for (const Entry& e : c.entries) put(e);
    auto runtime = findWebViewRuntime();
    const Outcome& expected = c.outcome;
    // True when one side has a runtime and the other an error. The branch reports what was really
    // found, and so the branches after it can read value() or error() knowing which one is there.
    if (expected.error.empty() != runtime.ok()) {
      ADD_FAILURE() << (runtime.ok() ? "found " + narrow(runtime.value().folder) : runtime.error().message());
    } else if (runtime.ok()) {
      // The folder is compared as text, so a trailing separator in the registry must be gone from
      // the result.
      EXPECT_EQ(narrow(runtime.value().folder), narrow(expand(expected.folder)));
      EXPECT_EQ(runtime.value().version, expected.version);
      EXPECT_EQ(runtime.value().fixedVersion, expected.fixed);
    } else {
      const std::string& message = runtime.error().message();
      EXPECT_NE(message.find(kNeededText), std::string::npos) << message;
      // expand works on wide text, so the expected error is widened for it and narrowed again to
      // be searched for in the message.
      EXPECT_NE(message.find(narrow(expand(widen(expected.error)))), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace orvelo
