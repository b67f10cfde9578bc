// halvoran-agent: opens the log file, reads the configuration and runs the
// agent as a service or in the console.
#include <memory>

#include "agent/agent.h"
#include "agent/service.h"
#include "base/log.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/service.h"

namespace {

using namespace halvoran;

// The log file, kept open for the life of the process.
platform::AppendFile* g_log_file = nullptr;

void SetupLog() {
  std::string dir = platform::DataDir();
  (void)platform::MakeDirs(dir);
  auto file = platform::OpenAppendFile(platform::JoinPath(dir, "agent-service.log"));
  if (!file) {
    log::Error("failed to create logfile", {{"err", file.error()}});
    return;
  }
  g_log_file = file->release();
  log::SetSink([](std::string_view rec) { g_log_file->Write(rec); });
  log::SetMinLevel(log::Level::kInfo);
  config::Config cfg = platform::GetConfig();
  if (cfg.IsDebug()) log::SetMinLevel(log::Level::kDebug);
}

}  // namespace

int main() {
  SetupLog();
  agent::halvoranService service([] { return agent::NewHalvoranAgent(); });
  Result<bool> is_service = platform::IsService();
  if (is_service && *is_service) {
    (void)platform::RunService("HalvoranAgent", service);
  } else {
    (void)platform::RunConsole("HalvoranAgent", service);
  }
  return 0;
}
