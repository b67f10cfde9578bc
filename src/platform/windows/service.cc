// Windows service control: the service dispatcher with its control handler
// and status reports, and a console runner that turns console control
// events into Stop requests.
#include "platform/service.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/win32.h"

namespace halvoran::platform {
namespace {

SERVICE_STATUS ToWin32(const ServiceStatus& s, bool specific) {
  SERVICE_STATUS w{};
  w.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  w.dwCurrentState = static_cast<DWORD>(s.state);
  w.dwControlsAccepted = s.accepts;
  w.dwCheckPoint = s.check_point;
  w.dwWaitHint = s.wait_hint;
  if (specific && s.exit_code != 0) {
    w.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    w.dwServiceSpecificExitCode = s.exit_code;
  } else {
    w.dwWin32ExitCode = s.exit_code;
  }
  return w;
}

// The part both runners share: the queues, the last status report and a
// way to wait for Stopped.
class Core {
 public:
  Chan<ChangeRequest> requests;
  Chan<ServiceStatus> status;

  void Record(const ServiceStatus& s) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = s;
    cv_.notify_all();
  }
  ServiceStatus Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // Waits up to `timeout` for a Stopped report.
  bool WaitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return last_.state == ServiceState::kStopped; });
  }
  // Hands a request to the handler; false once nobody takes requests.
  bool Request(ServiceCmd cmd) { return requests.Send(ChangeRequest{cmd, Last()}); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ServiceStatus last_;
};

// ---------------------------------------------------------------------------
// Service run.

class ServiceRunner {
 public:
  ServiceRunner(std::string name, ServiceHandler& handler)
      : name_(std::move(name)), wname_(win32::Widen(name_)), handler_(handler) {}

  Status Dispatch() {
    current_ = this;
    SERVICE_TABLE_ENTRYW table[] = {{wname_.data(), &ServiceRunner::Main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      return Error("StartServiceCtrlDispatcher: " + win32::Message(GetLastError()));
    }
    return Status::Ok();
  }

 private:
  static void WINAPI Main(DWORD argc, LPWSTR* argv) { current_->Serve(argc, argv); }

  static DWORD WINAPI Control(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<ServiceRunner*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
      case SERVICE_CONTROL_INTERROGATE:
      case SERVICE_CONTROL_SHUTDOWN:
        // The command codes are the Win32 control codes. The handler waits
        // here until the service takes the request (or has ended).
        self->core_.Request(static_cast<ServiceCmd>(control));
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void Serve(DWORD argc, LPWSTR* argv) {
    handle_ = RegisterServiceCtrlHandlerExW(wname_.c_str(), &ServiceRunner::Control, this);
    if (handle_ == nullptr) return;
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; i++) args.push_back(win32::Narrow(argv[i]));
    if (args.empty()) args.push_back(name_);

    // Reports reach the service control manager in the order they were
    // made: the status task takes one at a time.
    std::thread status_task([this] {
      for (;;) {
        std::optional<ServiceStatus> s = core_.status.Receive();
        if (!s) return;
        core_.Record(*s);
        SERVICE_STATUS w = ToWin32(*s, false);
        SetServiceStatus(handle_, &w);
      }
    });
    status_task.detach();

    auto [specific, code] = handler_.Execute(args, core_.requests, core_.status);
    // Nothing takes requests any more; a pending one is released.
    core_.requests.Close();
    ServiceStatus stopped;
    stopped.state = ServiceState::kStopped;
    stopped.exit_code = code;
    core_.Record(stopped);
    SERVICE_STATUS w = ToWin32(stopped, specific);
    SetServiceStatus(handle_, &w);
  }

  static inline ServiceRunner* current_ = nullptr;
  std::string name_;
  std::wstring wname_;
  ServiceHandler& handler_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  Core core_;
};

// ---------------------------------------------------------------------------
// Console run.

class ConsoleRunner {
 public:
  Status Run(const std::string& name, ServiceHandler& handler) {
    current_ = this;
    std::thread status_task([this] {
      for (;;) {
        std::optional<ServiceStatus> s = core_.status.Receive();
        if (!s) return;
        core_.Record(*s);
      }
    });
    status_task.detach();
    if (!SetConsoleCtrlHandler(&ConsoleRunner::OnEvent, TRUE)) {
      DWORD err = GetLastError();
      (void)err;  // without a console there are no console events to miss
    }
    (void)handler.Execute({name}, core_.requests, core_.status);
    return Status::Ok();
  }

 private:
  // Runs on a thread of its own for each event.
  static BOOL WINAPI OnEvent(DWORD type) {
    ConsoleRunner* self = current_;
    if (self == nullptr) return FALSE;
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        // The agent stops; the process stays.
        self->core_.Request(ServiceCmd::kStop);
        return TRUE;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        // The system ends the process when this returns (or some seconds
        // later): let the stop sequence finish first.
        if (self->core_.Request(ServiceCmd::kStop)) {
          self->core_.WaitStopped(std::chrono::milliseconds(4000));
        }
        return TRUE;
      default:
        return FALSE;
    }
  }

  static inline ConsoleRunner* current_ = nullptr;
  Core core_;
};

}  // namespace

namespace {

// The full image path of a process, or empty text.
std::wstring ImagePath(HANDLE process) {
  std::wstring buf(MAX_PATH * 4, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return UINT64_MAX;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

Result<bool> IsService() {
  // Started by the service control manager means: the parent process is the
  // system's services.exe (by full path, so a look-alike elsewhere does not
  // count) and it existed before this process (so a reused process id does
  // not count either).
  DWORD self = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return Error("CreateToolhelp32Snapshot: " + win32::Message(GetLastError()));
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  DWORD parent = 0;
  bool found_self = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found_self = true;
      break;
    }
  }
  CloseHandle(snap);
  if (!found_self) return Error("process list: current process not found");
  if (parent == 0) return false;

  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (h == nullptr) {
    DWORD err = GetLastError();
    // A parent that has ended is no service control manager.
    if (err == ERROR_INVALID_PARAMETER) return false;
    return Error("OpenProcess: " + win32::Message(err));
  }
  std::wstring image = ImagePath(h);
  uint64_t parent_created = CreationTime(h);
  CloseHandle(h);
  uint64_t self_created = CreationTime(GetCurrentProcess());

  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Error("GetSystemDirectory: " + win32::Message(GetLastError()));
  std::wstring expected = std::wstring(sysdir, n) + L"\\services.exe";
  return !image.empty() && SameText(image, expected) && parent_created <= self_created;
}

Status RunService(const std::string& name, ServiceHandler& handler) {
  // Lives until the process ends: the dispatcher's threads may still call it.
  static ServiceRunner* runner = nullptr;
  runner = new ServiceRunner(name, handler);
  return runner->Dispatch();
}

Status RunConsole(const std::string& name, ServiceHandler& handler) {
  static ConsoleRunner* runner = new ConsoleRunner();
  return runner->Run(name, handler);
}

}  // namespace halvoran::platform
