// Helpers of the process and engine tests, with the helpers of every test program.
#pragma once

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace orvelo::testing {

#ifdef _WIN32
// The folder of this test program: the other programs are built beside it. (Under Wine
// a folder of the build machine in ORVELO_BIN_DIR would not name a Windows path.)
inline std::string binDir() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  std::wstring w(buf, n);
  w.resize(w.find_last_of(L"\\/"));
  std::string s(w.size() * 3, '\0');
  s.resize(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), static_cast<int>(s.size()),
                               nullptr, nullptr));
  return s;
}

inline std::string testChild() { return binDir() + "\\orvelo-test-child.exe"; }

// Gone: no such process, or one that has ended.
inline bool processGone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

inline unsigned long readPid(const std::filesystem::path& path) {
  return static_cast<unsigned long>(std::atol(readFile(path).c_str()));
}

inline bool fileExists(const std::filesystem::path& path) { return std::filesystem::exists(path); }
#else
inline std::string binDir() {
  const char* d = std::getenv("ORVELO_BIN_DIR");
  return d ? d : "";
}

inline std::string testChild() { return binDir() + "/orvelo-test-child"; }

inline bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The state letter from /proc/<pid>/stat, or 0 when there is no such process.
inline char procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Gone, or a zombie that nothing will run again.
inline bool processGone(pid_t pid) {
  char s = procState(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// Fields 4 (ppid) and 5 (pgrp) of /proc/<pid>/stat.
inline bool procParentAndGroup(pid_t pid, pid_t& ppid, pid_t& pgrp) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 2));
  char state;
  return static_cast<bool>(in >> state >> ppid >> pgrp);
}

// Live (not zombie) processes whose parent is `ppid`.
inline std::vector<pid_t> liveChildrenOf(pid_t ppid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    pid_t pp, pg;
    if (pid > 0 && procParentAndGroup(pid, pp, pg) && pp == ppid && !processGone(pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Whether any live process is in process group `pgid`.
inline bool groupAlive(pid_t pgid) {
  bool alive = false;
  DIR* d = opendir("/proc");
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    pid_t pp, pg;
    if (pid > 0 && procParentAndGroup(pid, pp, pg) && pg == pgid && !processGone(pid)) alive = true;
  }
  closedir(d);
  return alive;
}

inline pid_t readPid(const std::string& path) { return static_cast<pid_t>(std::atoi(readFile(path).c_str())); }
#endif

}  // namespace orvelo::testing
