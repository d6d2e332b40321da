// A child's processes and the host's: what a child starts ends with it, the host's terminal
// signals miss it, a child that keeps the result event set costs the host next to nothing, a
// child that churns its generations cannot wedge its controller. (Windows' squatters of names:
// squat_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "controller/controller_fixture.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/probe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

// Still running (a process that has ended, zombies included, cannot be inspected).
bool Running(uint32_t pid) {
  wchar_t name[260];
  return platform::ProcessModuleBaseName(pid, name, 260);
}

// The pid of the grandchild the log names, 0 when none.
uint32_t GrandchildOf(const std::vector<LogLine>& log) {
  for (const LogLine& line : log) {
    if (line.kind == "grandchild" && !line.words.empty()) {
      return static_cast<uint32_t>(std::strtoul(line.words[0].c_str(), nullptr, 10));
    }
  }
  return 0;
}

// --- What a child starts ends with it ----------------------------------------------------------

struct DescendantCase {
  const char* name;
  bool crash;  // the child crashes (and is replaced) rather than being released
};

class Descendants : public ControllerTest, public ::testing::WithParamInterface<DescendantCase> {};

TEST_P(Descendants, EndWithTheChild) {
  if (GetParam().crash) {
    // Only the first child crashes, once its grandchild runs: the replacement serves.
    ChildEnv({{"CMDP_TC_GRANDCHILD", "1"},
              {"CMDP_TC_CLOCK_FROM_ACK", "11"},
              {"CMDP_TC_CRASH", "after_ms:200"},
              {"CMDP_TC_HOSTILE_CHILDREN", "0"}});
  } else {
    ChildEnv({{"CMDP_TC_GRANDCHILD", "1"}});
  }
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return GrandchildOf(Log()) != 0; }, ScaledMs(5000)));
  const uint32_t grandchild = GrandchildOf(Log());
  ASSERT_TRUE(Running(grandchild)) << "the grandchild did not start";
  for (const LogLine& line : Log()) {
    if (line.kind == "grandchild") RecordProperty("grandchild", line.text);
  }
  if (GetParam().crash) {
    ASSERT_TRUE(WaitStatus(STATUS_LOST, 1, ScaledMs(5000)));
    ASSERT_TRUE(WaitStatus(STATUS_READY, 2, ScaledMs(10000)));
    // The replacement's launch let go of the crashed child, and of what it started.
    EXPECT_TRUE(WaitUntil([&] { return !Running(grandchild); }, ScaledMs(3000)))
        << "the crashed child's grandchild " << grandchild << " outlived its replacement";
  } else {
    ReleaseMs();
    EXPECT_TRUE(WaitUntil([&] { return !Running(grandchild); }, ScaledMs(3000)))
        << "the grandchild " << grandchild << " outlived Release";
  }
}

INSTANTIATE_TEST_SUITE_P(Child, Descendants,
                         ::testing::Values(DescendantCase{"Released", false},
                                           DescendantCase{"CrashedAndReplaced", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The host's terminal signals miss the child ------------------------------------------------

class Processes : public ControllerTest {};

#if !defined(_WIN32)
// The host ignores SIGINT; its whole process group gets one, as from Ctrl-C in its terminal.
// The child, in a group of its own, never sees it: the frames go on from the same child.
TEST_F(Processes, TerminalInterruptOfTheHostsGroupMissesTheChild) {
  if (getpgrp() != getpid() && setpgid(0, 0) != 0) {
    GTEST_SKIP() << "cannot lead a process group of our own: " << std::strerror(errno);
  }
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old);
  ChildEnv({{"CMDP_TC_FRAMES", "100000"}, {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(5, ScaledMs(5000)));
  ASSERT_EQ(kill(0, SIGINT), 0);
  const size_t after = Recorder::Get().FrameCount();
  EXPECT_TRUE(WaitFrames(after + 20, ScaledMs(5000)));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_EQ(CountLines("start"), 1);
  EXPECT_EQ(ctl->SetValue(3), 1);
  sigaction(SIGINT, &old, nullptr);
}
#else
BOOL WINAPI IgnoreBreak(DWORD type) { return type == CTRL_BREAK_EVENT || type == CTRL_C_EVENT; }

// Ctrl-Break to every process of the host's console (the host ignores it): a child with a
// console of its own never sees it.
TEST_F(Processes, ConsoleBreakOfTheHostsConsoleMissesTheChild) {
  if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS) &&
      GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) {
    GTEST_SKIP() << "no console to send to";
  }
  SetConsoleCtrlHandler(IgnoreBreak, TRUE);
  ChildEnv({{"CMDP_TC_FRAMES", "100000"}, {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(5, ScaledMs(5000)));
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    SetConsoleCtrlHandler(IgnoreBreak, FALSE);
    GTEST_SKIP() << "GenerateConsoleCtrlEvent failed: " << GetLastError();
  }
  const size_t after = Recorder::Get().FrameCount();
  EXPECT_TRUE(WaitFrames(after + 20, ScaledMs(5000)));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_EQ(CountLines("start"), 1);
  SetConsoleCtrlHandler(IgnoreBreak, FALSE);
}
#endif

// --- A child that keeps the result event set ---------------------------------------------------

// The share of a core this process spends over `ms` from now.
double CpuShareOver(uint32_t ms) {
  const double cpu0 = ProcessCpuMs();
  const Clock::time_point t0 = Clock::now();
  platform::SleepMs(ms);
  const double wall = static_cast<double>(MsBetween(t0, Clock::now()));
  return wall > 0 ? (ProcessCpuMs() - cpu0) / wall : 0;
}

// A worker started alone (no command ever goes to the child), a grace, then the host's CPU.
double HostShareWith(const std::map<std::string, std::string>& env) {
  ScopedEnv vars(env);
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetChildPath(TestChildPath().c_str());
  c->Start();
  platform::SleepMs(300);
  const double share = CpuShareOver(2000);
  c->Release();
  return share;
}

TEST_F(Processes, AChildThatKeepsTheResultEventSetWithoutASectionCostsTheHostLittle) {
  const double quiet = HostShareWith({{"CMDP_TC_LOG", logPath}});
  const double hostile = HostShareWith({{"CMDP_TC_LOG", logPath},
                                        {"CMDP_TC_HOSTILE", "event_no_section"}});
  ASSERT_EQ(CountLines("hostile"), 1) << "the hostile child did not set the event";
  RecordProperty("quiet_share", std::to_string(quiet));
  RecordProperty("hostile_share", std::to_string(hostile));
  // A few percent of a core at most beyond what a quiet child costs in the same run.
  EXPECT_LT(hostile - quiet, 0.05) << "quiet " << quiet << ", hostile " << hostile;
}

// --- A ring larger than the host maps ---------------------------------------------------------

struct ClaimCase {
  const char* name;
  uint32_t mib;  // the ring the first section's header claims, in a section of a page or so
};

class RingClaims : public ControllerTest, public ::testing::WithParamInterface<ClaimCase> {};

// Above the cap of this host's bitness (1 GiB, 128 MiB in a 32-bit host) the child is replaced;
// below it the host maps what the section holds, never what the header claims, and keeps the
// child, whose commands are answered.
TEST_P(RingClaims, AboveTheCapReplaceTheChildBelowItMapOnlyTheSection) {
  const uint32_t mib = GetParam().mib;
  const bool aboveCap = (uint64_t{mib} << 20) > channel::kPictureBlockMaxBytes;
  ChildEnv({{"CMDP_TC_HOSTILE", "claim_ring:" + std::to_string(mib)},
            {"CMDP_TC_HOSTILE_CHILDREN", "1"}});
  // Run waits for a child that is up: the replacement, when the first was refused.
  ASSERT_TRUE(ctl->Run());
  ASSERT_EQ(CountLines("hostile"), 1);
  if (aboveCap) {
    EXPECT_TRUE(WaitStatus(STATUS_LOST, 1, ScaledMs(5000)));
    EXPECT_TRUE(WaitChildren(2, ScaledMs(10000)));
  } else {
    // A few passes over the claim, then the same child still answers.
    platform::SleepMs(500);
    EXPECT_EQ(ctl->SetValue(9), 1);
    EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
    EXPECT_EQ(CountLines("start"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Header, RingClaims,
                         ::testing::Values(ClaimCase{"Claims300MiB", 300},
                                           ClaimCase{"Claims1500MiB", 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Generation churn --------------------------------------------------------------------------

// 300 switches 15 ms apart, every third naming a generation that does not exist and taking it
// back: the controller follows the child, and answers as soon as the churn is over.
TEST_F(Processes, GenerationChurnDoesNotWedgeTheController) {
  ChildEnv({{"CMDP_TC_HOSTILE", "churn:300"}, {"CMDP_TC_HOSTILE_CHILDREN", "1"}});
  ASSERT_TRUE(ctl->Run());
  const auto churnOver = [&] {
    for (const LogLine& l : Log()) {
      if (l.text == "note hostile churn over") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(churnOver, ScaledMs(20000)));
  // This child, or (had it been given up) its replacement, answers within the bound.
  bool answered = false;
  const Clock::time_point t0 = Clock::now();
  while (!answered && MsBetween(t0, Clock::now()) < ScaledMs(8000)) {
    answered = ctl->SetValue(7) == 1;
    if (!answered) platform::SleepMs(100);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0) << "the churning child was given up";
}

}  // namespace
}  // namespace cmdp::test
