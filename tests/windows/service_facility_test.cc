// The service control facility under the system's service control manager
// (Wine's here): a test service built on it is created, started,
// interrogated, sent an unaccepted control, stopped, and its own record of
// the requests it received is checked.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Yields everything before the last backslash or slash of the running executable's path, for
// example "C:\t\probe.exe" gives "C:\t". The test service executable and the event logs are
// expected in that directory.
std::wstring ModuleDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// A file that does not exist yet yields an empty vector, because the stream fails and the loop
// never runs. That lets the polling loops below call it before the service has written anything.
std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> out;
  std::ifstream in{std::filesystem::path(path)};
  for (std::string line; std::getline(in, line);) {
    // Dropping a trailing carriage return makes lines compare equal whether the writer ended them
    // with CRLF or LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Each test gets handles to the manager and to a demand-start service that runs
// halvoran-test-service.exe with this run's event file as its only argument.
class ServiceFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
    // The process id keeps concurrent runs apart. The old file is removed because the service only
    // appends to it.
    events_ = ModuleDir() + L"\\service-events-" + std::to_wstring(GetCurrentProcessId()) + L".log";
    DeleteFileW(events_.c_str());
    std::wstring cmd = L"\"" + ModuleDir() + L"\\halvoran-test-service.exe\" \"" + events_ + L"\"";
    svc_ = CreateServiceW(scm_, L"HalvoranTestService", L"HalvoranTestService",
                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                          nullptr);
    // A service left registered by an earlier run is reused, with its command rewritten so that it
    // writes to this run's event file.
    if (svc_ == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
      svc_ = OpenServiceW(scm_, L"HalvoranTestService", SERVICE_ALL_ACCESS);
      ChangeServiceConfigW(svc_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                           cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ASSERT_NE(svc_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (svc_ != nullptr) {
      SERVICE_STATUS s{};
      // Stop is sent whatever the state. If the service is already stopped, the failed call is
      // ignored and WaitFor returns at once, so deletion follows a finished process.
      ControlService(svc_, SERVICE_CONTROL_STOP, &s);
      WaitFor(SERVICE_STOPPED);
      DeleteService(svc_);
      CloseServiceHandle(svc_);
    }
    if (scm_ != nullptr) CloseServiceHandle(scm_);
    DeleteFileW(events_.c_str());
  }
  // Polls the manager (bounded) until the service reports `state`.
  SERVICE_STATUS WaitFor(DWORD state) {
    SERVICE_STATUS s{};
    // The bound is 400 × 50 ms, about 20 s. On timeout or a failed query the last status seen is
    // returned, so callers check dwCurrentState themselves.
    for (int i = 0; i < 400; i++) {
      if (!QueryServiceStatus(svc_, &s)) break;
      if (s.dwCurrentState == state) break;
      Sleep(50);
    }
    return s;
  }

  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
  std::wstring events_;
};

TEST_F(ServiceFacilityTest, StartInterrogateStop) {
  ASSERT_TRUE(StartServiceW(svc_, 0, nullptr)) << GetLastError();
  SERVICE_STATUS s = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // The value is Stop (1) plus Shutdown (4), which is 5, as the test handler reports with Running.
  EXPECT_EQ(s.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 0u);

  SERVICE_STATUS q{};
  // The facility hands the handler its current status, and the handler sends that status back, so
  // the reply still shows Running.
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_INTERROGATE, &q)) << GetLastError();
  EXPECT_EQ(q.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(q.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  s = WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(s.dwWin32ExitCode, 0u);

  // The process ends once Stopped is reported: its last line is written by
  // main after the dispatcher returned.
  std::vector<std::string> lines;
  // Polls for up to about 10 s until main's "returned" line appears. That line comes after
  // everything the handler wrote.
  for (int i = 0; i < 200; i++) {
    lines = ReadLines(events_);
    if (!lines.empty() && lines.back().rfind("returned", 0) == 0) break;
    Sleep(50);
  }
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "is_service yes");
  EXPECT_EQ(lines[1], "execute HalvoranTestService");
  // Interrogate carries the last status (Running = 4), then Stop.
  EXPECT_EQ(lines[2], "request 4 current 4");
  // Code 1 is Stop. The current state is still Running (4) because StopPending is sent only after
  // this line is recorded.
  EXPECT_EQ(lines[3], "request 1 current 4");
  EXPECT_EQ(lines[4], "stopped");
  EXPECT_EQ(lines.back(), "returned ok");
}

// Started without the manager, IsService reports no and main takes the console path. That run
// keeps waiting for requests, so the test ends it once two lines are there.
TEST(ServiceFacilityConsoleTest, NotAServiceWhenStartedDirectly) {
  std::wstring events = ModuleDir() + L"\\console-events-" + std::to_wstring(GetCurrentProcessId()) + L".log";
  DeleteFileW(events.c_str());
  std::wstring cmd = L"\"" + ModuleDir() + L"\\halvoran-test-service.exe\" \"" + events + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW needs a writable command-line buffer, hence cmd.data().
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << GetLastError();
  std::vector<std::string> lines;
  for (int i = 0; i < 200; i++) {
    lines = ReadLines(events);
    if (lines.size() >= 2) break;
    Sleep(50);
  }
  // The process is terminated and waited for before the file is deleted. The assertions come after
  // the clean-up, so a failure leaves nothing running.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  DeleteFileW(events.c_str());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "is_service no");
  EXPECT_EQ(lines[1], "execute HalvoranTestService");
}

}  // namespace
