// The replacement of a child: commands issued right after a child was killed for missing its
// limit reach the replacement and cost it nothing, and a child that says it is leaving but keeps
// running is ended, so that children never pile up.
#include <string>
#include <vector>

#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

// The commands each child received, in launch order: the log's "cmd" lines grouped by the
// "start" line before them.
using CommandList = std::vector<std::vector<std::string>>;
std::vector<CommandList> CommandsPerChild(const std::vector<LogLine>& log) {
  std::vector<CommandList> out;
  for (const LogLine& l : log) {
    if (l.kind == "start") out.emplace_back();
    if (l.kind == "cmd" && !out.empty()) out.back().push_back(l.words);
  }
  return out;
}

// --- Commands straight after a kill -------------------------------------------------------------

class AfterAKill : public ControllerTest {
 protected:
  // A first child that never acknowledges CMD_PAUSE, a Pause that runs out and kills it; every
  // later child serves everything.
  void KillTheFirstChild() {
    ChildEnv({{"CMDP_TC_NO_ACK", "12"}});
    ASSERT_EQ(ctl->Open(L"first", 0, 0, 0, 0), 1);
    ChildEnv({});
    ASSERT_FALSE(ctl->Pause());
  }

  void ExpectOneKillAndOneReplacement() {
    EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 1);
    EXPECT_EQ(ChildPids().size(), 2u);
  }
};

TEST_F(AfterAKill, CommandsBackToBackAllGoToTheReplacement) {
  KillTheFirstChild();
  // At once, while the killed child's worker may not have noticed yet: Open waits for the
  // replacement rather than writing into the dead child's channel.
  EXPECT_EQ(ctl->Open(L"second", 1, 0, 2, 0), 1);
  EXPECT_TRUE(ctl->Run());
  EXPECT_EQ(ctl->GetState(), STATE_RUNNING);
  EXPECT_TRUE(ctl->Pause());
  EXPECT_EQ(ctl->Open(L"third", 3, 0, 4, 0), 1);
  ExpectOneKillAndOneReplacement();
  auto perChild = CommandsPerChild(Log());
  ASSERT_EQ(perChild.size(), 2u);
  const CommandList want = {
      {"1", "268", "1", "2", "second"}, {"11", "0"}, {"12", "0"}, {"1", "268", "3", "4", "third"}};
  EXPECT_EQ(perChild[1], want);
}

TEST_F(AfterAKill, ACommandThatReachedTheDeadChildDoesNotKillTheReplacement) {
  KillTheFirstChild();
  // Pause does not wait for a child to be up: this one is most likely written into the killed
  // child's channel, and its wait then runs on into the replacement's. Whether it is answered
  // depends on where it landed; it must cost the replacement nothing either way.
  ctl->Pause();
  EXPECT_EQ(ctl->Open(L"after", 0, 0, 0, 0), 1);
  EXPECT_FALSE(ctl->Probe());  // answered
  ExpectOneKillAndOneReplacement();
}

// --- A child that says it is leaving and stays --------------------------------------------------

struct LingerCase {
  const char* name;
  const char* linger;  // CMDP_TC_LINGER_MS
  bool leavesByItself;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const LingerCase& c, std::ostream* os) { *os << c.name; }

class LeavingChild : public ControllerTest, public ::testing::WithParamInterface<LingerCase> {};

// The grace a child that reported CHILD_EXIT is given before it is terminated (the controller's
// kLeavingChildGraceMs).
constexpr int64_t kGraceMs = 3000;

TEST_P(LeavingChild, IsGoneBeforeTheNextOneStarts) {
  ChildEnv({{"CMDP_TC_EXIT_AFTER_MS", "1500"}, {"CMDP_TC_LINGER_MS", GetParam().linger}});
  ASSERT_TRUE(ctl->Run());
  // Each child, once the next one has been launched, is gone for good (on POSIX reaped too).
  for (size_t k = 1; k <= 2; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return ChildPids().size() > k; }, 20000)) << k;
    const uint32_t before = ChildPids()[k - 1];
    EXPECT_TRUE(ProcessGone(before)) << "child " << k << " (" << before << ") still runs";
  }
  ASSERT_TRUE(WaitStatus(STATUS_READY, 3, 20000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);  // leaving is not getting lost
  if (GetParam().leavesByItself) {
    // Nobody cut the first two short: each had its time and left on its own.
    EXPECT_GE(CountLines("left"), 2);
  } else {
    EXPECT_EQ(CountLines("left"), 0);
    // It was given its grace before it was ended: the next child came up no sooner.
    std::vector<Clock::time_point> ready;
    for (const StatusRecord& s : Recorder::Get().Statuses()) {
      if (s.value == STATUS_READY) ready.push_back(s.at);
    }
    ASSERT_GE(ready.size(), 2u);
    EXPECT_GE(MsBetween(ready[0], ready[1]), kGraceMs);
  }
  const std::vector<uint32_t> pids = ChildPids();
  ReleaseMs();
  for (uint32_t pid : pids) {
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 5000)) << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(Lingers, LeavingChild,
                         ::testing::Values(LingerCase{"WithinTheGrace", "700", true},
                                           LingerCase{"ForEver", "forever", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LeavingChildAtRelease : public ControllerTest {};

TEST_F(LeavingChildAtRelease, IsEndedPromptlyDuringItsGrace) {
  ChildEnv({{"CMDP_TC_EXIT_AFTER_MS", "1500"}, {"CMDP_TC_LINGER_MS", "forever"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return CountLines("lingering") == 1; }, 10000));
  const uint32_t pid = ChildPids().at(0);
  EXPECT_LT(ReleaseMs(), ScaledMs(1500));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 5000)) << pid;
  EXPECT_EQ(ChildPids().size(), 1u);
}

}  // namespace
}  // namespace cmdp::test
