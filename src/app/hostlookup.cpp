#include "app/hostlookup.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/lookup_error.h"
#include "platform/socket.h"

namespace orvelo {

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

// The lookups that are running, by name. Never destroyed: a lookup thread may still
// be running while the process ends.
struct Running {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Lookup>> byName;
};
Running& running() {
  static Running* r = new Running;
  return *r;
}

void resolve(const std::string& host, const std::shared_ptr<Lookup>& lookup) {
  startNetworking();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<std::string> addresses;
  for (addrinfo* a = rc == 0 ? list : nullptr; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      addresses.emplace_back(text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      addresses.push_back(std::string("[") + text + "]");
    }
  }
  if (list) ::freeaddrinfo(list);
  {
    std::lock_guard lock(running().mu);
    running().byName.erase(host);
  }
  std::lock_guard lock(lookup->mu);
  lookup->rc = rc;
  lookup->addresses = std::move(addresses);
  lookup->finished = true;
  lookup->done.notify_all();
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host,
                                            std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(running().mu);
    auto& slot = running().byName[host];
    if (!slot) {
      slot = std::make_shared<Lookup>();
      try {
        std::thread(resolve, host, slot).detach();
      } catch (const std::system_error&) {
        running().byName.erase(host);
        return Error("no se puede buscar el nombre " + host + ": sin recursos para otro hilo");
      }
    }
    lookup = slot;
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
    return Error("la búsqueda del nombre " + host + " no terminó a tiempo");
  if (lookup->rc != 0)
    return Error("no se encuentra el nombre " + host + ": " + lookupErrorText(lookup->rc));
  if (lookup->addresses.empty()) return Error("el nombre " + host + " no tiene direcciones");
  return lookup->addresses;
}

}  // namespace orvelo
