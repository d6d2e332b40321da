// Start-up: Start and EnsureStarted (through Run and Open) return once a child has been up for
// more than a second, STATUS_READY comes once per child, and the refusals; the launch runs
// exactly the file the path names; no wait is without end (a report that calls back in, a child
// that cannot be launched); Start and IsRunning race the watchdog safely.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_fixture.h"
#include "platform/process.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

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

// --- Launch of exactly the file the path names -------------------------------------------------

// Run as the decoy: leaves a mark that it ran.
CMDP_TEST_HELPER(decoy) {
  std::ofstream(EnvOr("CMDP_DECOY_MARK", "decoy.mark")) << "ran\n";
  return 0;
}

class SafeLaunch : public ControllerTest {};

TEST_F(SafeLaunch, APathWithSpacesLaunchesThatFileAndNotItsPrefix) {
  fs::path child = fs::u8path(std::string(CMDP_TESTCHILD_PATH));
  const std::string ext = child.extension().string();  // ".exe" on Windows, empty on POSIX
  // The scratch folder's path has no space; the child's name has one. Split at it, the path names
  // "my" (Windows appends ".exe" to it): put a decoy there.
  fs::path dir = fs::path(scratch);
  fs::path real = dir / ("my child" + ext);
  fs::path decoy = dir / ("my" + ext);
  fs::copy_file(child, real);
  fs::copy_file(fs::path(platform::CurrentExecutablePath()), decoy);
  if (!ext.empty()) {
    // The decoy is this test binary, which needs the library beside it.
    fs::path lib = fs::u8path(std::string(CMDP_LIBRARY_PATH));
    fs::copy_file(lib, dir / lib.filename());
  }
  fs::permissions(real, fs::perms::owner_exec, fs::perm_options::add);
  fs::permissions(decoy, fs::perms::owner_exec, fs::perm_options::add);
  fs::path mark = fs::path(scratch) / "decoy.mark";
  ChildEnv({{"CMDP_TEST_HELPER", "decoy"}, {"CMDP_DECOY_MARK", mark.string()}});

  ctl->SetChildPath(Widen(NativePath(real.string())).c_str());
  ASSERT_TRUE(ctl->Run());
  EXPECT_EQ(ctl->GetState(), STATE_RUNNING);  // acknowledged by the real child
  EXPECT_FALSE(ctl->Probe());
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_FALSE(fs::exists(mark));
}

// --- No waits without end ---------------------------------------------------------------------

class BoundedWaits : public ControllerTest {};

TEST_F(BoundedWaits, OpenAndRunFromTheReadyReportReturnAtOnce) {
  // The worker sets `started` only after this report returns: waiting for it here would be
  // waiting for ourselves.
  struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<int32_t> open{-1};
    std::atomic<int> run{-1};
    std::atomic<int64_t> ms{-1};
  };
  static Outcome outcome;
  outcome.done = false;
  Recorder::Get().SetStatusHook([this](int32_t v) {
    if (v != STATUS_READY || outcome.done.load()) return;
    Clock::time_point t0 = Clock::now();
    outcome.open = ctl->Open(L"from the callback", 0, 0, 0, 0);
    outcome.run = ctl->Run() ? 1 : 0;
    outcome.ms = MsBetween(t0, Clock::now());
    outcome.done = true;
  });
  ASSERT_TRUE(ctl->Start());
  ASSERT_TRUE(WaitUntil([&] { return outcome.done.load(); }, 5000));
  EXPECT_EQ(outcome.open.load(), 0);
  EXPECT_EQ(outcome.run.load(), 1);  // Run reports success when EnsureStarted gives up
  EXPECT_LT(outcome.ms.load(), ScaledMs(200));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(BoundedWaits, AChildThatCannotBeLaunchedEndsTheWaitAndTheWatchdogDoesNotSpin) {
  // A directory passes the existence test but cannot be launched.
  ctl->SetChildPath(Widen(NativePath(scratch)).c_str());
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(ctl->Open(L"x", 0, 0, 0, 0), 0);
  EXPECT_LT(MsBetween(t0, Clock::now()), ScaledMs(5000));
  // The watchdog goes on retrying, with pauses.
  double cpu0 = ProcessCpuMs();
  Clock::time_point t1 = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return MsBetween(t1, Clock::now()) >= 1500; }, 5000));
  double cpu = ProcessCpuMs() - cpu0;
  EXPECT_LT(cpu, 0.25 * static_cast<double>(MsBetween(t1, Clock::now())));
  // Once the path is usable again, the next Open brings a child up.
  ctl->SetChildPath(TestChildPath().c_str());
  EXPECT_EQ(ctl->Open(L"x", 0, 0, 0, 0), 1);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_READY), 1);
}

// --- Start and IsRunning from several threads ---------------------------------------------------

TEST_F(BoundedWaits, IsRunningAndStartRaceTheWatchdogSafely) {
  // Each child leaves 1.6 s after its start, so the worker handle is closed and replaced again
  // and again while the host's threads test it. Run only starts the watchdog: whether its
  // acknowledgement is taken before a child leaves is not the point here.
  ChildEnv({{"CMDP_TC_EXIT_AFTER_MS", "1600"}});
  ctl->Run();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (i == 0) {
          ctl->Start();
        } else {
          ctl->IsRunning();
        }
        // Racing, but leaving the worker and the watchdog their share of a small machine.
        std::this_thread::yield();
      }
    });
  }
  const bool fourChildren = WaitStatus(STATUS_READY, 4, 30000);
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(fourChildren);
  // Never two children at once: each one started after the one before had left.
  auto log = Log();
  int alive = 0;
  for (auto& l : log) {
    if (l.kind == "start") ++alive;
    if (l.kind == "exit") --alive;
    EXPECT_LE(alive, 1) << l.text;
  }
}

}  // namespace
}  // namespace cmdp::test
