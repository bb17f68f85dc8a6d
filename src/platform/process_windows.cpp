// Child processes on Windows: created with no console, their standard output and error
// appended to the log handle, standard input from NUL, and inside a job object with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE from their creation, so that they end with this
// program however it ends.
#include "platform/process.h"

#include <windows.h>

#include <cwctype>
#include <memory>

#include "base/utf16_windows.h"

namespace orvelo {

namespace {

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it back
// unchanged: backslashes are literal except before a quote, where they are doubled.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

// The variable's name in an entry "NAME=value" (a leading '=' belongs to the name, as in
// the per-drive entries "=C:=C:\dir"), upper-cased: Windows compares names without case.
std::wstring entryName(const std::wstring& entry) {
  size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// This program's environment with `add` placed over it, as a CreateProcessW block.
std::wstring environmentBlock(const std::vector<std::string>& add) {
  std::vector<std::wstring> added;
  for (const auto& a : add) added.push_back(widen(a));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      bool replaced = false;
      for (const auto& a : added) replaced = replaced || entryName(a) == entryName(entry);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& a : added) block.append(a).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of `h` for the child, closed when the start is over.
struct InheritedHandle {
  HANDLE h = nullptr;
  ~InheritedHandle() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

ProcessAttr hiddenProcessAttr() {
  ProcessAttr a;
  a.nullStdin = true;
  a.hideWindow = true;
  a.creationFlags = CREATE_NO_WINDOW;
  return a;
}

Err exitError(const ExitStatus& st) {
  if (st.code == 0) return {};
  return Error(exitCodeText(static_cast<uint32_t>(st.code)));
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), process_(o.process_) {
  o.pid_ = 0;
  o.process_ = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    process_ = o.process_;
    o.pid_ = 0;
    o.process_ = nullptr;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::kill() {
  if (process_) TerminateProcess(process_, 1);
}

Result<ExitStatus> ChildProcess::wait(const StopSignal& stop) {
  if (!process_) return Error("no hay proceso que esperar");
  bool killed = false;
  for (;;) {
    if (!killed && stop.fired()) {
      kill();
      killed = true;
    }
    HANDLE objs[2] = {process_, stop.waitHandle()};
    DWORD r = WaitForMultipleObjects(killed ? 1 : 2, objs, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) return systemError("wait", GetLastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return systemError("GetExitCodeProcess", GetLastError());
  ExitStatus st;
  st.code = static_cast<int>(code);
  return st;
}

void ChildProcess::release() {
  if (process_) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      kill();
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  pid_ = 0;
  process_ = nullptr;
}

// ---- starting ----

Result<ChildProcess> startProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, FileHandle out, const ProcessAttr& attr,
                                  const std::vector<std::string>& env, jobHandle* job) {
  const std::wstring wpath = widen(path);
  std::wstring cmd;
  appendQuoted(cmd, wpath);
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  std::wstring block = environmentBlock(env);
  const std::wstring wdir = widen(dir);

  // The child's standard handles: inheritable copies, and only these are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  InheritedHandle nul, output;
  if (attr.nullStdin) {
    nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) {
      nul.h = nullptr;
      return systemError("NUL", GetLastError());
    }
  }
  const HANDLE self = GetCurrentProcess();
  if (out && !DuplicateHandle(self, out, self, &output.h, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return systemError("DuplicateHandle", GetLastError());
  }
  HANDLE inheritList[2];
  DWORD inheritCount = 0;
  if (nul.h) inheritList[inheritCount++] = nul.h;
  if (output.h) inheritList[inheritCount++] = output.h;

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
  auto attrBuf = std::make_unique<char[]>(attrSize);
  auto attrList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!InitializeProcThreadAttributeList(attrList, 2, 0, &attrSize)) {
    return systemError("InitializeProcThreadAttributeList", GetLastError());
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } listGuard{attrList};
  if (inheritCount > 0 && !UpdateProcThreadAttribute(attrList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritList,
                                                     inheritCount * sizeof(HANDLE), nullptr, nullptr)) {
    return systemError("UpdateProcThreadAttribute", GetLastError());
  }
  // The child is created inside its job. A system that does not know the attribute
  // (before Windows 10 1607) refuses it here; the child is then created suspended and
  // runs only once it is in the job.
  HANDLE jobList[1] = {job ? static_cast<HANDLE>(job->native()) : nullptr};
  const bool joinLater = job && !UpdateProcThreadAttribute(attrList, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobList,
                                                           sizeof jobList, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (attr.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = output.h;
  si.StartupInfo.hStdError = output.h;
  si.lpAttributeList = attrList;

  PROCESS_INFORMATION pi{};
  const DWORD flags = attr.creationFlags | (joinLater ? CREATE_SUSPENDED : 0) | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(wpath.c_str(), cmd.data(), nullptr, nullptr, inheritCount > 0, flags, block.data(),
                      wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi)) {
    return systemError("exec " + path, GetLastError());
  }
  ChildProcess child(pi.dwProcessId, pi.hProcess);
  struct ThreadGuard {
    HANDLE h;
    ~ThreadGuard() { CloseHandle(h); }
  } threadGuard{pi.hThread};
  if (joinLater) {
    // A child refused here is ended on the way out.
    if (!AssignProcessToJobObject(jobList[0], pi.hProcess)) {
      return systemError("no se pudo asociar el motor RTMP al Job Object", GetLastError());
    }
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) return systemError("ResumeThread", GetLastError());
  }
  return child;
}

// ---- job object ----

jobHandle& jobHandle::operator=(jobHandle&& o) noexcept {
  if (this != &o) {
    Close();
    native_ = o.native_;
    o.native_ = nullptr;
  }
  return *this;
}

jobHandle::~jobHandle() { Close(); }

Err jobHandle::Close() {
  if (!native_) return {};
  HANDLE h = native_;
  native_ = nullptr;
  if (!CloseHandle(h)) return systemError("CloseHandle", GetLastError());
  return {};
}

Result<jobHandle> newJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return systemError("no se pudo crear el Job Object", GetLastError());
  jobHandle held(job);

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return systemError("no se pudo configurar el Job Object", GetLastError());
  }
  return held;
}

}  // namespace orvelo
