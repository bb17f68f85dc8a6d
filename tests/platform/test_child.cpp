// A small program that the process tests run as a child. It performs the actions given as
// key=value words, in order, taken from its arguments and then from the environment
// variable ORVELO_TEST_CHILD (space-separated). Other words are ignored.
//
//   out=TEXT     a line on standard output      err=TEXT    a line on standard error
//   pid=FILE     writes its pid                 argv=FILE   writes each argument on a line
//   cwd=FILE     writes its working directory   stdin=FILE  writes "eof" when stdin is empty
//   session=FILE writes "sid pgid tty" (tty: "none" without a controlling terminal)
//   fds=FILE     writes its open descriptors    grandchild=FILE  starts a sleeping grandchild,
//   sleep=MS     sleeps                                        which writes its pid there
//   exit=N       exits with N (0x.. in hex)     signal=N    ends itself with signal N
//   fail-if=FILE exits with 3 when FILE exists, so a test can change the outcome of later runs
//   env=NAME,FILE writes the value of the environment variable NAME
//   held=FILE    starts this program with "sleep=60000" as the engine starts its server (hidden,
//                in a job of its own), writes its pid and keeps both to the end, however it comes
//
// On Windows the arguments are read as CommandLineToArgvW splits the command line, as
// UTF-8, and files are named in UTF-16; "session", "fds" and "signal" are POSIX only,
// "console=FILE" (Windows only) writes "none" when the program has no console,
// "terminate=N" (Windows only) ends the program at once with TerminateProcess, and the
// grandchild is the program itself started with "pid=FILE sleep=60000".
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size())));
  return w;
}
std::string narrow(const std::wstring& w) {
  std::string s(w.size() * 3, '\0');
  s.resize(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), static_cast<int>(s.size()),
                               nullptr, nullptr));
  return s;
}
int ownPid() { return static_cast<int>(GetCurrentProcessId()); }
bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The arguments as the system splits the command line, in UTF-8.
std::vector<std::string> arguments() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}
#else
int ownPid() { return getpid(); }
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
#endif

// Written in one rename so that a reader never sees half a file.
void writeAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".part" + std::to_string(ownPid());
#ifdef _WIN32
  HANDLE f = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
  MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
#endif
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = arguments();
#else
  const std::vector<std::string> args(argv, argv + argc);
#endif
  std::vector<std::string> words(args.begin() + 1, args.end());
  if (const char* env = std::getenv("ORVELO_TEST_CHILD")) {
    std::istringstream in(env);
    for (std::string w; in >> w;) words.push_back(w);
  }
  for (const std::string& w : words) {
    auto eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = w.substr(0, eq), val = w.substr(eq + 1);
    if (key == "out") {
      std::printf("%s\n", val.c_str());
      std::fflush(stdout);
    } else if (key == "err") {
      std::fprintf(stderr, "%s\n", val.c_str());
    } else if (key == "pid") {
      writeAtomically(val, std::to_string(ownPid()));
    } else if (key == "argv") {
      std::string all;
      for (const auto& a : args) all += a + "\n";
      writeAtomically(val, all);
    } else if (key == "env") {
      const auto comma = val.find(',');
#ifdef _WIN32
      wchar_t buf[32768];
      DWORD n = GetEnvironmentVariableW(widen(val.substr(0, comma)).c_str(), buf, 32768);
      writeAtomically(val.substr(comma + 1), n > 0 ? narrow(std::wstring(buf, n)) : "(unset)");
#else
      const char* v = std::getenv(val.substr(0, comma).c_str());
      writeAtomically(val.substr(comma + 1), v ? v : "(unset)");
#endif
#ifdef _WIN32
    } else if (key == "cwd") {
      wchar_t buf[4096];
      DWORD n = GetCurrentDirectoryW(4096, buf);
      writeAtomically(val, narrow(std::wstring(buf, n)));
    } else if (key == "stdin") {
      char c;
      DWORD n = 0;
      BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
      writeAtomically(val, ok && n == 0 ? "eof" : !ok ? "error" : "data");
    } else if (key == "console") {
      writeAtomically(val, GetConsoleWindow() ? "window" : "none");
    } else if (key == "terminate") {
      TerminateProcess(GetCurrentProcess(), static_cast<UINT>(std::strtoul(val.c_str(), nullptr, 0)));
    } else if (key == "grandchild") {
      std::wstring cmd = L"\"" + widen(args[0]) + L"\" \"pid=" + widen(val) + L"\" sleep=60000";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
      }
      // Wait until the grandchild is known, so a test can look for it.
      for (int i = 0; i < 5000 && !exists(val); ++i) sleepMs(1);
#else
    } else if (key == "cwd") {
      char buf[4096];
      writeAtomically(val, getcwd(buf, sizeof buf) ? buf : "?");
    } else if (key == "stdin") {
      char c;
      ssize_t n = read(0, &c, 1);
      writeAtomically(val, n == 0 ? "eof" : n < 0 ? "error" : "data");
    } else if (key == "session") {
      int tty = open("/dev/tty", O_RDONLY);
      std::string t = tty >= 0 ? "tty" : "none";
      if (tty >= 0) close(tty);
      writeAtomically(val, std::to_string(getsid(0)) + " " + std::to_string(getpgrp()) + " " + t);
    } else if (key == "fds") {
      std::string all;
      if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
          all += std::string(e->d_name) + "\n";
        }
        closedir(d);
      }
      writeAtomically(val, all);
    } else if (key == "grandchild") {
      pid_t p = fork();
      if (p == 0) {
        writeAtomically(val, std::to_string(ownPid()));
        sleepMs(60000);
        _exit(0);
      }
      // Wait until the grandchild is known, so a test can look for it.
      for (int i = 0; i < 5000 && !exists(val); ++i) sleepMs(1);
    } else if (key == "signal") {
      std::fflush(nullptr);
      int sig = std::atoi(val.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
#endif
    } else if (key == "held") {
#ifdef _WIN32
      const orvelo::FileHandle noOutput = nullptr;
#else
      const orvelo::FileHandle noOutput = -1;
#endif
      auto job = orvelo::newJob();
      auto child = job ? orvelo::startProcess(args[0], {"sleep=60000"}, "", noOutput, orvelo::hiddenProcessAttr(),
                                              {}, &job.value())
                       : orvelo::Result<orvelo::ChildProcess>(job.error());
      if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message().c_str());
        return 4;
      }
      writeAtomically(val, std::to_string(child.value().pid()));
      // Never given back: only the end of this program may end the grandchild.
      new orvelo::jobHandle(std::move(job.value()));
      new orvelo::ChildProcess(std::move(child.value()));
    } else if (key == "sleep") {
      sleepMs(std::atol(val.c_str()));
    } else if (key == "exit") {
      std::fflush(nullptr);
      std::exit(static_cast<int>(std::strtoul(val.c_str(), nullptr, 0)));
    } else if (key == "fail-if") {
      if (exists(val)) {
        std::fflush(nullptr);
        std::exit(3);
      }
    }
  }
  return 0;
}
