// orvelo-server: the companion device program. It runs the same settings store and
// media engine as the desktop program, answers the device HTTP API and serves the
// panel to browsers on the same origin.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <iostream>
#include <string>
#include <thread>

#include "app/app.h"
#include "server/device_api.h"
#include "server/listen_address.h"

namespace {

const char kUsage[] =
    "Uso: orvelo-server [--listen HOST:PUERTO] [--data-dir CARPETA]\n"
    "\n"
    "Servidor RTMP de Orvelo para un equipo de la red local: atiende la API del\n"
    "equipo (/api/status, /api/start, /api/stop, /api/qr) y sirve el panel.\n"
    "\n"
    "  --listen HOST:PUERTO  dirección de escucha (por defecto, todas las\n"
    "                        direcciones en el puerto 8080; IPv6 entre corchetes:\n"
    "                        [::1]:8080)\n"
    "  --data-dir CARPETA    carpeta de datos (config.json y el motor RTMP); por\n"
    "                        defecto la carpeta Orvelo de la configuración del usuario\n"
    "  --help                muestra esta ayuda\n"
    "  --version             muestra la versión\n";

struct Options {
  orvelo::ListenAddress listen;
  std::string dataDir;
};

int usageError(const std::string& message) {
  std::cerr << "orvelo-server: " << message << " (véase --help)\n";
  return 2;
}

// SIGTERM and SIGINT are blocked in every thread and taken by sigwait in one; the
// engine's children start with an empty mask and default dispositions.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void onBrokenPipe(int) {}

constexpr size_t kWorkers = 64;

// Address reuse only for a quick restart after TIME_WAIT, never a second listener on a
// busy port; IPv6 sockets also take IPv4 clients.
void socketOptions(int sock) {
  int yes = 1, no = 0, domain = 0;
  socklen_t len = sizeof domain;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& name) -> const char* {
      if (arg.rfind(name + "=", 0) == 0) return argv[i] + name.size() + 1;
      if (arg == name && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "orvelo-server " << ORVELO_VERSION << "\n";
      return 0;
    }
    if (arg == "--listen" || arg.rfind("--listen=", 0) == 0) {
      const char* v = value("--listen");
      if (!v) return usageError("falta el valor de --listen");
      auto parsed = orvelo::parseListenAddress(v);
      if (!parsed) return usageError(parsed.error().message());
      opt.listen = parsed.value();
    } else if (arg == "--data-dir" || arg.rfind("--data-dir=", 0) == 0) {
      const char* v = value("--data-dir");
      if (!v || !*v) return usageError("falta el valor de --data-dir");
      opt.dataDir = v;
    } else {
      return usageError("opción desconocida: " + arg);
    }
  }

  // Before any thread exists, so that all of them inherit the mask.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction pipeAction {};
  sigemptyset(&pipeAction.sa_mask);
  pipeAction.sa_handler = onBrokenPipe;  // a client that went away is not fatal
  sigaction(SIGPIPE, &pipeAction, nullptr);

  orvelo::AppOptions appOptions;
  appOptions.dataDir = opt.dataDir;
  appOptions.localOnly = true;  // this program is the device: it never relays elsewhere
  auto app = orvelo::NewApp(ORVELO_VERSION, std::move(appOptions));

  httplib::Server server;
  server.set_socket_options(socketOptions);
  // Each open connection holds a worker until it closes or idles out (5 s); browsers
  // keep spare connections open, so a few of them would otherwise stall every request.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  orvelo::installDeviceAPI(server, *app);

  // Take the port before anything else, so that a busy port ends the program at once.
  orvelo::ListenAddress bound = opt.listen;
  auto bind = [&](const std::string& host) {
    errno = 0;
    if (bound.port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, bound.port) ? bound.port : -1;
  };
  int port = bind(bound.host.empty() ? "::" : bound.host);
  if (port < 0 && bound.host.empty()) port = bind("0.0.0.0");  // a machine without IPv6
  if (port < 0) {
    int e = errno;
    std::string why = e == EADDRINUSE      ? "el puerto ya está en uso"
                      : e == EADDRNOTAVAIL ? "la dirección no pertenece a este equipo"
                      : e == EACCES        ? "permiso denegado"
                                           : "la dirección no es válida o no está disponible";
    std::cerr << "orvelo-server: no se puede escuchar en "
              << orvelo::formatListenAddress(opt.listen) << ": " << why << "\n";
    return 1;
  }
  bound.port = port;

  // Start-up as the desktop program does it; a failure shows in the status's `error`
  // and the HTTP service runs all the same.
  app->startup(nullptr);
  std::cout << "orvelo-server " << ORVELO_VERSION << " escuchando en "
            << orvelo::formatListenAddress(bound) << std::endl;

  std::atomic<bool> stopRequested{false}, listenEnded{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    stopRequested = true;
    // The listener may not have begun yet; ask until it has ended.
    while (!listenEnded) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  if (!stopRequested) server.listen_after_bind();
  listenEnded = true;
  // Every request has been answered; the media server goes before the process does.
  app->shutdown();
  if (!stopRequested) {
    pthread_kill(stopper.native_handle(), SIGTERM);  // lets the stopper thread end
    stopper.join();
    std::cerr << "orvelo-server: el servidor HTTP se detuvo por un error\n";
    return 1;
  }
  stopper.join();
  return 0;
}
