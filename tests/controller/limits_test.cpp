// Time limits: an unacknowledged command returns its failure after its limit. Open, Run, Pause
// and Stop then kill the child, which is reported lost and replaced by a new one; SetFlag,
// SetValue and Seek kill nothing.
#include <string>

#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

struct LimitCase {
  const char* name;
  const char* code;  // the command the child never answers
  std::function<int32_t(ktCmdProcess*)> call;
  int32_t failure;
  int64_t limitMs;
  bool kills;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ControllerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, AnUnansweredCommandFailsAfterItsLimit) {
  const LimitCase& c = GetParam();
  ChildEnv({{"CMDP_TC_NO_ACK", c.code}});
  // Bring a child up with a command the child does answer, so that only the call under test is
  // timed.
  if (std::string(c.code) != "11") {
    ASSERT_TRUE(ctl->Run());
  } else {
    ASSERT_EQ(ctl->Open(L"warm-up", 0, 0, 0, 0), 1);
  }
  ASSERT_EQ(ChildPids().size(), 1u);
  const uint32_t first = ChildPids()[0];
  const int readyBefore = Recorder::Get().CountStatus(STATUS_READY);
  const int32_t stateBefore = ctl->GetState();

  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(c.call(ctl), c.failure);
  int64_t took = MsBetween(t0, Clock::now());
  EXPECT_GE(took, c.limitMs - 20);
  // The event wait runs in 500 ms steps: one more step than the limit holds.
  EXPECT_LT(took, c.limitMs + ScaledMs(1500));

  if (c.kills) {
    // State stays until the worker sees the child gone; then it is 0 and a new child comes up.
    if (std::string(c.code) == "12") {
      EXPECT_EQ(ctl->GetState(), stateBefore);
    }
    ASSERT_TRUE(WaitStatus(STATUS_LOST, 1, 4000));
    EXPECT_TRUE(WaitUntil([&] { return ctl->GetState() == STATE_IDLE; }, 2000));
    ASSERT_TRUE(WaitStatus(STATUS_READY, readyBefore + 1, 6000));
    ASSERT_TRUE(WaitChildren(2, 5000));
    auto pids = ChildPids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[1], first);
    // The new child answers.
    EXPECT_FALSE(ctl->Probe());
  } else {
    // Nothing was killed: the same child answers the next command.
    EXPECT_FALSE(ctl->Probe());
    EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
    EXPECT_EQ(ChildPids().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Limits,
    ::testing::Values(
        LimitCase{"Open", "1", [](ktCmdProcess* c) { return c->Open(L"f", 0, 0, 0, 0); }, 0, 5000,
                  true},
        LimitCase{"Run", "11", [](ktCmdProcess* c) { return int32_t(c->Run()); }, 0, 5000, true},
        LimitCase{"Pause", "12", [](ktCmdProcess* c) { return int32_t(c->Pause()); }, 0, 1000,
                  true},
        LimitCase{"Stop", "15", [](ktCmdProcess* c) { return int32_t(c->Stop()); }, 0, 2000, true},
        LimitCase{"SetFlag", "16", [](ktCmdProcess* c) { return c->SetFlag(true); }, 0, 100, false},
        LimitCase{"SetValue", "17", [](ktCmdProcess* c) { return c->SetValue(5); }, 0, 100, false},
        LimitCase{"Seek", "14", [](ktCmdProcess* c) { return c->Seek(5, 0); }, 0, 5000, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cmdp::test
