// Finding the WebView2 runtime without Microsoft's loader DLL, in the loader's own order: a
// fixed-version runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or by the
// BrowserExecutableFolder policy, else the Evergreen runtime that EdgeUpdate installed, by
// its ClientState and then its Clients registration (per machine, then per user).
#include <windows.h>
#include <shlwapi.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf16_windows.h"
#include "shell/webview2_version.h"
#include "shell/webview_windows.h"

namespace orvelo {
namespace {

constexpr wchar_t kClientDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// Administrators' choice of a fixed-version runtime: one value per program, named for the
// program's file name ("orvelo.exe"), or "*" for every program.
constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
// The Evergreen runtime's product code with EdgeUpdate. EdgeUpdate is a 32-bit program: on
// 64-bit Windows its registration per machine is in the 32-bit view of the registry.
constexpr wchar_t kClientStateKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientsKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

const std::string kNeeded = "Orvelo necesita el WebView2 Runtime de Microsoft (" +
                            runtimeVersionText(kMinimumRuntimeVersion) + " o posterior)";

bool fileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring joinPath(std::wstring folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + name;
}

bool holdsClientDll(const std::wstring& folder) { return fileExists(joinPath(folder, kClientDll)); }

// This program's file: its full path, empty when it cannot be read.
std::wstring programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring fileName(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

// A folder the loader takes relative to the program's own folder, not the working folder.
std::wstring besideProgram(const std::wstring& folder) {
  if (!PathIsRelativeW(folder.c_str())) return folder;
  const std::wstring program = programPath();
  return joinPath(program.substr(0, program.find_last_of(L"\\/") + 1), folder);
}

std::optional<std::wstring> environmentValue(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

// The text value `name` of `key`, read in the registry's `view` (0: this program's own);
// nothing when it is missing or empty.
std::optional<std::wstring> registryText(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view = 0) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> text;
  DWORD bytes = 0;
  if (RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0) {
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) == ERROR_SUCCESS) {
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) text = std::move(value);
    }
  }
  RegCloseKey(opened);
  return text;
}

// A fixed-version runtime's version: the product version in the fixed part of the client
// DLL's version resource, the same number that the runtime's folder name carries.
std::optional<RuntimeVersion> dllVersion(const std::wstring& dll) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(dll.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  return RuntimeVersion{HIWORD(info->dwProductVersionMS), LOWORD(info->dwProductVersionMS),
                        HIWORD(info->dwProductVersionLS), LOWORD(info->dwProductVersionLS)};
}

// The fixed-version runtime in `named` (relative to the program's folder), which `source`
// names; a folder that will not do is an error, whatever else is installed.
Result<WebViewRuntime> fixedRuntime(const std::wstring& named, const std::string& source) {
  const std::wstring folder = besideProgram(named);
  const std::string shown = narrow(folder);
  const std::wstring dll = joinPath(folder, kClientDll);
  if (!fileExists(dll)) {
    return Error(kNeeded + ": la carpeta " + shown + " de " + source + " no contiene " + narrow(kClientDll));
  }
  auto version = dllVersion(dll);
  if (!version) return Error(kNeeded + ": no se pudo leer la versión de " + narrow(dll));
  if (*version < kMinimumRuntimeVersion) {
    return Error(kNeeded + "; el de " + shown + " es la versión " + runtimeVersionText(*version));
  }
  return WebViewRuntime{folder, runtimeVersionText(*version), true};
}

// The BrowserExecutableFolder policy for this program: per machine, then per user; in
// each, the value named for this program before the one for every program.
std::optional<std::wstring> policyFolder() {
  const std::wstring program = fileName(programPath());
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const std::wstring& name : {program, std::wstring(L"*")}) {
      if (name.empty()) continue;
      if (auto folder = registryText(root, kPolicyKey, name.c_str())) return folder;
    }
  }
  return std::nullopt;
}

// An Evergreen install that EdgeUpdate registered: the folder that holds the client DLL,
// and its version.
struct Installed {
  std::wstring folder;
  RuntimeVersion version;
};

// ClientState's "EBWebView" is the version's own folder (...\Application\120.0.2210.91),
// whose name is the version.
std::optional<Installed> clientState(HKEY root) {
  auto folder = registryText(root, kClientStateKey, L"EBWebView", KEY_WOW64_32KEY);
  if (!folder) return std::nullopt;
  while (folder->size() > 1 && (folder->back() == L'\\' || folder->back() == L'/')) folder->pop_back();
  auto version = parseRuntimeVersion(narrow(fileName(*folder)));
  if (!version || !holdsClientDll(*folder)) return std::nullopt;
  return Installed{*folder, *version};
}

// Clients' "pv" is the installed version (empty or 0.0.0.0 once it has been removed) and
// "location" the folder that holds one folder per version, or that version's folder itself.
std::optional<Installed> clients(HKEY root) {
  auto pv = registryText(root, kClientsKey, L"pv", KEY_WOW64_32KEY);
  auto location = registryText(root, kClientsKey, L"location", KEY_WOW64_32KEY);
  if (!pv || !location) return std::nullopt;
  auto version = parseRuntimeVersion(narrow(*pv));
  if (!version || *version == RuntimeVersion{}) return std::nullopt;
  if (holdsClientDll(*location)) return Installed{*location, *version};
  const std::wstring folder = joinPath(*location, *pv);
  if (!holdsClientDll(folder)) return std::nullopt;
  return Installed{folder, *version};
}

}  // namespace

Result<WebViewRuntime> findWebViewRuntime() {
  if (auto folder = environmentValue(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); folder && !folder->empty()) {
    return fixedRuntime(*folder, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
  }
  if (auto folder = policyFolder()) return fixedRuntime(*folder, "la directiva BrowserExecutableFolder");

  const std::optional<Installed> installs[] = {clientState(HKEY_LOCAL_MACHINE), clientState(HKEY_CURRENT_USER),
                                               clients(HKEY_LOCAL_MACHINE), clients(HKEY_CURRENT_USER)};
  std::optional<RuntimeVersion> tooOld;
  for (const auto& found : installs) {
    if (!found) continue;
    if (found->version >= kMinimumRuntimeVersion) {
      return WebViewRuntime{found->folder, runtimeVersionText(found->version)};
    }
    if (!tooOld || found->version > *tooOld) tooOld = found->version;
  }
  if (tooOld) return Error(kNeeded + "; el instalado es la versión " + runtimeVersionText(*tooOld));
  return Error(kNeeded + " y no está instalado");
}

}  // namespace orvelo
