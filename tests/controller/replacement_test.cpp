// The replacement of a child: commands issued right after a child was killed for missing its
// limit reach the replacement and cost it nothing.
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

}  // namespace
}  // namespace cmdp::test
