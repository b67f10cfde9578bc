// A real browser through the real agent: headless Chromium driven by
// Playwright (bypass_browser.mjs) with the agent as its proxy and the agent's
// root CA trusted in the browser's certificate store. Screenshots go to
// <build>/tests/browser-output/.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/agent.h"
#include "support/process.h"
#include "support/run_command.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;

TEST(BrowserE2ETest, BypassPageThenServiceAndBlockPageInChromium) {
  ASSERT_TRUE(FindProgram("node").has_value()) << "node is needed (scripts/deps)";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is needed (scripts/deps)";
  ASSERT_TRUE(FindProgram("certutil").has_value()) << "certutil is needed (scripts/deps)";

  const std::string dir = SourcePath("tests/browser");
  Result<CommandResult> install = RunCommand({dir + "/install-deps.sh"}, CommandOptions{"", 120s});
  ASSERT_TRUE(install.ok()) << install.error().message();
  ASSERT_EQ(install->exit_code, 0) << install->out << install->err;

  Result<std::unique_ptr<Agent>> started = Agent::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  Agent& agent = **started;

  const std::string out_dir =
      (std::filesystem::path(BinPath("")).parent_path().parent_path() / "tests" / "browser-output")
          .string();
  Result<CommandResult> run =
      RunCommand({"node", dir + "/bypass_browser.mjs", std::to_string(agent.proxy_port()),
                  agent.ca_cert_path(), out_dir},
                 CommandOptions{"", 55s});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err << "\nagent log:\n" << agent.Log();
  EXPECT_EQ(run->out, "ok bypass page\nok service after bypass\nok second visit\nok block page\n")
      << run->err;
  EXPECT_GT(std::filesystem::file_size(out_dir + "/block-page.png"), 0u);

  // The browser's own requests reached the cloud as records: the bypass
  // page ("blocked"), the service after the bypass ("bypassed") and the
  // block page ("blocked").
  // The browser makes more requests than these (the page's own resources),
  // and records arrive in batches, so wait for the ones looked for.
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    all.clear();
    for (const std::string& line : agent.CloudLogLines()) all += line + "\n";
    bool complete = all.find("\"logAction\":\"bypassed\"") != std::string::npos &&
                    all.find("\"consumptionName\":\"Orbit API\"") != std::string::npos;
    if (complete || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(all.find("\"logAction\":\"bypassed\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"consumptionName\":\"Orbit API\""), std::string::npos) << all;
}

}  // namespace
}  // namespace halvoran::test
