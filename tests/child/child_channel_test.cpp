// The child library against a host side made straight from the wrappers.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child/fake_host.h"
#include "child/ktChildChannelRaw.h"
#include "child/testchild_frames.h"
#include "ktChildChannel.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {
namespace {

using Frame = FakeHost::Frame;

// Joins on every way out of a test, so that a failed assertion does not leave a thread running.
class JoiningThread {
 public:
  // The thread starts running inside this constructor, so whatever the lambda captures by
  // reference must be declared before the JoiningThread. Locals are destroyed in reverse order,
  // which puts the join ahead of the end of those variables.
  template <typename F>
  explicit JoiningThread(F fn) : thread_(std::move(fn)) {}
  // Destroying a std::thread that is still joinable calls std::terminate, so the join has to come
  // first. It waits without a limit: the thread's function must be able to end by itself when a
  // test returns early.
  ~JoiningThread() { Join(); }
  // May be called early, when a test needs the thread's results. After that joinable() is false
  // and the destructor's call does nothing.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A host of its own and a child attached to it, both in this process under a made-up pid.
class ChildChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = FakeChildPid();
    ASSERT_TRUE(host_.Create(pid_, platform::CurrentProcessId()));
    std::string error;
    ASSERT_TRUE(child_.Attach(host_.Endpoint(), &error)) << error;
  }

  // A failed ASSERT in here leaves only this helper, not the test that called it, which then
  // carries on without a picture section and fails at its next step.
  void CreatePicture(uint32_t frameSize, uint32_t slots) {
    std::string error;
    ASSERT_TRUE(child_.CreatePicture(frameSize, slots, &error)) << error;
  }

  // Content and arguments all derive from k, so a frame taken by the host can be matched to its
  // publication. For k = 3 and size = 64 the arguments are 3 and 64 and the progress is 1003.
  ktChildResult PublishTestFrame(uint32_t k, uint32_t size, uint32_t waitMs) {
    std::vector<uint8_t> frame(size);
    testchild::FillFrame(k, frame.data(), size);
    return child_.Publish(frame.data(), size, static_cast<int32_t>(k), static_cast<int32_t>(size),
                          static_cast<int32_t>(1000 + k), waitMs);
  }

  // How many of the child's sections this process holds beside the rest of the channel: on
  // Windows by their names, on POSIX (where they have none) by the memory files it holds.
  int SectionsHeld(std::initializer_list<uint32_t> generations) {
#if defined(_WIN32)
    int held = 0;
    for (uint32_t g : generations) {
      ktSharedMemoryView probe;
      probe.Open(platform::kSectionRead, channel::PicMemoryName(pid_, g).c_str());
      held += probe.View() != nullptr ? 1 : 0;
    }
    return held;
#else
    (void)generations;
    int held = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      char link[64], target[256];
      std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(link, target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      held += std::strncmp(target, "/memfd:", 7) == 0 ? 1 : 0;
    }
    return held;
#endif
  }

  // Members are destroyed in reverse order, so child_ goes before host_ and the child never
  // outlives the host objects it attached to.
  uint32_t pid_ = 0;
  FakeHost host_;
  ktChildChannel child_;
};

TEST(ChildChannelAttach, NamesTheMissingObjectAndHoldsNothing) {
  struct Case {
    FakeHost::Object skip;
    const char* format;
  };
  const Case cases[] = {
      {ktHostChannel::kCmdEvent, channel::kCmdEventFormat},
      {ktHostChannel::kCmdMutex, channel::kCmdMutexFormat},
      {ktHostChannel::kCmdMemory, channel::kCmdMemoryFormat},
      {ktHostChannel::kPicMutex, channel::kPicMutexFormat},
      {ktHostChannel::kResEvent, channel::kResEventFormat},
  };
  for (const Case& c : cases) {
    const uint32_t pid = FakeChildPid();
    FakeHost host;
    ASSERT_TRUE(host.Create(pid, 1234, c.skip));
    ktChildChannel child;
    std::string error;
    EXPECT_FALSE(child.Attach(host.Endpoint(), &error));
    EXPECT_FALSE(child.IsAttached());
    EXPECT_NE(error.find(channel::FormatName(c.format, pid).c_str()), std::string::npos) << error;
    // Nothing is left to use.
    ktChildCommand cmd;
    EXPECT_EQ(child.WaitCommand(0, &cmd), ktChildResult::kFailed);
    EXPECT_FALSE(child.Acknowledge(CMD_RUN));
  }
  // No channel at all: our own pid has none.
  ktChildChannel child;
  std::string error;
  EXPECT_FALSE(child.Attach(&error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ChildChannelTest, ReadsTheHostPid) {
  EXPECT_EQ(child_.HostPid(), platform::CurrentProcessId());
}

TEST_F(ChildChannelTest, CommandsAndPayloadsArriveWhole) {
  struct Case {
    int32_t code;
    int32_t value;
    bool open;
    std::string path;
    int32_t value1, value2;
  };
  // For the open cases, value is what SendOpen is expected to put in the command itself, as the
  // test does not pass it. The 255-character path and the INT32 extremes check that nothing is cut
  // or changes sign. CMD_PROBE comes last, right after a full payload, to show that a command
  // without one gets an empty path and zero values, not leftovers.
  const Case cases[] = {
      {CMD_RUN, 0, false, "", 0, 0},
      {CMD_SEEK, 123456, false, "", 0, 0},
      {CMD_SET_VALUE, -7, false, "", 0, 0},
      {CMD_OPEN, 268, true, "C:\\media\\clip one.y4m", 25, -3},
      {CMD_OPEN, 268, true, "", 0, 0},
      {CMD_OPEN, 268, true, std::string(255, 'p'), INT32_MIN, INT32_MAX},
      {CMD_PROBE, 0, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Nobody is waiting yet when the command is sent, so it must stay pending until the
    // WaitCommand below picks it up.
    ASSERT_TRUE(c.open ? host_.SendOpen(c.path, c.value1, c.value2) : host_.Send(c.code, c.value));
    ktChildCommand cmd;
    std::string error;
    ASSERT_EQ(child_.WaitCommand(ScaledMs(2000), &cmd, &error), ktChildResult::kOk) << error;
    EXPECT_EQ(cmd.code, c.code);
    EXPECT_EQ(cmd.value, c.value);
    EXPECT_EQ(cmd.path, c.path);
    EXPECT_EQ(cmd.value1, c.value1);
    EXPECT_EQ(cmd.value2, c.value2);
    // Read once: the event was reset in the same hold.
    EXPECT_TRUE(host_.CommandTaken());
    EXPECT_EQ(child_.WaitCommand(0, &cmd), ktChildResult::kTimeout);
  }
}

TEST_F(ChildChannelTest, WaitCommandWaitsItsLimit) {
  ktChildCommand cmd;
  // The tick counter is unsigned, so the subtraction stays right even if the counter wraps in
  // between. The lower bound is 90 and not 100 to allow for coarse ticks.
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(child_.WaitCommand(100, &cmd), ktChildResult::kTimeout);
  const uint32_t took = platform::TickCount() - start;
  EXPECT_GE(took, 90u);
  EXPECT_LT(took, ScaledMs(2000));
}

TEST_F(ChildChannelTest, MalformedOpenIsRejectedAndConsumed) {
  struct Case {
    const char* what;
    int32_t value;
    bool withNul;
  };
  const Case cases[] = {
      {"path without NUL", 268, false},
      {"payload too short for a path", 12, true},
      {"payload longer than the block", 300, true},
  };
  // The whole block is written in every case; only the length declared in value and the NUL
  // differ. Filling with 'z' leaves the path unterminated unless path[10] is set. That path takes
  // 11 bytes with its NUL, so a declared length of 12 cannot hold it together with the two values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel::OpenPayload p;
    std::memset(&p, 'z', sizeof(p));
    p.value1 = 5;
    p.value2 = 6;
    if (c.withNul) p.path[10] = '\0';
    ASSERT_TRUE(host_.Send(CMD_OPEN, c.value, &p, sizeof(p)));
    ktChildCommand cmd;
    std::string error;
    // A rejected command still delivers its code and value, so the caller can tell what was
    // refused, but no path. It also counts as taken; otherwise the host would be stuck behind it
    // and the next send could not get through.
    EXPECT_EQ(child_.WaitCommand(ScaledMs(2000), &cmd, &error), ktChildResult::kRejected);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(cmd.code, CMD_OPEN);
    EXPECT_EQ(cmd.value, c.value);
    EXPECT_TRUE(cmd.path.empty());
    EXPECT_TRUE(host_.CommandTaken());
  }
  // The channel goes on working.
  ASSERT_TRUE(host_.SendOpen("ok", 1, 2));
  ktChildCommand cmd;
  EXPECT_EQ(child_.WaitCommand(ScaledMs(2000), &cmd), ktChildResult::kOk);
  EXPECT_EQ(cmd.path, "ok");
}

TEST_F(ChildChannelTest, ReportsLandInStatusWithTheResultEvent) {
  CreatePicture(16, 2);
  struct Case {
    const char* what;
    std::function<bool(ktChildChannel&)> report;
    int32_t status;
  };
  const Case cases[] = {
      {"acknowledge", [](ktChildChannel& c) { return c.Acknowledge(CMD_SET_FLAG); }, CMD_SET_FLAG},
      {"finished", [](ktChildChannel& c) { return c.ReportFinished(); }, CHILD_FINISHED},
      {"exit", [](ktChildChannel& c) { return c.ReportExit(); }, CHILD_EXIT},
  };
  // The event must be quiet before each report and again after the host has taken it, so the
  // signal seen in one pass cannot be left over from the pass before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(host_.ResEvent().WaitFor(0), platform::WaitResult::kTimeout);
    ASSERT_TRUE(c.report(child_));
    EXPECT_EQ(host_.ResEvent().WaitFor(0), platform::WaitResult::kSignaled);
    EXPECT_TRUE(host_.TakeAck(c.status, 1000));
    EXPECT_EQ(host_.ResEvent().WaitFor(0), platform::WaitResult::kTimeout);
  }
  // Progress alone wakes the host, but it must leave status at 0 and add no frame, or the host
  // would take it for a report or a picture.
  ASSERT_TRUE(child_.SetProgress(777));
  EXPECT_EQ(host_.ResEvent().WaitFor(0), platform::WaitResult::kSignaled);
  channel::PictureHeader h = host_.Header();
  EXPECT_EQ(h.progress, 777);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.pendingCount, 0);
}

TEST_F(ChildChannelTest, ResultEventIsSetBeforeThePictureMutexIsReleased) {
  // A host that spins on the picture mutex must never see a report without the event: that
  // is the window in which the controller's worker would find nothing and sleep a whole pass.
  CreatePicture(16, 2);
  // Declared ahead of the thread that uses them, so they are still alive when it is joined.
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0}, missing{0};
  JoiningThread host([&] {
    while (!stop.load()) {
      host_.Look([&](channel::PictureHeader* h) {
        if (h->status != CMD_RUN) return;
        // This runs inside Look, while the host holds the picture mutex. If the child released the
        // mutex before setting the event, the host could get in between, see CMD_RUN and find no
        // signal; the zero wait catches exactly that.
        if (host_.ResEvent().WaitFor(0) != platform::WaitResult::kSignaled) missing.fetch_add(1);
        // Clearing the status marks the report as read, which lets the child post the next one.
        h->status = 0;
        taken.fetch_add(1);
      });
      platform::YieldNow();
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The child goes on only after the host has counted this report, so no report replaces an
    // unread one. Use EXPECT and break here, not ASSERT: returning from the test before stop is
    // set would leave the destructor joining a thread that never ends.
    bool ok = child_.Acknowledge(CMD_RUN) && WaitUntil([&] { return taken.load() == i + 1; }, 2000);
    EXPECT_TRUE(ok) << "ack " << i;
    if (!ok) break;
  }
  stop.store(true);
  host.Join();
  EXPECT_EQ(missing.load(), 0);
}

// The header has room for one status. Given a wait limit, a report holds back until the host has
// cleared the one before; the checks look at both sides of that moment.
TEST_F(ChildChannelTest, ReportWaitsForTheHostToTakeAnUnreadOne) {
  CreatePicture(16, 2);
  ASSERT_TRUE(child_.Acknowledge(CMD_RUN));
  std::atomic<bool> done{false};
  JoiningThread finisher([&] {
    child_.ReportFinished(ScaledMs(5000));
    done.store(true);
  });
  // It must not overwrite the acknowledgement while it waits.
  EXPECT_FALSE(WaitUntil([&] { return done.load(); }, 100));
  EXPECT_EQ(host_.Header().status, CMD_RUN);
  EXPECT_TRUE(host_.TakeAck(CMD_RUN, 1000));
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 2000));
  finisher.Join();
  EXPECT_EQ(host_.Header().status, CHILD_FINISHED);
  // With no wait it replaces what is there.
  ASSERT_TRUE(child_.Acknowledge(CMD_PAUSE));
  EXPECT_EQ(host_.Header().status, CMD_PAUSE);
}

TEST_F(ChildChannelTest, FramesComeOutInOrderWithTheirArguments) {
  CreatePicture(64, 3);
  // One at a time: the header's arguments are exactly the frame's.
  for (uint32_t k = 0; k < 5; ++k) {
    ASSERT_EQ(PublishTestFrame(k, 64, 0), ktChildResult::kOk);
    Frame f;
    ASSERT_TRUE(host_.TakeFrame(&f, 1000));
    EXPECT_TRUE(testchild::FrameIs(k, f.data.data(), f.data.size())) << k;
    EXPECT_EQ(f.arg1, static_cast<int32_t>(k));
    EXPECT_EQ(f.arg2, 64);
    EXPECT_EQ(f.progress, static_cast<int32_t>(1000 + k));
  }
  // A burst through a ring smaller than the burst: order and contents survive; the header's
  // arguments are the latest frame's, never an older one's.
  JoiningThread publisher([&] {
    for (uint32_t k = 5; k < 40; ++k) EXPECT_EQ(PublishTestFrame(k, 64, ScaledMs(5000)), ktChildResult::kOk);
  });
  for (uint32_t k = 5; k < 40; ++k) {
    Frame f;
    ASSERT_TRUE(host_.TakeFrame(&f, 5000)) << k;
    EXPECT_TRUE(testchild::FrameIs(k, f.data.data(), f.data.size())) << k;
    // The header holds one set of arguments for the whole ring. While the host takes frame 5,
    // frames 6 and 7 may already be in, and the header then says arg1 = 7 and progress = 1007.
    // Checking progress against arg1 shows that both were written together.
    EXPECT_GE(f.arg1, static_cast<int32_t>(k));
    EXPECT_EQ(f.progress, 1000 + f.arg1);
    const channel::PictureHeader h = host_.Header();
    EXPECT_LE(h.pendingCount, 3);
    EXPECT_GE(h.pendingCount, 0);
  }
  publisher.Join();
  EXPECT_EQ(host_.Header().pendingCount, 0);
}

TEST_F(ChildChannelTest, ShortFramesAreZeroFilled) {
  // With a single slot the second frame lands on the bytes of the first, so any part left
  // uncleared would show up as 9s.
  CreatePicture(8, 1);
  const uint8_t full[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(child_.Publish(full, 8, 0, 0, 0, 0), ktChildResult::kOk);
  Frame f;
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  const uint8_t part[3] = {1, 2, 3};
  ASSERT_EQ(child_.Publish(part, 3, 0, 0, 0, 0), ktChildResult::kOk);
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_EQ(f.data, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST_F(ChildChannelTest, AFullRingMakesThePublisherWaitAndResume) {
  CreatePicture(32, 2);
  ASSERT_EQ(PublishTestFrame(0, 32, 0), ktChildResult::kOk);
  ASSERT_EQ(PublishTestFrame(1, 32, 0), ktChildResult::kOk);
  // Both slots are taken. With no wait the publish gives up at once, and with 100 ms it waits them
  // out. Neither attempt may change the ring, so frame 2 must later come out exactly once.
  EXPECT_EQ(PublishTestFrame(2, 32, 0), ktChildResult::kTimeout);
  const uint32_t start = platform::TickCount();
  EXPECT_EQ(PublishTestFrame(2, 32, 100), ktChildResult::kTimeout);
  EXPECT_GE(platform::TickCount() - start, 90u);
  EXPECT_EQ(host_.Header().pendingCount, 2);

  // -1 means that Publish has not returned yet; the thread replaces it with the result.
  std::atomic<int> result{-1};
  JoiningThread publisher([&] { result.store(static_cast<int>(PublishTestFrame(2, 32, ScaledMs(10000)))); });
  EXPECT_FALSE(WaitUntil([&] { return result.load() != -1; }, 150));
  Frame f;
  // Taking frame 0 frees one slot, and that alone has to wake the waiting publisher, well within
  // its 10 s limit.
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_TRUE(testchild::FrameIs(0, f.data.data(), f.data.size()));
  EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }, 2000));
  publisher.Join();
  EXPECT_EQ(result.load(), static_cast<int>(ktChildResult::kOk));
  // The new frame went into the slot the host freed, behind frame 1.
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_TRUE(testchild::FrameIs(1, f.data.data(), f.data.size()));
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_TRUE(testchild::FrameIs(2, f.data.data(), f.data.size()));
}

TEST_F(ChildChannelTest, BadInputGetsAnErrorNotACrash) {
  std::string error;
  uint8_t frame[64] = {};
  // No picture section exists yet, so publishing, reporting and switching must all be refused
  // instead of touching a view that is not there.
  EXPECT_EQ(child_.Publish(frame, 8, 0, 0, 0, 0, &error), ktChildResult::kRejected);
  EXPECT_FALSE(child_.Acknowledge(CMD_RUN));
  EXPECT_FALSE(child_.SwitchGeneration(1, 8, 1, &error));

  struct Geometry {
    uint32_t frameSize, slots;
  };
  // The last geometry is 2^28 bytes times 2^8 slots, or 2^36. In 32 bits that product wraps to 0,
  // so the size has to be checked in wider arithmetic or before multiplying.
  for (const Geometry& g : {Geometry{0, 4}, Geometry{64, 0}, Geometry{0x10000000, 0x100}}) {
    error.clear();
    EXPECT_FALSE(child_.CreatePicture(g.frameSize, g.slots, &error)) << g.frameSize << "x" << g.slots;
    EXPECT_FALSE(error.empty());
  }
  // Succeeds after three refused attempts, so a refusal must leave nothing half created. A second
  // creation on top of a live section is refused in turn.
  CreatePicture(32, 2);
  EXPECT_FALSE(child_.CreatePicture(32, 2, &error));
  error.clear();
  EXPECT_EQ(child_.Publish(frame, 33, 0, 0, 0, 0, &error), ktChildResult::kRejected);
  EXPECT_NE(error.find("33"), std::string::npos) << error;
  EXPECT_EQ(child_.Publish(nullptr, 4, 0, 0, 0, 0, &error), ktChildResult::kRejected);
  // Generation 0 is the current one, so this is no move at all and is refused.
  EXPECT_FALSE(child_.SwitchGeneration(0, 32, 2, &error));
  EXPECT_EQ(host_.Header().pendingCount, 0);

  // A header someone else has spoilt steers no copy outside the section.
  struct Spoilt {
    int32_t readIndex, pending;
  };
  // With 2 slots, readIndex may be 0 or 1 and pendingCount 0 to 2; each case is one step outside.
  // The result must be kFailed: a count of 3 is not to be taken for a full ring, which would give
  // kTimeout. Publish leaves the bad count as it found it.
  for (const Spoilt& s : {Spoilt{2, 0}, Spoilt{-1, 0}, Spoilt{0, 3}, Spoilt{0, -1}}) {
    ASSERT_TRUE(host_.Look([&](channel::PictureHeader* h) {
      h->readIndex = s.readIndex;
      h->pendingCount = s.pending;
    }));
    error.clear();
    EXPECT_EQ(child_.Publish(frame, 32, 0, 0, 0, 0, &error), ktChildResult::kFailed);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(host_.Header().pendingCount, s.pending);
  }
}

TEST_F(ChildChannelTest, AGenerationChangeIsFollowed) {
  CreatePicture(16, 2);
  ASSERT_EQ(PublishTestFrame(0, 16, 0), ktChildResult::kOk);
  std::string error;
  // Two moves before the host has looked at all; 10 is "_a".
  ASSERT_TRUE(child_.SwitchGeneration(1, 24, 3, &error)) << error;
  ASSERT_TRUE(child_.SwitchGeneration(10, 48, 2, &error)) << error;
  EXPECT_EQ(child_.Generation(), 10u);
  EXPECT_EQ(child_.FrameSize(), 48u);
  EXPECT_EQ(host_.ResEvent().WaitFor(0), platform::WaitResult::kSignaled);
  ASSERT_EQ(PublishTestFrame(1, 48, 0), ktChildResult::kOk);
  // The old sections stay while the host has not moved.
#if defined(_WIN32)
  EXPECT_EQ(SectionsHeld({0, 1}), 2);
#endif

  // The host starts at generation 0, as the controller does, and one look takes it straight
  // to 10, not through 1.
  ASSERT_TRUE(host_.Look([](channel::PictureHeader*) {}));
#if !defined(_WIN32)
  // What the child handed is in this process now: the host holds what it took and what it has
  // not asked for, the child its three sections.
  const int held = SectionsHeld({0, 1});
#endif
  EXPECT_EQ(host_.Generation(), 10u);
  Frame f;
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_EQ(host_.PictureName().substr(host_.PictureName().size() - 2), "_a");
  EXPECT_EQ(f.generation, 10u);
  ASSERT_EQ(f.data.size(), 48u);
  EXPECT_TRUE(testchild::FrameIs(1, f.data.data(), f.data.size()));

  // Once the host has taken a frame from the new section, the child lets the old ones go.
  ASSERT_EQ(PublishTestFrame(2, 48, 0), ktChildResult::kOk);
#if defined(_WIN32)
  EXPECT_EQ(SectionsHeld({0, 1}), 0);
#else
  // The child's two old sections went.
  EXPECT_EQ(SectionsHeld({0, 1}), held - 2);
#endif
  ASSERT_TRUE(host_.TakeFrame(&f, 1000));
  EXPECT_TRUE(testchild::FrameIs(2, f.data.data(), f.data.size()));
}

#if defined(_WIN32)
// Windows: a name is anyone's to take. Someone else's object under any of the channel's names,
// made before the host's, fails the host's build (and marks it refused); one under a picture
// section's name fails the child's make of it, which says why, and publishes nothing there.
TEST(ChannelNames, ATakenNameRefusesTheChannel) {
  const char* const kinds[] = {"cmd event", "cmd mutex", "cmd memory", "pic mutex", "res event",
                               "picture 0"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const uint32_t pid = FakeChildPid();
    const std::string k = kind;
    const std::string name = k == "cmd event"    ? channel::CmdEventName(pid).c_str()
                             : k == "cmd mutex"  ? channel::CmdMutexName(pid).c_str()
                             : k == "cmd memory" ? channel::CmdMemoryName(pid).c_str()
                             : k == "pic mutex"  ? channel::PicMutexName(pid).c_str()
                             : k == "res event"  ? channel::ResEventName(pid).c_str()
                                                 : channel::PicMemoryName(pid, 0).c_str();
    // Another kind of object than the host makes under the name counts as well.
    HANDLE squat = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
    ASSERT_NE(squat, nullptr);
    FakeHost host;
    EXPECT_FALSE(host.Create(pid, platform::CurrentProcessId()));
    CloseHandle(squat);
  }
}

TEST_F(ChildChannelTest, APictureSectionWhoseNameIsTakenIsNeverMade) {
  HANDLE squat = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    channel::PicMemoryName(pid_, 0).c_str());
  ASSERT_NE(squat, nullptr);
  std::string error;
  EXPECT_FALSE(child_.CreatePicture(16, 2, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  CloseHandle(squat);

  ASSERT_TRUE(child_.CreatePicture(16, 2, &error)) << error;
  squat = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                             channel::PicMemoryName(pid_, 5).c_str());
  ASSERT_NE(squat, nullptr);
  EXPECT_FALSE(child_.SwitchGeneration(5, 16, 2, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  EXPECT_EQ(child_.Generation(), 0u);
  CloseHandle(squat);
}

// The host takes only committed memory of the paging file: a section backed by a file (whose
// pages can go away under a view) or only reserved (whose pages fault until committed) is never
// mapped, and the host stays on the section it has.
TEST_F(ChildChannelTest, TheHostTakesNoFileBackedOrReservedSection) {
  CreatePicture(16, 2);
  ASSERT_TRUE(host_.Look([](channel::PictureHeader*) {}));
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string file = std::string(dir) + "cmdp_filebacked_" + std::to_string(pid_) + ".bin";
  HANDLE f = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  struct Case {
    uint32_t generation;
    HANDLE file;
    DWORD flags;
  } cases[] = {{1, f, PAGE_READWRITE}, {2, INVALID_HANDLE_VALUE, PAGE_READWRITE | SEC_RESERVE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation);
    HANDLE section = CreateFileMappingA(c.file, nullptr, c.flags, 0, 65536,
                                        channel::PicMemoryName(pid_, c.generation).c_str());
    ASSERT_NE(section, nullptr);
    // The child's own header announces it, as a hostile child would.
    ktSharedMemory* own = child::RawPicture(child_, 0);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->Write(offsetof(channel::PictureHeader, generation), &c.generation, 4));
    host_.Look([](channel::PictureHeader*) {});
    EXPECT_EQ(host_.Generation(), 0u) << "the host moved to a section it must not map";
    CloseHandle(section);
  }
  CloseHandle(f);
}
#endif

// A child that reads its commands on the thread that publishes cannot answer one while Publish
// waits for room: Publish lets a command that comes in through, once per command.
TEST_F(ChildChannelTest, AFullRingGivesWayToACommandOnTheThreadThatReadsThem) {
  CreatePicture(32, 2);
  ktChildCommand cmd;
  EXPECT_EQ(child_.WaitCommand(0, &cmd), ktChildResult::kTimeout);  // this thread reads them
  ASSERT_EQ(PublishTestFrame(0, 32, 0), ktChildResult::kOk);
  ASSERT_EQ(PublishTestFrame(1, 32, 0), ktChildResult::kOk);
  for (int32_t value : {5, 6}) {
    std::atomic<bool> sent{false};
    JoiningThread host([&] {
      // Gives Publish time to fill its place in the wait first, so the command arrives while it is
      // already waiting for room.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent.store(host_.Send(CMD_SEEK, value));
    });
    const uint32_t start = platform::TickCount();
    // The result is the same kTimeout as for a limit that ran out; only the elapsed time shows
    // that Publish returned early. A caller should therefore read commands after a timeout and
    // then try the frame again.
    EXPECT_EQ(PublishTestFrame(2, 32, ScaledMs(10000)), ktChildResult::kTimeout);
    EXPECT_LT(platform::TickCount() - start, ScaledMs(5000)) << "returned for the command";
    host.Join();
    ASSERT_TRUE(sent.load());
    // The same command still unread: the wait runs its whole limit rather than spin.
    const uint32_t again = platform::TickCount();
    EXPECT_EQ(PublishTestFrame(2, 32, 200), ktChildResult::kTimeout);
    EXPECT_GE(platform::TickCount() - again, 190u);
    // Reading the command ends its turn. The second round, with value 6, shows that a new command
    // interrupts the wait again.
    ASSERT_EQ(child_.WaitCommand(0, &cmd), ktChildResult::kOk);
    EXPECT_EQ(cmd.value, value);
  }
  EXPECT_EQ(host_.Header().pendingCount, 2) << "nothing was written meanwhile";
}

// Where the command event can be looked at without a system call (not on Windows), a command
// already in goes before a frame even when the ring has room, once per command.
TEST_F(ChildChannelTest, ACommandAlreadyInGoesBeforeAFrameWhereLookingIsCheap) {
  CreatePicture(32, 4);
  ktChildCommand cmd;
  EXPECT_EQ(child_.WaitCommand(0, &cmd), ktChildResult::kTimeout);  // this thread reads them
  ASSERT_TRUE(host_.Send(CMD_SEEK, 9));
#if defined(_WIN32)
  EXPECT_EQ(PublishTestFrame(0, 32, 0), ktChildResult::kOk);
  EXPECT_EQ(host_.Header().pendingCount, 1);
#else
  EXPECT_EQ(PublishTestFrame(0, 32, 0), ktChildResult::kTimeout);
  EXPECT_EQ(host_.Header().pendingCount, 0) << "nothing written before the command is read";
  EXPECT_EQ(PublishTestFrame(0, 32, 0), ktChildResult::kOk) << "once per command";
  EXPECT_EQ(host_.Header().pendingCount, 1);
#endif
  ASSERT_EQ(child_.WaitCommand(0, &cmd), ktChildResult::kOk);
  EXPECT_EQ(cmd.value, 9);
}

TEST_F(ChildChannelTest, CommandAndPictureSidesRunOnTwoThreads) {
  CreatePicture(32, 2);
  constexpr int kCommands = 30;
  constexpr uint32_t kFrames = 60;
  // Not locked: only the commands thread touches it until that thread has been joined, and the
  // test reads it after that.
  std::vector<int32_t> values;
  JoiningThread commands([&] {
    while (values.size() < kCommands) {
      ktChildCommand cmd;
      if (child_.WaitCommand(ScaledMs(5000), &cmd) != ktChildResult::kOk) return;
      values.push_back(cmd.value);
    }
  });
  // Both threads use the same child_, one only for commands and one only for frames, while the
  // test's own thread plays the host. Each of their calls has a time limit and a failure ends the
  // thread, so the joins finish even when an ASSERT leaves the test early.
  JoiningThread frames([&] {
    for (uint32_t k = 0; k < kFrames; ++k) {
      if (PublishTestFrame(k, 32, ScaledMs(5000)) != ktChildResult::kOk) return;
    }
  });
  uint32_t next = 0;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(host_.Send(CMD_SEEK, i));
    // The channel holds one command at a time, so the next may be sent only after the child has
    // taken this one.
    ASSERT_TRUE(WaitUntil([&] { return host_.CommandTaken(); }, 2000));
    Frame f;
    // Takes at most one frame per command, so at least 30 of the 60 are left for the loop below
    // and the publisher keeps meeting a full ring. A missed take is no failure here: next moves
    // only with a frame, so the order is still checked.
    if (next < kFrames && host_.TakeFrame(&f, 1000)) {
      EXPECT_TRUE(testchild::FrameIs(next, f.data.data(), f.data.size()));
      ++next;
    }
  }
  for (; next < kFrames; ++next) {
    Frame f;
    ASSERT_TRUE(host_.TakeFrame(&f, 2000));
    EXPECT_TRUE(testchild::FrameIs(next, f.data.data(), f.data.size()));
  }
  commands.Join();
  frames.Join();
  ASSERT_EQ(values.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(values[i], i);
}

TEST_F(ChildChannelTest, APictureMutexLeftByAHostThatWentIsTakenOver) {
  CreatePicture(16, 2);
  // A host thread takes the mutex and ends holding it; then the host goes, its end of the link
  // with it (all a child can see of a host that died).
  std::thread holder([&] { ASSERT_TRUE(host_.PicMutex().Wait(5000)); });
  holder.join();
  host_.Leave();
  child_.SetLockLimit(ScaledMs(3000));
  std::string error;
  EXPECT_EQ(child_.Publish("0123456789abcdef", 16, 0, 0, 0, 0, &error), ktChildResult::kOk)
      << error;
  EXPECT_TRUE(child_.Acknowledge(CMD_RUN));
#if !defined(_WIN32)
  // On Windows the host is asked by its id, and this process is the host.
  EXPECT_FALSE(child_.HostAlive());
#endif
}

// Stands in for a host process: lives until killed (or a minute has passed).
CMDP_TEST_HELPER(idle_host) {
  platform::SleepMs(60000);
  return 0;
}

TEST(ChildChannelHost, AHostThatDisappearsIsNoticed) {
  ChildProcess hostProcess("idle_host", {});
  ASSERT_TRUE(hostProcess.ok());
  const uint32_t pid = FakeChildPid();
  FakeHost host;
  ASSERT_TRUE(host.Create(pid, hostProcess.id()));
  ktChildChannel child;
  std::string error;
  ASSERT_TRUE(child.Attach(host.Endpoint(), &error)) << error;
  EXPECT_EQ(child.HostPid(), hostProcess.id());
  EXPECT_TRUE(child.HostAlive());
  // Gone as a host that dies goes: its process ends, and its end of the link with it.
  ASSERT_TRUE(platform::ProcessTerminate(hostProcess.process(), 9));
  ASSERT_GE(hostProcess.Join(), 0);
  hostProcess.Reap();
  host.Leave();
  EXPECT_TRUE(WaitUntil([&] { return !child.HostAlive(); }, 5000));

  // No host recorded at all counts as gone.
  const uint32_t orphan = FakeChildPid();
  FakeHost noHost;
  ASSERT_TRUE(noHost.Create(orphan, 0));
  ktChildChannel lone;
  ASSERT_TRUE(lone.Attach(noHost.Endpoint(), &error)) << error;
  EXPECT_FALSE(lone.HostAlive());
}

}  // namespace
}  // namespace cmdp::test
