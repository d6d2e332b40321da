// Squatters on the channel's names, in a pid namespace where the next ids are known. The first
// child leaves behind a process (of the test child's CMDP_TC_SQUAT mode) that plants valid
// channel objects for the ids to come, locks their names, or wipes every channel file it finds,
// and then crashes; the watchdog's replacement gets one of those ids. The host, the first process
// of the namespace, must serve that replacement as if nobody were there: every frame whole and
// in order, every command answered, nothing of the squatter's used (it logs what a host did to
// what it planted), and Release on time.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child/testchild_frames.h"
#include "cmdProcess.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {
namespace {

constexpr int kCannotConfine = 77;
constexpr uint32_t kFrameSize = 4096;
constexpr int kFrames = 40;
constexpr uint32_t kSquatCount = 64;

std::atomic<ktCmdProcess*> gController{nullptr};
std::atomic<int> gGood{0}, gBad{0}, gLost{0}, gReplacementReady{0};
std::atomic<int32_t> gNext{0};

void OnFrame(const void* frame, int32_t k, int32_t size, int32_t) {
  const bool whole = size == static_cast<int32_t>(kFrameSize) && k == gNext.load() &&
                     testchild::FrameIs(static_cast<uint32_t>(k),
                                        static_cast<const uint8_t*>(frame),
                                        static_cast<size_t>(size));
  gNext.store(k + 1);
  (whole ? gGood : gBad).fetch_add(1);
}

void OnStatus(int32_t status) {
  if (status == STATUS_LOST) gLost.fetch_add(1);
  if (status == STATUS_READY && gLost.load() > 0) gReplacementReady.fetch_add(1);
}

// The lines of the log that begin with `kind`, without it.
std::vector<std::string> Lines(const std::string& log, const std::string& kind) {
  std::vector<std::string> found;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kind + " ", 0) == 0) found.push_back(line.substr(kind.size() + 1));
  }
  return found;
}

// The host, pid 1 of its namespace, which has a /dev/shm of its own: what the squatters do there
// reaches nothing outside the test. Each step that fails has its own exit code.
CMDP_TEST_HELPER(squatted_host) {
  const std::string log = EnvOr("CMDP_TC_LOG", "");
  ktCmdProcess* c = ktCmdProcess::Create();
  gController.store(c);
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  c->SetChildPath(Widen(CMDP_TESTCHILD_PATH).c_str());
  int code = 0;
  uint32_t squatter = 0, from = 0, to = 0;
  auto squatting = [&] {
    const std::vector<std::string> s = Lines(log, "note squatting");
    if (s.empty()) return false;
    std::istringstream in(s[0]);
    std::string mode;
    in >> mode >> squatter >> from >> to;
    return true;
  };
  // The first Run starts the first child, which squats once attached and crashes on that Run;
  // the replacement is benign.
  c->Run();
  if (!WaitUntil(squatting, ScaledMs(20000))) code = 4;
  else if (!WaitUntil([] { return gReplacementReady.load() >= 1; }, ScaledMs(30000))) code = 5;
  else if (!c->Run()) code = 6;
  else if (!WaitUntil([] { return gGood.load() >= kFrames; }, ScaledMs(15000))) code = 7;
  else if (c->SetValue(7) != 1) code = 8;
  else if (c->SetFlag(true) != 1) code = 9;
  else if (c->Probe()) code = 10;  // true: the child did not answer
  else if (!c->Pause()) code = 11;
  else if (c->Seek(3, 0) != 1) code = 12;
  else if (!c->Stop()) code = 13;
  else if (gBad.load() != 0) code = 14;
  if (code == 0) {
    // The replacement got one of the ids the squatter covers, and the squatter was there all
    // along: otherwise this run shows nothing.
    const std::vector<std::string> starts = Lines(log, "start");
    const uint32_t replacement = starts.size() >= 2 ? std::stoul(starts[1]) : 0;
    if (replacement < from || replacement > to) code = 15;
    else if (kill(static_cast<pid_t>(squatter), 0) != 0) code = 16;
    else if (!Lines(log, "note squat").empty()) code = 17;
  }
  const uint32_t before = platform::TickCount();
  gController.store(nullptr);
  c->Release();
  if (code == 0 && platform::TickCount() - before > ScaledMs(5000)) code = 18;
  return code;
}

class Squatted : public ::testing::TestWithParam<const char*> {};

TEST_P(Squatted, TheReplacementIsServedOverItsOwnChannel) {
  {
    ScopedEnv probe(std::map<std::string, std::string>{{"CMDP_CONFINE_PROBE", "1"},
                                                       {"CMDP_CONFINE", "pidns_shm"}});
    ChildProcess run("unused", {}, Widen(CMDP_CONFINE_PATH));
    if (!run.ok() || run.Join(ScaledMs(10000)) != 0) {
      GTEST_SKIP() << "no pid namespace with its own /proc and /dev/shm can be made on this machine";
    }
  }
  const std::string log = UniqueName("cmdp_squat_log") + ".txt";
  const std::map<std::string, std::string> env = {
      {"CMDP_CONFINE", "pidns_shm"},
      {"CMDP_CONFINE_CHILD", std::filesystem::read_symlink("/proc/self/exe").string()},
      {"CMDP_TC_LOG", log},
      {"CMDP_TC_SQUAT", std::string(GetParam()) + ":" + std::to_string(kSquatCount)},
      {"CMDP_TC_FRAMES", "100000"},
      {"CMDP_TC_FRAME_SIZE", std::to_string(kFrameSize)},
  };
  ChildProcess host("squatted_host", env, Widen(CMDP_CONFINE_PATH));
  ASSERT_TRUE(host.ok());
  const int64_t code = host.Join(ScaledMs(120000));
  std::ifstream in(log);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  EXPECT_EQ(code, 0) << "4: the first child did not squat; 5: no replacement; 6: Run; "
                        "7: frames; 8-13: SetValue, SetFlag, Probe, Pause, Seek, Stop; 14: a frame "
                        "not whole or out of order; 15: the replacement's id was not squatted on; "
                        "16: the squatter was gone; 17: the host used what it planted; "
                        "18: Release late; -1: hung\nthe test child's log:\n"
                     << lines;
}

INSTANTIATE_TEST_SUITE_P(Names, Squatted, ::testing::Values("plant", "lock", "wipe"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace cmdp::test
