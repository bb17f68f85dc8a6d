#include "shell/single_instance.h"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/utf16_windows.h"
#include "shell/launch_message.h"

namespace orvelo {
namespace {

constexpr DWORD kIoTimeoutMs = 3000;
// How long a launch tries to reach the running instance before it runs on its own.
constexpr auto kReachTimeout = std::chrono::seconds(5);

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() {
    if (h_) ::CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The text form of the user SID of `process`'s token ("S-1-5-21-..."), empty when it
// cannot be read.
std::wstring userSidOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

std::wstring userSidOfProcess(ULONG pid) {
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return process.get() ? userSidOf(process.get()) : std::wstring();
}

// Waits for an overlapped read or write that `started` began, at most `timeoutMs`; one
// that does not end in time is cancelled. True when it ended well; `done` is its count.
// A read of part of a longer message ends with ERROR_MORE_DATA.
bool finishIo(HANDLE file, OVERLAPPED& ov, BOOL started, DWORD& done, DWORD timeoutMs) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA) return false;
  if (::WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) {
    ::CancelIoEx(file, &ov);
    ::GetOverlappedResult(file, &ov, &done, TRUE);
    return false;
  }
  return ::GetOverlappedResult(file, &ov, &done, FALSE) != 0;
}

bool writeMessage(HANDLE pipe, const std::string& data) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD done = 0;
  BOOL started = ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
  return finishIo(pipe, ov, started, done, kIoTimeoutMs) && done == data.size();
}

// Reads one whole message of the pipe (message mode), within the time limit and the size
// limit of a launch.
std::optional<std::string> readMessage(HANDLE pipe) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || data.size() > kMaxLaunchMessage) return std::nullopt;
    char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD done = 0;
    BOOL started = ::ReadFile(pipe, buf, sizeof(buf), nullptr, &ov);
    bool ok = finishIo(pipe, ov, started, done, static_cast<DWORD>(left.count()));
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && err != ERROR_MORE_DATA) return std::nullopt;
    data.append(buf, done);
    if (ok) return data;
  }
}

enum class HandOver {
  Taken,     // the instance has the launch (or is slow to say so)
  NotTaken,  // no instance listens, it is busy with another launch, or it dropped this one
  Foreign,   // the pipe belongs to a process of another user
};

// Gives this launch to the instance that serves the pipe `name`.
HandOver tryHandOver(const std::wstring& name, const std::wstring& sid, const SecondLaunch& self) {
  OwnedHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr));
  if (!pipe.get()) {
    // Another launch is being taken: wait a moment for the pipe to be free again.
    if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), 500);
    return HandOver::NotTaken;
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server) || userSidOfProcess(server) != sid) {
    return HandOver::Foreign;
  }
  // This launch is what the user just started: it lets the instance come to the front.
  ::AllowSetForegroundWindow(server);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return HandOver::NotTaken;
  if (!writeMessage(pipe.get(), encodeLaunch(self))) return HandOver::NotTaken;
  // The instance answers once it has taken the launch; a slow answer does not turn this
  // launch into a second window, but a pipe closed without one means it is closing.
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  char ack = 0;
  DWORD done = 0;
  BOOL started = ::ReadFile(pipe.get(), &ack, 1, nullptr, &ov);
  if (finishIo(pipe.get(), ov, started, done, kIoTimeoutMs)) return done == 1 ? HandOver::Taken : HandOver::NotTaken;
  DWORD err = ::GetLastError();
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ? HandOver::NotTaken : HandOver::Taken;
}

}  // namespace

struct InstanceLock::State {
  HANDLE mutex = nullptr;      // the named mutex: the lock itself
  HANDLE pipe = nullptr;       // the pipe's instance that takes the next launch
  HANDLE stopEvent = nullptr;  // the event that ends serve()
  std::wstring pipeName;
};

InstanceLock::InstanceLock() : state_(std::make_unique<State>()) {}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& id, const SecondLaunch& self) {
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  // The mutex lives in the logon session's namespace; pipes have one namespace for the
  // whole machine, so the pipe's name carries the user and the session.
  const std::wstring sid = userSidOf(::GetCurrentProcess());
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  lock->state_->pipeName = L"\\\\.\\pipe\\" + widen(id) + L"." + sid + L"." + std::to_wstring(session);
  lock->state_->mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + widen(id)).c_str());
  if (!lock->state_->mutex || sid.empty()) return lock;

  // An instance that is closing no longer takes launches but holds the mutex until it is
  // gone: wait for that, but not for ever.
  const auto giveUp = std::chrono::steady_clock::now() + kReachTimeout;
  for (DWORD wait = 0;; wait = 50) {
    DWORD w = ::WaitForSingleObject(lock->state_->mutex, wait);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      lock->role_ = Role::Primary;
      // The first instance of the pipe, and its only one: nobody else can serve the name.
      HANDLE pipe = ::CreateNamedPipeW(
          lock->state_->pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
          nullptr);
      if (pipe != INVALID_HANDLE_VALUE) lock->state_->pipe = pipe;
      return lock;
    }
    if (w != WAIT_TIMEOUT) return lock;
    if (tryHandOver(lock->state_->pipeName, sid, self) == HandOver::Taken) {
      lock->role_ = Role::HandedOver;
      return lock;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return lock;
  }
}

void InstanceLock::listen(std::function<void(const SecondLaunch&)> onSecondLaunch) {
  if (role_ != Role::Primary || !state_->pipe || thread_.joinable()) return;
  state_->stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state_->stopEvent) return;
  callback_ = std::move(onSecondLaunch);
  thread_ = std::thread([this] { serve(); });
}

void InstanceLock::serve() {
  const std::wstring sid = userSidOf(::GetCurrentProcess());
  OwnedHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    if (!::ConnectNamedPipe(state_->pipe, &ov)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        HANDLE events[2] = {connected.get(), state_->stopEvent};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(state_->pipe, &ov);
          DWORD done = 0;
          ::GetOverlappedResult(state_->pipe, &ov, &done, TRUE);
          return;
        }
        DWORD done = 0;
        if (!::GetOverlappedResult(state_->pipe, &ov, &done, FALSE)) {
          ::DisconnectNamedPipe(state_->pipe);
          continue;
        }
      } else if (err != ERROR_PIPE_CONNECTED) {
        // The client left before it was taken: make the pipe ready for the next one.
        ::DisconnectNamedPipe(state_->pipe);
        if (::WaitForSingleObject(state_->stopEvent, 50) == WAIT_OBJECT_0) return;
        continue;
      }
    }
    ULONG client = 0;
    if (::GetNamedPipeClientProcessId(state_->pipe, &client) && userSidOfProcess(client) == sid) {
      std::optional<std::string> data = readMessage(state_->pipe);
      std::optional<SecondLaunch> launch;
      if (data) launch = decodeLaunch(*data);
      if (launch && callback_) callback_(*launch);
      // The answer, then wait for the launch to close its end: disconnecting first
      // would drop the answer unread.
      if (launch && writeMessage(state_->pipe, std::string(1, '\x01'))) readMessage(state_->pipe);
    }
    ::DisconnectNamedPipe(state_->pipe);
    if (::WaitForSingleObject(state_->stopEvent, 0) == WAIT_OBJECT_0) return;
  }
}

void InstanceLock::stop() {
  if (thread_.joinable()) {
    ::SetEvent(state_->stopEvent);
    thread_.join();
  }
  if (state_->stopEvent) ::CloseHandle(state_->stopEvent);
  state_->stopEvent = nullptr;
  // Refuse further launches at once but keep the mutex (the lock): with the pipe gone,
  // later launches wait for the mutex and then run on their own.
  if (state_->pipe && !stopped_) {
    stopped_ = true;
    ::CloseHandle(state_->pipe);
    state_->pipe = nullptr;
  }
}

InstanceLock::~InstanceLock() {
  stop();
  if (state_->pipe) ::CloseHandle(state_->pipe);
  if (state_->mutex) {
    if (role_ == Role::Primary) ::ReleaseMutex(state_->mutex);
    ::CloseHandle(state_->mutex);
  }
}

}  // namespace orvelo
