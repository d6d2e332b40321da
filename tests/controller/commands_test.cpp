// Commands: each operation sends its code and value (as the child records them), returns what it
// should, and moves `state` and `progress`; Probe; stale acknowledgements; the CMD_OPEN payload,
// and an Open whose path does not fit or cannot be converted, which sends nothing.
#include <string>
#include <vector>

#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

class CommandOps : public ControllerTest {};

struct CommandCase {
  const char* what;
  std::function<int32_t(ktCmdProcess*)> call;
  int32_t result;
  // What the child records: code and value; an empty code means nothing is sent.
  std::string code;
  std::string value;
  int32_t stateAfter;
};

TEST_F(CommandOps, EachOperationSendsItsCodeAndValueAndMovesState) {
  const CommandCase cases[] = {
      {"Run", [](ktCmdProcess* c) { return int32_t(c->Run()); }, 1, "11", "0", STATE_RUNNING},
      {"Run while running", [](ktCmdProcess* c) { return int32_t(c->Run()); }, 1, "", "",
       STATE_RUNNING},
      {"Pause", [](ktCmdProcess* c) { return int32_t(c->Pause()); }, 1, "12", "0", STATE_PAUSED},
      {"SetFlag true", [](ktCmdProcess* c) { return c->SetFlag(true); }, 1, "16", "1",
       STATE_PAUSED},
      {"SetFlag false", [](ktCmdProcess* c) { return c->SetFlag(false); }, 1, "16", "0",
       STATE_PAUSED},
      {"SetValue", [](ktCmdProcess* c) { return c->SetValue(-123456); }, 1, "17", "-123456",
       STATE_PAUSED},
      {"Seek", [](ktCmdProcess* c) { return c->Seek(777, 99); }, 1, "14", "777", STATE_PAUSED},
      {"Probe answered", [](ktCmdProcess* c) { return int32_t(c->Probe()); }, 0, "32", "0",
       STATE_PAUSED},
      {"Run after pause", [](ktCmdProcess* c) { return int32_t(c->Run()); }, 1, "11", "0",
       STATE_RUNNING},
      {"Stop", [](ktCmdProcess* c) { return int32_t(c->Stop()); }, 1, "15", "0", STATE_STOPPED},
      {"Open null path", [](ktCmdProcess* c) { return c->Open(nullptr, 1, 2, 3, 4); }, 1, "", "",
       STATE_STOPPED},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(ctl), c.result);
    EXPECT_EQ(ctl->GetState(), c.stateAfter);
    if (!c.code.empty()) {
      ++sent;
      ASSERT_TRUE(WaitCommands(sent, 2000));
      auto cmds = Commands();
      ASSERT_GE(cmds.back().size(), 2u);
      EXPECT_EQ(cmds.back()[0], c.code);
      EXPECT_EQ(cmds.back()[1], c.value);
    }
    EXPECT_EQ(Commands().size(), sent);
  }
  // Nobody was killed on the way.
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_EQ(ChildPids().size(), 1u);
}

TEST_F(CommandOps, OpenSendsItsPayload) {
  // 255 bytes is the most the payload holds: sent whole. Spaces and punctuation travel as they
  // are, the two values land in their words, the unused words go nowhere.
  std::string longest = "dir with spaces/" + std::string(255 - 20, 'p') + "!.y4";
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(ctl->Open(Widen(longest).c_str(), 7, 555, -8, 666), 1);
  EXPECT_EQ(ctl->Open(L"", 0, 1, 0, 1), 1);
  auto lines = Commands();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "cmd 1 268 7 -8 ";
  std::string first;
  for (auto& l : Log()) {
    if (l.kind == "cmd") {
      first = l.text;
      break;
    }
  }
  EXPECT_EQ(first, prefix + longest);
  EXPECT_EQ(lines[1], (std::vector<std::string>{"1", "268", "0", "0"}));
}

TEST_F(CommandOps, ProbeIsTrueOnlyWhenTheChildDoesNotAnswer) {
  ChildEnv({{"CMDP_TC_NO_ACK", "32"}});
  EXPECT_FALSE(ctl->Probe());  // no watchdog yet: cannot send
  ASSERT_TRUE(ctl->Run());
  Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(ctl->Probe());
  int64_t took = MsBetween(t0, Clock::now());
  EXPECT_GE(took, 990);
  EXPECT_LT(took, ScaledMs(2500));
  // An unanswered probe kills nothing.
  EXPECT_TRUE(WaitCommands(2, 1000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_EQ(ctl->SetValue(1), 1);
}

TEST_F(CommandOps, AStaleAcknowledgementIsTakenByTheNextWaitForTheSameCode) {
  // The child answers SetValue 1500 ms late: the first wait (100 ms) gives up, the answer stays
  // in the picture block, and the next SetValue takes it at once as its own, long before the
  // child answers that one.
  constexpr uint32_t kDelayMs = 1500;
  ChildEnv({{"CMDP_TC_ACK_DELAY", "17:" + std::to_string(kDelayMs)}});
  ASSERT_TRUE(ctl->Run());
  EXPECT_EQ(ctl->SetValue(1), 0);
  // "ack 11" for Run, then "ack 17", logged just before the late answer is written.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("ack") == 2; }, kDelayMs + 3000));
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(ctl->SetValue(2), 1);
  EXPECT_LT(MsBetween(t0, Clock::now()), kDelayMs - 300);
  EXPECT_EQ(CountLines("ack"), 2);  // the second answer is still to come
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
}

TEST_F(CommandOps, StopThatCannotSendStillMarksStopped) {
  // No watchdog: nothing can be sent, but Stop records the state first.
  EXPECT_FALSE(ctl->Stop());
  EXPECT_EQ(ctl->GetState(), STATE_STOPPED);
  EXPECT_EQ(ctl->GetProgress(), 0);
}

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

}  // namespace
}  // namespace cmdp::test
