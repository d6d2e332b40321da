// Faults that a controller doing only the obvious would have, and that this one guards against,
// each shown by what goes wrong without the guard: a path with spaces runs another program; a
// hostile picture header makes the host read outside the section; a long path is cut short; waits
// without end; racing Start and IsRunning; leaked handles and unreaped children; a frame buffer
// that cannot be allocated.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "controller/controller_fixture.h"
#include "platform/process.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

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

// --- A hostile picture header -----------------------------------------------------------------

struct HostileCase {
  const char* name;
  const char* mode;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeader : public ControllerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeader, DeliversNothingReadsNothingOutsideAndDoesNotSpin) {
  ChildEnv({{"CMDP_TC_HOSTILE", GetParam().mode}});
  Recorder::Get().SetFrameSize(0);
  ASSERT_TRUE(ctl->Run());
  // The child writes its header once it has run: give the worker a while with it.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("hostile") == 1; }, 3000));
  double cpu0 = ProcessCpuMs();
  Clock::time_point t0 = Clock::now();
  // Commands still go through: the worker is neither stuck nor holding the picture mutex.
  EXPECT_FALSE(ctl->Probe());
  EXPECT_EQ(ctl->SetValue(1), 1);
  ASSERT_TRUE(WaitUntil([&] { return MsBetween(t0, Clock::now()) >= 1000; }, 5000));
  double cpu = ProcessCpuMs() - cpu0;
  double wall = static_cast<double>(MsBetween(t0, Clock::now()));
  // A worker that spins burns a whole core; one that sleeps 30 ms a pass burns a little.
  EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " ms in " << wall << " ms";
  EXPECT_EQ(Recorder::Get().FrameCount(), 0u);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, HostileHeader,
                         ::testing::Values(HostileCase{"FrameSizeTooBig", "frame_size_too_big"},
                                           HostileCase{"SlotCountTooBig", "slot_count_too_big"},
                                           HostileCase{"ZeroSlots", "zero_slots"},
                                           HostileCase{"ReadIndexOutside", "read_index_out"},
                                           HostileCase{"NegativePending", "negative_pending"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Open with a path that does not fit or cannot be converted ----------------------------------

struct BadPathCase {
  const char* name;
  std::wstring path;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const BadPathCase& c, std::ostream* os) { *os << c.name; }

class OpenPath : public ControllerTest, public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(OpenPath, IsRefusedAndNothingIsSent) {
  ASSERT_TRUE(ctl->Run());
  size_t sent = Commands().size();
  EXPECT_EQ(ctl->Open(GetParam().path.c_str(), 1, 0, 2, 0), 0);
  // Nothing went out: the next command is the next line of the child's record, and nobody was
  // killed.
  EXPECT_EQ(ctl->SetValue(42), 1);
  ASSERT_TRUE(WaitCommands(sent + 1, 2000));
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), sent + 1);
  EXPECT_EQ(cmds.back()[0], "17");
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
}

std::vector<BadPathCase> BadPaths() {
  std::vector<BadPathCase> v = {
      {"OneByteTooLong", std::wstring(256, L'a')},
      {"FarTooLong", std::wstring(5000, L'b')},
  };
#if !defined(_WIN32)
  // Windows replaces what its code page cannot hold; here a lone surrogate cannot be converted.
  v.push_back({"Unconvertible", std::wstring(L"a") + wchar_t(0xD800) + L"b"});
#endif
  return v;
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenPath, ::testing::ValuesIn(BadPaths()),
                         [](const auto& info) { return std::string(info.param.name); });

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

// --- Handles and children across relaunches ----------------------------------------------------

#if defined(__linux__)
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}
#endif

class Relaunches : public ControllerTest {};

TEST_F(Relaunches, LeakNothingAndReapEachChildOnceReplaced) {
  // Each child leaves by itself 1.6 s after its start, well after its first second, and the
  // watchdog replaces it. Run only starts the watchdog; its own result races the first child's
  // leaving and is not what this test is about.
  ChildEnv({{"CMDP_TC_EXIT_AFTER_MS", "1600"}});
  ctl->Run();
  ASSERT_TRUE(WaitStatus(STATUS_READY, 2, 8000));
#if defined(__linux__)
  size_t fds = OpenDescriptors();
#endif
  ASSERT_TRUE(WaitStatus(STATUS_READY, 6, 20000));
#if defined(__linux__)
  // The same worker state as four children ago: same number of descriptors (a leak would add at
  // least one per child).
  EXPECT_LE(OpenDescriptors(), fds);
#endif
  // Every child but the current one is gone for good: not running, and on POSIX reaped.
  ASSERT_TRUE(WaitChildren(6, 5000));
  auto pids = ChildPids();
  ASSERT_GE(pids.size(), 6u);
  for (size_t i = 0; i + 1 < pids.size(); ++i) {
    wchar_t name[260];
    EXPECT_FALSE(platform::ProcessModuleBaseName(pids[i], name, 260)) << pids[i];
#if defined(__linux__)
    std::error_code ec;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[i]), ec)) << "zombie " << pids[i];
#endif
  }
}

}  // namespace
}  // namespace cmdp::test
