// Start-up: Start and EnsureStarted (through Run and Open) return once a child has been up for
// more than a second, STATUS_READY comes once per child, and the refusals.
#include <filesystem>
#include <thread>

#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

class Startup : public ControllerTest {};

TEST_F(Startup, RunWaitsForTheChildAndReadyComesOncePerChild) {
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(ctl->Run());
  int64_t took = MsBetween(t0, Clock::now());
  EXPECT_GT(took, 1000);
  EXPECT_LT(took, ScaledMs(6000));
  // Run was sent and acknowledged.
  EXPECT_EQ(ctl->GetState(), STATE_RUNNING);
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0][0], "11");

  auto statuses = Recorder::Get().Statuses();
  ASSERT_EQ(Recorder::Get().CountStatus(STATUS_READY), 1);
  for (const auto& s : statuses) {
    if (s.value == STATUS_READY) {
      EXPECT_GT(MsBetween(t0, s.at), 1000);
    }
  }
  // A second command finds the child up: no second wait, no second report.
  Clock::time_point t1 = Clock::now();
  EXPECT_FALSE(ctl->Probe());
  EXPECT_LT(MsBetween(t1, Clock::now()), ScaledMs(900));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_READY), 1);
  EXPECT_EQ(ChildPids().size(), 1u);
}

TEST_F(Startup, StartAloneRunsAWorkerButNoWatchdog) {
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(ctl->Start());
  EXPECT_GT(MsBetween(t0, Clock::now()), 1000);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_READY), 1);
  EXPECT_TRUE(ctl->IsRunning());
  // Already running: refused at once, nothing changes.
  t0 = Clock::now();
  EXPECT_FALSE(ctl->Start());
  EXPECT_LT(MsBetween(t0, Clock::now()), ScaledMs(500));
  EXPECT_EQ(ChildPids().size(), 1u);
  // Without a watchdog no command but Open and Run goes out.
  EXPECT_EQ(ctl->SetValue(3), 0);
  EXPECT_FALSE(ctl->Probe());
  EXPECT_FALSE(ctl->Pause());
  EXPECT_TRUE(Commands().empty());
  // Run creates the watchdog, which sets `started` back: the same worker reports ready again.
  EXPECT_TRUE(ctl->Run());
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_READY), 2);
  EXPECT_EQ(ChildPids().size(), 1u);
  EXPECT_EQ(ctl->SetValue(3), 1);
}

struct RefusalCase {
  const char* name;
  // Builds the child path inside the scratch folder.
  std::function<std::wstring(const std::string& scratch)> path;
  bool startResult;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartupRefusals : public ControllerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartupRefusals, OpenRunAndStartRefuseAnUnusablePath) {
  ctl->SetChildPath(GetParam().path(scratch).c_str());
  // Start refuses a missing path at once; a directory passes the existence test, so a worker is
  // created, and it ends at once because nothing can be launched.
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(ctl->Start(), GetParam().startResult);
  EXPECT_LT(MsBetween(t0, Clock::now()), ScaledMs(1000));
  EXPECT_TRUE(WaitUntil([&] { return !ctl->IsRunning(); }, 2000));
  // Open and Run give up without hanging; Run reports success without sending anything.
  t0 = Clock::now();
  EXPECT_EQ(ctl->Open(L"x", 1, 0, 2, 0), 0);
  EXPECT_TRUE(ctl->Run());
  EXPECT_LT(MsBetween(t0, Clock::now()), ScaledMs(8000));
  EXPECT_EQ(ctl->GetState(), STATE_IDLE);
  EXPECT_TRUE(Recorder::Get().Statuses().empty());
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartupRefusals,
    ::testing::Values(
        RefusalCase{"Empty", [](const std::string&) { return std::wstring(); }, false},
        RefusalCase{
            "Missing",
            [](const std::string& dir) { return Widen(NativePath(dir + "/no-such-child")); },
            false},
        RefusalCase{"Directory", [](const std::string& dir) { return Widen(NativePath(dir)); },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Startup, NullPathClearsThePath) {
  ctl->SetChildPath(nullptr);
  EXPECT_FALSE(ctl->Start());
  EXPECT_EQ(ctl->Open(L"x", 0, 0, 0, 0), 0);
  EXPECT_TRUE(ctl->Run());
  EXPECT_EQ(ctl->Open(nullptr, 0, 0, 0, 0), 1);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Startup, ConcurrentStartsCreateOneWorker) {
  // The host's threads race each other for the worker slot. Whether two of them get in between
  // the liveness test and the store of the handle depends on the scheduler, so race a few times.
  constexpr int kRounds = 3;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ctl->Release();
      Recorder::Get().Reset();
      ctl = ktCmdProcess::Create();
      ASSERT_NE(ctl, nullptr);
      ctl->SetChildPath(TestChildPath().c_str());
      ctl->SetStatusCallback(&Recorder::OnStatus);
    }
    const size_t childrenBefore = ChildPids().size();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> trues{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        if (ctl->Start()) trues.fetch_add(1);
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(trues.load(), 1);
    EXPECT_EQ(Recorder::Get().CountStatus(STATUS_READY), 1);
    EXPECT_EQ(ChildPids().size(), childrenBefore + 1);
  }
}

}  // namespace
}  // namespace cmdp::test
