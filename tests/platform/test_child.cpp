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
//   exit=N       exits with N                   signal=N    ends itself with signal N
//   fail-if=FILE exits with 3 when FILE exists, so a test can change the outcome of later runs
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

namespace {

// Written in one rename so that a reader never sees half a file.
void writeAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".part" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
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
      writeAtomically(val, std::to_string(getpid()));
    } else if (key == "argv") {
      std::string all;
      for (int i = 0; i < argc; ++i) all += std::string(argv[i]) + "\n";
      writeAtomically(val, all);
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
        writeAtomically(val, std::to_string(getpid()));
        sleepMs(60000);
        _exit(0);
      }
      // Wait until the grandchild is known, so a test can look for it.
      for (int i = 0; i < 5000 && access(val.c_str(), F_OK) != 0; ++i) sleepMs(1);
    } else if (key == "sleep") {
      sleepMs(std::atol(val.c_str()));
    } else if (key == "exit") {
      std::fflush(nullptr);
      std::exit(std::atoi(val.c_str()));
    } else if (key == "signal") {
      std::fflush(nullptr);
      int sig = std::atoi(val.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
    } else if (key == "fail-if") {
      if (access(val.c_str(), F_OK) == 0) {
        std::fflush(nullptr);
        std::exit(3);
      }
    }
  }
  return 0;
}
