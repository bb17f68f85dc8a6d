// orvelo-server run as a real program on a loopback port with a temporary data folder,
// and the raw HTTP exchanges that the server tests make with it.
//
// With ORVELO_SERVER_EXE set, the same tests drive the Windows program (that .exe) under
// Wine instead: wine64 from ORVELO_WINE (default /usr/lib/wine/wine64), in the prefix that
// WINEPREFIX names. Wine runs a Windows program's child processes as Unix processes of
// their own, not as children of the program's process; Ctrl+C reaches the program as
// SIGINT, which Wine turns into the console's CTRL_C_EVENT.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "../app/test_support.h"

namespace servertest {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Json = nlohmann::ordered_json;

inline std::string binDir() {
  const char* d = std::getenv("ORVELO_BIN_DIR");
  return d ? d : "";
}

// The Windows program to run under Wine; "" for the Linux program.
inline std::string windowsExe() {
  const char* e = std::getenv("ORVELO_SERVER_EXE");
  return e ? e : "";
}

// A path as the program under test names it: under Wine, drive Z: is the Unix root.
inline std::string programPath(const std::filesystem::path& p) {
  if (windowsExe().empty()) return p.string();
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

inline std::string lineFeeds(std::string text) {
  if (!windowsExe().empty()) text = std::regex_replace(text, std::regex("\r\n"), "\n");
  return text;
}

// The signal that asks the program to stop cleanly: Ctrl+C for the Windows program.
inline int stopSignal() { return windowsExe().empty() ? SIGTERM : SIGINT; }

// Whether the process runs (a zombie that nobody reaps has ended).
inline bool processRuns(int pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One run of orvelo-server; killed at the end of the test if still running.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args, bool expectListening = true) {
    errPath_ = (tmp_ / "stderr").string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--data-dir") dataDir_ = args[i + 1];
    std::string path = binDir() + "/orvelo-server";
    if (!windowsExe().empty()) {
      const char* wine = std::getenv("ORVELO_WINE");
      path = wine ? wine : "/usr/lib/wine/wine64";
      args.insert(args.begin(), windowsExe());
    }
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    outFd_ = out[0];
    if (expectListening) readListeningLine();
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, stopSignal());  // lets it stop its media server
      if (waitExit(std::chrono::seconds(20)) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (outFd_ >= 0) ::close(outFd_);
  }
  pid_t pid() const { return pid_; }
  // The --data-dir argument as given; "" without one.
  const std::string& dataDir() const { return dataDir_; }
  int port() const { return port_; }
  // The program's output with Windows line ends (CR LF) read as plain line feeds.
  std::string stdoutText() const { return lineFeeds(out_); }
  std::string stderrText() const { return lineFeeds(testsupport::readFile(errPath_)); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10s);
    c.set_read_timeout(60s);
    return c;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits for the exit; -1 when it has not exited within the limit.
  int waitExit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  void drain() {
    char buf[4096];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(outFd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }
  void readListeningLine() {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    if (std::regex_search(out_, m, std::regex(R"(escuchando en \S+:(\d+))")))
      port_ = std::stoi(m[1]);
  }

  TempDir tmp_{"server-run"};
  std::string errPath_;
  std::string dataDir_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  bool exited_ = false;
  std::string out_;
};

// A data folder whose config.json names a free RTMP port.
struct DataDir {
  TempDir dir{"server-data"};
  int rtmpPort = testsupport::freePort();
  std::string key = "clave_de-prueba0123456789";
  DataDir() {
    testsupport::writeFile(dir / "config.json", "{\n  \"rtmp_port\": " + std::to_string(rtmpPort) +
                                                    ",\n  \"stream_key\": \"" + key + "\"\n}\n");
  }
  std::vector<std::string> args() const {
    return {"--listen", "127.0.0.1:0", "--data-dir", programPath(dir.path())};
  }
};

// The media servers that the server runs. Under Wine: the processes that run a
// runtime\mediamtx.exe of the server's data folder, whatever their parent.
inline std::vector<int> mediaServers(const ServerProcess& srv) {
  std::vector<int> out;
  if (windowsExe().empty()) {
    for (const auto& [pid, cmd] : testsupport::childProcesses(srv.pid()))
      if (cmd.find("runtime/mediamtx") != std::string::npos) out.push_back(pid);
    return out;
  }
  const std::string marker = srv.dataDir() + "\\runtime\\mediamtx.exe";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testsupport::readFile(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(marker) != std::string::npos && processRuns(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

inline bool processGone(int pid) {
  return testsupport::waitUntil(
      [&] { return windowsExe().empty() ? ::kill(pid, 0) != 0 : !processRuns(pid); }, 15s);
}

inline Json statusOf(const ServerProcess& srv) {
  auto res = srv.client().Get("/api/status");
  if (!res || res->status != 200) return Json();
  return Json::parse(res->body, nullptr, false);
}

// Sends exact bytes and returns the whole answer (the request asks to close).
inline std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ssize_t ignored = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    (void)ignored;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Done once the whole body that Content-Length announces is in.
      auto end = out.find("\r\n\r\n");
      std::smatch m;
      std::string head = out.substr(0, end);
      if (end != std::string::npos &&
          std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
          out.size() >= end + 4 + std::stoul(m[1]))
        break;
    }
  }
  ::close(fd);
  return out;
}

inline int statusCodeOf(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

inline std::string bodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

}  // namespace servertest
