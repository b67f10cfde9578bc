#include "agent/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/chan.h"

namespace halvoran::agent {
namespace {

using namespace std::chrono_literals;
using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

// Stands in for the agent: Run blocks on a rendezvous signal, like the real
// one, and counts the shutdowns it took.
class FakeAgent final : public Runnable {
 public:
  void Run(bool tray) override {
    tray_ = tray;
    running_ = true;
    while (signal_.Receive()) taken_++;
  }
  void Shutdown() override {
    signal_.Send(1);
    std::this_thread::sleep_for(100ms);
  }
  void End() { signal_.Close(); }
  std::atomic<int> taken_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> tray_{true};

 private:
  platform::Chan<int> signal_;
};

// The facility's side: a thread runs Execute; the test reads reports and
// sends requests the way the service control manager would.
class ServiceSequenceTest : public ::testing::Test {
 protected:
  void Start() {
    runner_ = std::thread([this] {
      result_ = svc_.Execute({"HalvoranAgent"}, requests_, status_);
      returned_ = true;
    });
  }
  void TearDown() override {
    requests_.Close();
    status_.Close();
    agent_->End();
    if (runner_.joinable()) runner_.join();
    svc_.JoinControlTask();
  }
  ServiceStatus Next() {
    std::optional<ServiceStatus> s = status_.ReceiveFor(10s);
    EXPECT_TRUE(s.has_value());
    return s.value_or(ServiceStatus{});
  }

  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  platform::Chan<ChangeRequest> requests_;
  platform::Chan<ServiceStatus> status_;
  halvoranService svc_{[this] { return agent_; }, 500ms};
  std::thread runner_;
  std::pair<bool, uint32_t> result_{true, 99};
  std::atomic<bool> returned_{false};
};

TEST_F(ServiceSequenceTest, StartStopInterrogatePause) {
  Start();
  auto t0 = std::chrono::steady_clock::now();
  ServiceStatus s = Next();
  EXPECT_EQ(s.state, ServiceState::kStartPending);
  EXPECT_EQ(s.accepts, 0u);
  s = Next();
  EXPECT_EQ(s.state, ServiceState::kRunning);
  EXPECT_EQ(s.accepts, 5u);
  // The 500 ms start delay is part of the sequence; only its lower bound
  // is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);

  // Interrogate is answered with the status it carries, unchanged.
  ServiceStatus carried;
  carried.state = ServiceState::kRunning;
  carried.accepts = 5;
  carried.wait_hint = 77;
  requests_.Send({ServiceCmd::kInterrogate, carried});
  EXPECT_EQ(Next(), carried);

  // Pause and Continue are ignored: no report follows.
  requests_.Send({ServiceCmd::kPause, carried});
  requests_.Send({ServiceCmd::kContinue, carried});
  EXPECT_FALSE(status_.ReceiveFor(200ms).has_value());

  requests_.Send({ServiceCmd::kStop, carried});
  s = Next();
  EXPECT_EQ(s.state, ServiceState::kStopPending);
  EXPECT_EQ(s.accepts, 0u);
  s = Next();
  EXPECT_EQ(s.state, ServiceState::kStopped);
  EXPECT_EQ(agent_->taken_, 1);
  EXPECT_FALSE(agent_->tray_);
  EXPECT_FALSE(returned_) << "Run keeps going after a stop";

  // A second request (Shutdown) runs the stop sequence again.
  requests_.Send({ServiceCmd::kShutdown, carried});
  EXPECT_EQ(Next().state, ServiceState::kStopPending);
  EXPECT_EQ(Next().state, ServiceState::kStopped);
  EXPECT_EQ(agent_->taken_, 2);
}

TEST_F(ServiceSequenceTest, ExecuteReturnsFalseAndZeroWhenRunEnds) {
  Start();
  EXPECT_EQ(Next().state, ServiceState::kStartPending);
  EXPECT_EQ(Next().state, ServiceState::kRunning);
  while (!agent_->running_) std::this_thread::yield();
  agent_->End();
  runner_.join();
  EXPECT_EQ(result_, std::make_pair(false, uint32_t{0}));
}

}  // namespace
}  // namespace halvoran::agent
