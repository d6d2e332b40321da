// The test child does what its environment tells it: the controller's tests rely on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "child/child_run.h"
#include "child/fake_host.h"
#include "child/testchild_frames.h"
#include "ktChildChannel.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {
namespace {

using Frame = FakeHost::Frame;

// Each acknowledgement is taken before the next command goes out, so the child's cmd and ack logs
// have one fixed order to compare against.
TEST(TestChild, ServesLogsAndAcknowledgesEveryCommand) {
  ChildRun run;
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_PROGRESS", "40"}}));
  // Progress without frames until the first CMD_OPEN, which starts over at 0.
  EXPECT_TRUE(WaitUntil([&] { return run.Host().Header().progress == 40; }, 5000));
  ASSERT_TRUE(run.Host().SendOpen("/media/a b.y4m", 5, -6));
  EXPECT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  EXPECT_EQ(run.Host().Header().progress, 0);
  struct Case {
    int32_t code, value;
  };
  // Zero, positive and negative values, so the log below also shows that a signed argument arrives
  // whole: -9 must come back as "17 -9".
  const Case cases[] = {{CMD_RUN, 0},      {CMD_PAUSE, 0},     {CMD_SEEK, 42}, {CMD_SET_FLAG, 1},
                        {CMD_SET_VALUE, -9}, {CMD_STOP, 0},    {CMD_PROBE, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(run.Host().Send(c.code, c.value));
    EXPECT_TRUE(run.Host().TakeAck(c.code, 2000)) << c.code;
  }
  // The path ends the open line with its blank intact, and the arguments 5 and -6 stand before it.
  // The other lines are code and value.
  EXPECT_EQ(run.Lines("cmd"), (std::vector<std::string>{"1 268 5 -6 /media/a b.y4m", "11 0", "12 0",
                                                        "14 42", "16 1", "17 -9", "15 0", "32 0"}));
  EXPECT_EQ(run.Lines("ack"), (std::vector<std::string>{"1", "11", "12", "14", "16", "17", "15", "32"}));
  // A single start line means that one process answered the whole sequence.
  EXPECT_EQ(run.Lines("start").size(), 1u);
}

TEST(TestChild, PublishesKnownFramesThroughAGenerationSwitchAndFinishes) {
  ChildRun run;
  // "3:10:24" moves the child to generation 10 with frames of 24 bytes from frame 3 on, so frames
  // 0 to 2 have 40 bytes and frames 3 to 5 have 24.
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_FRAMES", "6"},
                         {"CMDP_TC_FRAME_SIZE", "40"},
                         {"CMDP_TC_SLOTS", "2"},
                         {"CMDP_TC_GENERATION_SWITCH", "3:10:24"},
                         {"CMDP_TC_FINISH", "1"}}));
  // Nothing before CMD_RUN.
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  // The answered probe shows that the child is up and serving. Without it, the zero pendingCount
  // below could just mean that the header was read too early.
  ASSERT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
  EXPECT_EQ(run.Host().Header().pendingCount, 0);
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 2000));
  for (uint32_t k = 0; k < 6; ++k) {
    Frame f;
    ASSERT_TRUE(run.Host().TakeFrame(&f, 5000)) << k;
    const uint32_t size = k < 3 ? 40 : 24;
    // FrameIs compares as many bytes as it is told to, and an empty frame would pass it, so the
    // size has to be asserted first.
    ASSERT_EQ(f.data.size(), size) << k;
    EXPECT_TRUE(testchild::FrameIs(k, f.data.data(), f.data.size())) << k;
    // One frame at a time: the header's arguments are the frame's own.
    EXPECT_EQ(f.arg1, static_cast<int32_t>(k));
    EXPECT_EQ(f.arg2, static_cast<int32_t>(size));
    EXPECT_EQ(f.progress, static_cast<int32_t>(k));
    EXPECT_EQ(f.generation, k < 3 ? 0u : 10u);
  }
  // Generation 10 is a in hexadecimal, the ending expected after the switch. With a name shorter
  // than two characters the subtraction would wrap and substr would throw.
  EXPECT_EQ(run.Host().PictureName().substr(run.Host().PictureName().size() - 2), "_a");
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
  EXPECT_EQ(run.Lines("generation"), std::vector<std::string>{"10"});
  EXPECT_EQ(run.Lines("finished").size(), 1u);
}

TEST(TestChild, FillsTheRingWhenAsked) {
  ChildRun run;
  // Frames start without CMD_RUN. Of the five, three fill the ring while nobody takes any, and the
  // last two can follow once slots come free.
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_FRAMES", "5"}, {"CMDP_TC_SLOTS", "3"}, {"CMDP_TC_FILL_RING", "1"},
                         {"CMDP_TC_FRAMES_ON", "start"}}));
  EXPECT_TRUE(WaitUntil([&] { return run.Host().Header().pendingCount == 3; }, 5000));
  for (uint32_t k = 0; k < 5; ++k) {
    Frame f;
    ASSERT_TRUE(run.Host().TakeFrame(&f, 5000)) << k;
    EXPECT_TRUE(testchild::FrameIs(k, f.data.data(), f.data.size())) << k;
    // The header's arguments belong to the latest frame written.
    EXPECT_GE(f.arg1, static_cast<int32_t>(k));
  }
}

TEST(TestChild, FramesFromTheStartAndStopRewinds) {
  ChildRun run;
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_FRAMES", "3"}, {"CMDP_TC_FRAMES_ON", "start"}, {"CMDP_TC_SLOTS", "1"}}));
  Frame f;
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  EXPECT_TRUE(testchild::FrameIs(0, f.data.data(), f.data.size()));
  // Frame 1 is in the ring already; STOP halts and rewinds what comes after it.
  ASSERT_TRUE(run.Host().Send(CMD_STOP, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_STOP, 2000));
  // Drains what was written before the stop, until 200 ms pass without a frame. A leftover frame 1
  // would otherwise be taken first after CMD_RUN and fail the check for frame 0.
  while (run.Host().TakeFrame(&f, 200)) {
  }
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 2000));
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  EXPECT_TRUE(testchild::FrameIs(0, f.data.data(), f.data.size()));
}

// An orderly exit has three marks: the CHILD_EXIT status, exit code 0 and a line in the exit log.
// The crash test below checks that they are missing.
TEST(TestChild, ExitsWithChildExitWhenTold) {
  ChildRun run;
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_EXIT_AFTER_MS", "300"}}));
  EXPECT_TRUE(run.Host().TakeAck(CHILD_EXIT, 5000));
  EXPECT_EQ(run.ExitCode(5000), 0);
  EXPECT_EQ(run.Lines("exit"), std::vector<std::string>{"after ms"});
}

TEST(TestChild, TimesFaultsFromATakenAcknowledgement) {
  ChildRun run;
  // 11 is the code of CMD_RUN. With a delay of 0, the child is due to leave as soon as that
  // acknowledgement is taken.
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_CLOCK_FROM_ACK", "11"}, {"CMDP_TC_EXIT_AFTER_MS", "0"}}));
  // Other commands do not start the clock, nor does Run's acknowledgement while it is not taken.
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  // The second ack line shows that Run's acknowledgement has been written. It is deliberately left
  // untaken, so the next two checks see a child whose clock has not started.
  ASSERT_TRUE(WaitUntil([&] { return run.Lines("ack").size() == 2; }, 5000));
  // -1 stands for a child that is still running when the 300 ms are up.
  EXPECT_EQ(run.ExitCode(300), -1);
  EXPECT_TRUE(run.Lines("exit").empty());
  // Taken: the child leaves at once.
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 2000));
  EXPECT_TRUE(run.Host().TakeAck(CHILD_EXIT, 5000));
  EXPECT_EQ(run.ExitCode(5000), 0);
  EXPECT_EQ(run.Lines("exit"), std::vector<std::string>{"after ms"});
}

TEST(TestChild, CrashesWithoutChildExit) {
  struct Case {
    const char* crash;
    int32_t trigger;  // a command to send, or 0
  };
  // Three moments to crash: at the start, after a delay, and on receiving command 12, which is
  // CMD_PAUSE and has to be sent by the test.
  const Case cases[] = {{"start", 0}, {"after_ms:200", 0}, {"on_cmd:12", CMD_PAUSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    ChildRun run;
    ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_CRASH", c.crash}}));
    if (c.trigger != 0) {
      ASSERT_TRUE(run.Host().Send(c.trigger, 0));
    }
    // 70 tells this crash from an orderly exit, which gives 0, and from a death while holding a
    // mutex, which gives 71.
    EXPECT_EQ(run.ExitCode(5000), 70);
    EXPECT_NE(run.Host().Header().status, CHILD_EXIT);
    if (c.trigger != 0) {
      // The command is logged before the crash, so the log still tells what set it off.
      EXPECT_EQ(run.Lines("cmd"), std::vector<std::string>{"12 0"});
    }
    EXPECT_EQ(run.Lines("start").size(), 1u);
    EXPECT_TRUE(run.Lines("exit").empty());
  }
}

TEST(TestChild, WithholdsOrDelaysAcknowledgements) {
  ChildRun run;
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_NO_ACK", "12"}, {"CMDP_TC_ACK_DELAY", "11:400"}}));
  ASSERT_TRUE(run.Host().Send(CMD_PAUSE, 0));
  // 700 ms is longer than the 400 ms delay used for CMD_RUN, so an acknowledgement that was merely
  // late would be caught here.
  EXPECT_FALSE(run.Host().TakeAck(CMD_PAUSE, 700));
  const uint32_t sent = platform::TickCount();
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  EXPECT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  // The clock is read before the send, and 350 leaves 50 ms of slack below the configured 400 for
  // coarse ticks.
  EXPECT_GE(platform::TickCount() - sent, 350u);
  EXPECT_EQ(run.Lines("cmd"), (std::vector<std::string>{"12 0", "11 0"}));
  // A withheld acknowledgement is not logged either, although its command is: 12 shows up under
  // cmd and not here.
  EXPECT_EQ(run.Lines("ack"), std::vector<std::string>{"11"});
}

TEST(TestChild, WritesHostileHeaders) {
  constexpr uint32_t kSize = 16, kSlots = 4;
  // 48 + 16 * 4 = 112 bytes, the limit that the predicates below measure sizes and offsets
  // against.
  constexpr uint32_t kSection = 48 + kSize * kSlots;
  struct Case {
    const char* mode;
    // A plain function pointer is enough, since the lambdas capture nothing and use constants
    // alone.
    bool (*spoilt)(const channel::PictureHeader&);
  };
  const Case cases[] = {
      {"frame_size_too_big", [](const channel::PictureHeader& h) { return h.pendingCount == 1 && h.frameSize > kSection; }},
      {"slot_count_too_big",
       [](const channel::PictureHeader& h) {
         // The index is below the claimed slot count, so checking it against that count would
         // accept it, yet its slot starts at or past byte 112. The sign is tested before the cast,
         // which would turn a negative index into a huge one.
         return h.pendingCount == 1 && h.slotCount > kSlots && h.readIndex >= 0 &&
                static_cast<uint32_t>(h.readIndex) < h.slotCount &&
                channel::SlotOffset(static_cast<uint32_t>(h.readIndex), h.frameSize) >= kSection;
       }},
      {"zero_slots", [](const channel::PictureHeader& h) { return h.pendingCount == 1 && h.slotCount == 0; }},
      {"read_index_out",
       [](const channel::PictureHeader& h) {
         return h.pendingCount == 1 && h.readIndex >= static_cast<int32_t>(h.slotCount);
       }},
      {"negative_pending", [](const channel::PictureHeader& h) { return h.pendingCount < 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildRun run;
    ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_HOSTILE", c.mode},
                           {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
                           {"CMDP_TC_SLOTS", std::to_string(kSlots)}}));
    EXPECT_TRUE(WaitUntil([&] { return c.spoilt(run.Host().Header()); }, 5000));
    // The line comes just after the header is written.
    EXPECT_TRUE(WaitUntil([&] { return run.Logged("hostile", c.mode); }, 5000));
    // A wait of 0 just polls: the event must already be set, so a spoilt header is announced to
    // the host as well.
    EXPECT_EQ(run.Host().ResEvent().WaitFor(0), platform::WaitResult::kSignaled);
    // It goes on answering.
    ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
    EXPECT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
  }
}

TEST(TestChild, RandomHostilityEndsWithAFreshHeader) {
  ChildRun run;
  ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_HOSTILE", "random:400"}, {"CMDP_TC_SEED", "7"},
                         {"CMDP_TC_FRAME_SIZE", "16"}, {"CMDP_TC_SLOTS", "4"}}));
  // The header as it stands before any frame: size and slot count as configured, everything else
  // zero.
  const auto fresh = [](const channel::PictureHeader& h) {
    return h.status == 0 && h.frameSize == 16 && h.slotCount == 4 && h.readIndex == 0 &&
           h.pendingCount == 0 && h.frameArg1 == 0 && h.frameArg2 == 0 && h.progress == 0;
  };
  // A changed header has to be seen first. Otherwise a child that never touched it would pass the
  // check for a fresh one at the end.
  EXPECT_TRUE(WaitUntil([&] { return !fresh(run.Host().Header()); }, 5000));
  // The header is checked after this line is logged, because until then the child may still be
  // scribbling on it.
  EXPECT_TRUE(WaitUntil([&] { return run.Logged("note", "hostile random over"); }, 5000));
  EXPECT_TRUE(run.Logged("hostile", "random seed 7"));
  EXPECT_TRUE(fresh(run.Host().Header()));
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  EXPECT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
}

TEST(TestChild, DiesHoldingAMutex) {
  for (const char* which : {"pic", "cmd"}) {
    SCOPED_TRACE(which);
    ChildRun run;
    ASSERT_TRUE(run.StartTestChild({{"CMDP_TC_DIE_HOLDING", std::string(which) + ":100"}}));
    // Waiting for the exit first makes sure that the owner is dead before the mutex is tried.
    EXPECT_EQ(run.ExitCode(5000), 71);
    ktNamedObject& mutex = std::string(which) == "pic" ? run.Host().PicMutex() : run.Host().CmdMutex();
    // kAbandoned means that the owner died without releasing. The waiter owns the mutex after such
    // a wait, so it has to release it.
    EXPECT_EQ(mutex.WaitFor(ScaledMs(2000)), platform::WaitResult::kAbandoned);
    mutex.Release();
  }
}

// A child whose host dies leaves on its own, with exit code 0: the test child and the sample
// child alike, since both find it out through the child library.
struct HostGoneCase {
  const char* child;
  bool (*start)(ChildRun& run, uint32_t hostPid);
  bool saysWhy;  // the test child logs why it left
};

const HostGoneCase kHostGoneCases[] = {
    {"TestChild", [](ChildRun& run, uint32_t hostPid) { return run.StartTestChild({}, hostPid); },
     true},
#if defined(CMDP_SAMPLECHILD_PATH)
    {"SampleChild", [](ChildRun& run, uint32_t hostPid) { return run.StartSampleChild(hostPid); },
     false},
#endif
};

void PrintTo(const HostGoneCase& c, std::ostream* os) { *os << c.child; }

class HostGone : public ::testing::TestWithParam<HostGoneCase> {};

TEST_P(HostGone, TheChildLeavesOnItsOwn) {
  ChildProcess hostProcess("idle_host", {});
  ASSERT_TRUE(hostProcess.ok());
  ChildRun run;
  ASSERT_TRUE(GetParam().start(run, hostProcess.id()));
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  EXPECT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
  // Gone as a host that dies goes: its process (which Windows asks about), and its end of the
  // link with every object (which POSIX asks about). Nobody is left to read CHILD_EXIT: a child
  // that did not notice would not have ended.
  platform::ProcessTerminate(hostProcess.process(), 9);
  hostProcess.Reap();
  run.Host().Leave();
  EXPECT_EQ(run.ExitCode(ScaledMs(5000)), 0);
  if (GetParam().saysWhy) {
    EXPECT_TRUE(run.Logged("exit", "host gone")) << "it ended for another reason";
  }
}

INSTANTIATE_TEST_SUITE_P(Children, HostGone, ::testing::ValuesIn(kHostGoneCases),
                         [](const ::testing::TestParamInfo<HostGoneCase>& info) {
                           return std::string(info.param.child);
                         });

}  // namespace
}  // namespace cmdp::test
