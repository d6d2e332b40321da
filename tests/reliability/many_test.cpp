// Sixteen controllers in one host, each with its own child streaming frames while the host sends
// commands to all of them at once: every frame of every child arrives whole, in order, at the
// controller of that child.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"
#include "reliability/soak.h"
#include "support/probe.h"

namespace cmdp::test {
namespace {

constexpr int kControllers = 16;

// The frame size tells the children apart: controller i's child publishes frames of Size(i).
uint32_t Size(int i) { return 48 + 16 * static_cast<uint32_t>(i); }

struct Sink {
  std::mutex lock;
  uint32_t next = 0;
  size_t bad = 0;
  std::string firstBad;
  std::atomic<size_t> frames{0};
};
std::array<Sink, kControllers> sinks;

// Callbacks are plain functions: one per controller.
template <int I>
void OnFrame(const void* frame, int32_t, int32_t arg2, int32_t) {
  Sink& s = sinks[I];
  std::lock_guard<std::mutex> hold(s.lock);
  const bool ok = arg2 == static_cast<int32_t>(Size(I)) &&
                  testchild::FrameIs(s.next, static_cast<const uint8_t*>(frame), Size(I));
  if (!ok && s.bad++ == 0) {
    s.firstBad = "frame " + std::to_string(s.next) + " of controller " + std::to_string(I) +
                 " had size " + std::to_string(arg2) + " or other bytes";
  }
  ++s.next;
  s.frames.fetch_add(1);
}

template <size_t... I>
constexpr std::array<FrameCallback, sizeof...(I)> Callbacks(std::index_sequence<I...>) {
  return {&OnFrame<static_cast<int>(I)>...};
}

class ManyControllers : public ControllerTest {};

TEST_F(ManyControllers, SixteenStreamAndAnswerAtOnce) {
  const size_t frames = static_cast<size_t>(Count("MANY_FRAMES", 300));
  const auto callbacks = Callbacks(std::make_index_sequence<kControllers>());
  std::vector<ktCmdProcess*> ctls;
  // Each child takes its frame size from the environment at its launch; Run returns once the
  // child is up, so the next controller's setting reaches only the next child.
  for (int i = 0; i < kControllers; ++i) {
    ChildEnv({{"CMDP_TC_FRAMES", std::to_string(frames)},
              {"CMDP_TC_FRAME_SIZE", std::to_string(Size(i))},
              {"CMDP_TC_SLOTS", "3"},
              {"CMDP_TC_FILL_RING", "1"}});
    ktCmdProcess* c = ktCmdProcess::Create();
    ASSERT_NE(c, nullptr);
    ctls.push_back(c);
    c->SetChildPath(TestChildPath().c_str());
    c->SetFrameCallback(callbacks[i]);
    c->SetStatusCallback(&Recorder::OnStatus);
    // Frames start with CMD_RUN, and so does the child: Open would do for the start alone.
    ASSERT_EQ(c->Open(L"x", 0, 0, 0, 0), 1) << i;
  }
  const Clock::time_point t0 = Clock::now();
  // A command may run out its limit on a loaded machine (SetValue has 100 ms), and that is not
  // a fault; every child answering its own controller while they all stream is the point.
  std::atomic<int> unanswered{0};
  std::array<std::atomic<int>, kControllers> answeredBy{};
  std::atomic<int64_t> worstMs{0};
  std::vector<std::thread> hosts;
  for (int i = 0; i < kControllers; ++i) {
    hosts.emplace_back([&, i] {
      ktCmdProcess* c = ctls[i];
      auto timed = [&](bool answered) {
        if (answered) {
          answeredBy[i].fetch_add(1);
        } else {
          unanswered.fetch_add(1);
        }
      };
      const Clock::time_point s = Clock::now();
      timed(c->Run());
      // Commands interleave with the stream until this child's last frame is in.
      while (sinks[i].frames.load() < frames && MsBetween(s, Clock::now()) < ScaledMs(60000)) {
        const Clock::time_point c0 = Clock::now();
        timed(!c->Probe());
        timed(c->SetValue(i) == 1);
        int64_t took = MsBetween(c0, Clock::now());
        int64_t w = worstMs.load();
        while (took > w && !worstMs.compare_exchange_weak(w, took)) {
        }
      }
    });
  }
  for (auto& t : hosts) t.join();
  const int64_t streamMs = MsBetween(t0, Clock::now());
  size_t total = 0;
  for (int i = 0; i < kControllers; ++i) {
    std::lock_guard<std::mutex> hold(sinks[i].lock);
    EXPECT_EQ(sinks[i].frames.load(), frames) << "controller " << i;
    EXPECT_EQ(sinks[i].bad, 0u) << sinks[i].firstBad;
    total += sinks[i].frames.load();
  }
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  for (int i = 0; i < kControllers; ++i) EXPECT_GT(answeredBy[i].load(), 0) << "controller " << i;
  for (ktCmdProcess* c : ctls) c->Release();
  Figure("many_controllers", kControllers);
  Figure("many_frames_each", static_cast<double>(frames));
  Figure("many_frames_lost_or_bad",
         static_cast<double>(kControllers * frames) - static_cast<double>(total));
  Figure("many_stream_ms", static_cast<double>(streamMs));
  Figure("many_worst_probe_and_setvalue_ms", static_cast<double>(worstMs.load()));
  Figure("many_commands_unanswered", static_cast<double>(unanswered.load()));
}

}  // namespace
}  // namespace cmdp::test
