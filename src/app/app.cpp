#include "app/app.h"

#include <nlohmann/json.hpp>

#include "app/devicelink.h"
#include "app/http_client.h"
#include "app/qr.h"
#include "app/stream_state.h"
#include "base/relay_api.h"
#include "engine/image.h"
#include "platform/files.h"

namespace orvelo {

namespace {

const char kNotAvailable[] = "la configuración de la aplicación no está disponible";

}  // namespace

// The application is made before the threads that use HTTP: the client is set up here.
App::App(std::string version, AppOptions options)
    : version_(std::move(version)), options_(std::move(options)) {
  initHttpClient();
}

std::unique_ptr<App> NewApp(std::string version, AppOptions options) {
  return std::make_unique<App>(std::move(version), std::move(options));
}

void App::startup(WindowOps* ctx) {
  if (startupBegun_.exchange(true)) return;  // the shell runs it once

  std::string dataDir;
  if (!options_.dataDir.empty()) {
    auto dir = absolutePath(options_.dataDir);
    if (!dir) return fail(dir.error(), ctx, "", "");
    dataDir = dir.value();
    if (Err err = makeDirs(dataDir, 0700)) return fail(*err, ctx, "", "");
  } else {
    auto dir = userDataDir();
    if (!dir) return fail(dir.error(), ctx, "", "");
    dataDir = dir.value();
  }
  std::string configPath = joinPath(dataDir, "config.json");
  removeLegacyTunnelFiles(dataDir);

  LoadedConfig loaded = loadConfig(configPath);
  if (loaded.err) return fail(*loaded.err, ctx, dataDir, configPath);
  {
    std::lock_guard lock(mu_);
    cfg_ = loaded.cfg;
  }

  auto st = std::make_shared<Started>();
  st->ctx = ctx;
  st->dataDir = dataDir;
  st->configPath = configPath;
  st->settingsLoaded = true;
  st->engine = NewEngine(dataDir, EngineSettings{loaded.cfg.RTMPPort, loaded.cfg.StreamKey});

  // Under the lock of SetRemoteURL, from publishing to the engine's start: a device
  // address set meanwhile waits, and then stops the engine, so that the engine ends in
  // the mode of the last call.
  std::lock_guard saveLock(saveMu_);
  started_.store(st);
  // A failed start is recorded as the engine's last error, which the status shows.
  if (remoteURL().empty()) (void)st->engine->Start();
}

void App::fail(const Error& err, WindowOps* ctx, std::string dataDir, std::string configPath) {
  auto st = std::make_shared<Started>();
  st->ctx = ctx;
  st->dataDir = std::move(dataDir);
  st->configPath = std::move(configPath);
  st->engine = NewEngine("", EngineSettings{1935, ""});
  st->engine->setError(err);
  started_.store(st);
}

void App::shutdown() {
  if (auto st = started(); st && st->engine) st->engine->Stop();
}

void App::focusExisting(const std::vector<std::string>&, const std::string&,
                        const std::string& activationToken) {
  if (auto st = started(); st && st->ctx) {
    st->ctx->unminimise();
    st->ctx->show(activationToken);
  }
}

std::string App::deviceAddress(const Config& cfg) const {
  return options_.localOnly ? std::string() : cfg.RemoteURL;
}

std::string App::remoteURL() {
  std::lock_guard lock(mu_);
  return deviceAddress(cfg_);
}

std::string App::localIP() const { return orvelo::localIP(options_.interfaces); }

Status App::remoteStatus(const std::string& address) const {
  return orvelo::remoteStatus(address, version_);
}

Status App::GetStatus() {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  if (std::string address = deviceAddress(cfg); !address.empty()) return remoteStatus(address);

  Status s;
  s.LocalIP = localIP();
  const std::string host = s.LocalIP.empty() ? "<IP_DEL_PC>" : s.LocalIP;
  const std::string port = std::to_string(cfg.RTMPPort);
  s.StreamKey = cfg.StreamKey;
  s.ServerURL = "rtmp://" + host + ":" + port + "/live";
  s.RTMPPlay = "rtmp://" + host + ":" + port + "/live/" + cfg.StreamKey;
  s.Version = version_;
  if (auto st = started(); st && st->engine) {
    s.Running = st->engine->IsRunning();
    s.Error = st->engine->LastError();
    if (s.Running) s.Stream = localStreamState(st->engine->apiPort(), cfg.StreamKey);
  }
  return s;
}

std::optional<std::string> App::previewURL() {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  if (std::string address = deviceAddress(cfg); !address.empty()) return address + "/api/preview";
  auto st = started();
  if (!st || !st->engine || !st->engine->IsRunning()) return std::nullopt;
  const int port = st->engine->apiPort();
  if (port <= 0) return std::nullopt;
  return relay_api::previewURL(port, cfg.StreamKey);
}

StreamedAnswer App::OpenPreview() {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  // Another media server than Orvelo's relay serves no preview: that is said, not "no signal".
  if (deviceAddress(cfg).empty() && !carriesOwnRelay()) {
    return {.status = 501,
            .contentType = "application/json; charset=utf-8",
            .body = nlohmann::json{{"error", "la vista previa necesita el servidor RTMP de Orvelo"}}.dump()};
  }
  return previews_.open(previewURL());
}

Err App::StartService() {
  if (std::string address = remoteURL(); !address.empty())
    return remoteCall(address, "POST", "/api/start", nullptr);
  if (auto st = started(); st && st->engine) return st->engine->Start();
  return Error("la aplicación no se inicializó correctamente");
}

Err App::StopService() {
  if (std::string address = remoteURL(); !address.empty())
    return remoteCall(address, "POST", "/api/stop", nullptr);
  if (auto st = started(); st && st->engine) st->engine->Stop();
  return std::nullopt;
}

Err App::SetRemoteURL(const std::string& typed) {
  auto normalized = normalizeRemoteURL(typed);
  if (!normalized) return normalized.error();
  auto st = started();
  // Without loaded settings there is nothing sound to save: writing the empty record
  // would replace the user's file (port 0, no key) with nothing to show for it.
  if (!st || st->configPath.empty() || !st->settingsLoaded || options_.localOnly)
    return Error(kNotAvailable);

  // Held from the update of cfg_ to the engine's start or stop, so that overlapping
  // calls never save at once, the file ends with what cfg_ ends with, and the engine
  // ends in the mode of the last call.
  std::lock_guard saveLock(saveMu_);
  Config copy;
  {
    std::lock_guard lock(mu_);
    cfg_.RemoteURL = normalized.value();
    copy = cfg_;
  }
  if (Err err = saveConfig(st->configPath, copy)) return err;
  if (!st->engine) return std::nullopt;
  if (normalized.value().empty()) return st->engine->Start();
  st->engine->Stop();
  return std::nullopt;
}

Result<std::string> App::QRCode(const std::string& text) { return qrCodeDataURL(text); }

}  // namespace orvelo
