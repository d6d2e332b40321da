// Windows: a process that takes the channel names of the next children first ("pre-created"),
// holding their command mutexes too ("held"), gets none of them: each such child is refused
// before it runs and replaced, and a run of refusals is cut short and reported. Run alone
// (RUN_SERIAL): the squatter takes names of every process of the Wine server it shares.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

// Takes the channel names of the `CMDP_SQUAT_COUNT` process ids after its own (ids go up in
// steps of 4): the five objects the host makes and the child's first picture section, with a
// header that claims a frame. "held" also holds each command mutex. Writes "<first> <last>" to
// CMDP_SQUAT_MARK, then waits to be ended (a minute at most).
CMDP_TEST_HELPER(squatter) {
  const bool held = EnvOr("CMDP_SQUAT_MODE", "") == "held";
  const uint32_t count = static_cast<uint32_t>(std::atoi(EnvOr("CMDP_SQUAT_COUNT", "8").c_str()));
  const uint32_t self = GetCurrentProcessId();
  // With CMDP_SQUAT_ALL, every id from the lowest up as well: ids of processes that have ended
  // come back (Wine hands them out again at once), so "the next ids" are not only higher ones.
  const uint32_t from = EnvOr("CMDP_SQUAT_ALL", "") == "1" ? 4 : self + 4;
  const uint32_t to = self + 4 * count;
  std::vector<HANDLE> kept;
  for (uint32_t pid = from; pid <= to; pid += 4) {
    kept.push_back(CreateEventA(nullptr, TRUE, FALSE, channel::CmdEventName(pid).c_str()));
    kept.push_back(CreateMutexA(nullptr, held, channel::CmdMutexName(pid).c_str()));
    kept.push_back(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      channel::kCommandBlockSize,
                                      channel::CmdMemoryName(pid).c_str()));
    kept.push_back(CreateMutexA(nullptr, FALSE, channel::PicMutexName(pid).c_str()));
    kept.push_back(CreateEventA(nullptr, TRUE, TRUE, channel::ResEventName(pid).c_str()));
    HANDLE pic = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    channel::PicMemoryName(pid, 0).c_str());
    if (void* v = MapViewOfFile(pic, FILE_MAP_WRITE, 0, 0, 0)) {
      auto* h = static_cast<channel::PictureHeader*>(v);
      h->frameSize = 64;
      h->slotCount = 4;
      h->pendingCount = 1;
      h->frameArg1 = 0x5157;  // a frame nobody but the squatter wrote
      UnmapViewOfFile(v);
    }
    kept.push_back(pic);
  }
  std::ofstream(EnvOr("CMDP_SQUAT_MARK", "squat.mark")) << from << " " << to << "\n";
  Sleep(60000);
  return 0;
}

struct SquatCase {
  const char* mode;
};

class Squatter : public ControllerTest, public ::testing::WithParamInterface<SquatCase> {
 protected:
  // Starts the squatter on the next `count` ids; false when it did not get them.
  bool Squat(uint32_t count, bool all) {
    const std::string mark = (fs::path(scratch) / "squat.mark").string();
    squatter_ = std::make_unique<ChildProcess>(
        "squatter", std::map<std::string, std::string>{{"CMDP_SQUAT_MODE", GetParam().mode},
                                                       {"CMDP_SQUAT_COUNT", std::to_string(count)},
                                                       {"CMDP_SQUAT_ALL", all ? "1" : "0"},
                                                       {"CMDP_SQUAT_MARK", mark}});
    if (!squatter_->ok()) return false;
    if (!WaitUntil([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }, ScaledMs(10000))) {
      return false;
    }
    std::ifstream in(mark);
    in >> first_ >> last_;
    return last_ > first_;
  }
  bool Squatted(uint32_t pid) const { return pid >= first_ && pid <= last_ && pid % 4 == first_ % 4; }

  std::unique_ptr<ChildProcess> squatter_;
  uint32_t first_ = 0, last_ = 0;
};

// The next children's names were all taken first: each such child is refused and replaced, and
// the one that serves has names of its own; no frame of the squatter's reaches the host.
TEST_P(Squatter, GetsNoChannel) {
  ASSERT_TRUE(Squat(6, false));
  ChildEnv({{"CMDP_TC_FRAMES", "5"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(5, ScaledMs(5000)));
  const auto pids = ChildPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(Squatted(pids[0])) << "child " << pids[0] << " served over squatted names "
                                  << first_ << " to " << last_;
  for (const FrameRecord& f : Recorder::Get().Frames()) EXPECT_NE(f.arg1, 0x5157);
  EXPECT_EQ(ctl->SetValue(4), 1);
}

// So many ids taken that every child in a run is refused: the wait for a child is cut short
// (Run then returns at once, as it does whenever no child came up) rather than running out its
// limit, the run is reported once, and no command reaches anyone.
TEST_P(Squatter, ARunOfRefusalsIsBoundedAndReported) {
  ASSERT_TRUE(Squat(2000, true));
  ChildEnv({});
  const Clock::time_point t0 = Clock::now();
  ctl->Run();
  EXPECT_LT(MsBetween(t0, Clock::now()), ScaledMs(15000));
  EXPECT_EQ(ctl->SetValue(2), 0);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 1);
  EXPECT_EQ(CountLines("start"), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, Squatter,
                         ::testing::Values(SquatCase{"precreated"}, SquatCase{"held"}),
                         [](const auto& info) { return std::string(info.param.mode); });
}  // namespace
}  // namespace cmdp::test
