// The entry of `orvelo`: the application object, the window it is shown in, and the
// report when the window cannot be opened or the program ends unexpectedly
// (failure_report.h).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/status.h"
#include "failure_report.h"
#include "platform/process_setup.h"
#include "shell/shell.h"

namespace {

using orvelo::BoundMethod;
using orvelo::Err;
using orvelo::Result;

// The JSON of an operation that gives nothing but can fail.
Result<std::string> nothing(const Err& err) {
  if (err) return *err;
  return std::string("null");
}

std::vector<BoundMethod> boundMethods(orvelo::App& app) {
  return {
      {"GetStatus", 0, [&app](const auto&) -> Result<std::string> { return orvelo::toJson(app.GetStatus()); }},
      {"StartService", 0, [&app](const auto&) { return nothing(app.StartService()); }, true},
      {"StopService", 0, [&app](const auto&) { return nothing(app.StopService()); }, true},
      {"SetRemoteURL", 1, [&app](const auto& args) { return nothing(app.SetRemoteURL(args[0])); }, true},
      {"QRCode", 1,
       [&app](const auto& args) -> Result<std::string> {
         auto url = app.QRCode(args[0]);
         if (!url) return url.error();
         return nlohmann::json(url.value()).dump();
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  orvelo::installTerminateHandler();
  auto app = orvelo::NewApp(ORVELO_VERSION);

  orvelo::ShellOptions options;
  options.window = {.title = "Orvelo",
                    .width = 1080,
                    .height = 760,
                    .minWidth = 720,
                    .minHeight = 560,
                    .background = 0x0A0D12};
  options.boundNamespace = "orvelo";
  options.boundObject = "App";
  options.methods = boundMethods(*app);
  options.preview = [&app] { return app->OpenPreview(); };
  options.startup = [&app](orvelo::WindowOps* ops) { app->startup(ops); };
  options.shutdown = [&app] { app->shutdown(); };
  options.singleInstanceId = "orvelo.brisolt.single-instance";
  options.onSecondLaunch = [&app](const orvelo::SecondLaunch& launch) {
    app->focusExisting(launch.args, launch.workingDir, launch.activationToken);
  };
  // Arguments change nothing, except the flag a WebDriver passes when it starts the
  // program to drive it.
  for (const std::string& arg : orvelo::programArguments(argc, argv)) {
    options.args.push_back(arg);
    if (arg == "--automation") options.automation = true;
  }

  // A failed start ends with status 0 all the same, once it has been told of.
  if (auto failure = orvelo::runShell(options)) orvelo::reportStartFailure(failure->error.message(), failure->shown);
  return 0;
}
