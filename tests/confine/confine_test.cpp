// The channel under each confinement a host may put its child in, and with a host that keeps
// others out of itself: every frame whole and in order across a generation switch, every
// command answered. The child is the test child behind a launcher that confines itself first
// (cmdp_confine); the host is a helper process of this binary that leaves root first, so that
// nothing passes because root may look anywhere.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "child/testchild_frames.h"
#include "cmdProcess.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCannotConfine = 77;
constexpr uint32_t kFrameSize = 4096;
constexpr uint32_t kSwitchedSize = 8192;
constexpr int kFramesEach = 40;

std::atomic<ktCmdProcess*> gController{nullptr};
std::atomic<int> gGood{0}, gBad{0}, gSwitched{0};
std::atomic<int32_t> gNext{0};

// Frame k holds k's bytes, carries k and its size; after the switch they are larger.
void OnFrame(const void* frame, int32_t k, int32_t size, int32_t) {
  ktCmdProcess* c = gController.load();
  const int32_t held = c != nullptr ? c->GetFrameSize() : -1;
  const bool whole = held == size && k == gNext.load() &&
                     testchild::FrameIs(static_cast<uint32_t>(k),
                                        static_cast<const uint8_t*>(frame),
                                        static_cast<size_t>(size));
  gNext.store(k + 1);
  (whole ? gGood : gBad).fetch_add(1);
  if (whole && static_cast<uint32_t>(size) == kSwitchedSize) gSwitched.fetch_add(1);
}

void OnStatus(int32_t) {}

// Runs the launcher with CMDP_CONFINE_PROBE: 0 when the confinement can be made here.
int64_t ProbeConfinement(const std::wstring& launcher) {
  ScopedEnv probe(std::map<std::string, std::string>{{"CMDP_CONFINE_PROBE", "1"}});
  ChildProcess run("unused", {}, launcher);
  return run.ok() ? run.Join(ScaledMs(10000)) : -1;
}

// The host: leaves root, turns undumpable when asked, drives the confined child and checks what
// comes back. Each step that fails has its own exit code.
CMDP_TEST_HELPER(confined_host) {
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
  }
  // Changing ids makes a process undumpable; put back as asked (the sanitizers' leak check
  // needs a dumpable process, so it is made dumpable again before the end).
  const bool undumpable = EnvOr("CMDP_HOST_UNDUMPABLE", "") == "1";
  prctl(PR_SET_DUMPABLE, undumpable ? 0 : 1);
  // The library's own sandbox: the child itself, confined by the launch, with few descriptors.
  const bool sandbox = EnvOr("CMDP_CONFINE", "") == "sandbox";
  const std::wstring launcher = Widen(EnvOr("CMDP_CONFINE_LAUNCHER", ""));
  if (!sandbox && ProbeConfinement(launcher) != 0) return kCannotConfine;

  ktCmdProcess* c = ktCmdProcess::Create();
  gController.store(c);
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  if (sandbox) {
    ktSandboxSettings settings = {sizeof(settings), SANDBOX_ON, 0, 16, 0, 0, 0, nullptr};
    if (!c->SetSandbox(&settings)) return 15;
    c->SetChildPath(Widen(EnvOr("CMDP_CONFINE_CHILD", "")).c_str());
    // Whether the system allows every layer shows at the first launch.
    c->Start();
    int32_t refused = 0;
    c->GetSandboxLayers(&refused);
    if (refused != 0) {
      c->Release();
      return kCannotConfine;
    }
  } else {
    c->SetChildPath(launcher.c_str());
  }
  int code = 0;
  auto frames = [](int n) { return WaitUntil([n] { return gGood.load() >= n; }, 15000); };
  if (!c->Run()) code = 4;
  else if (!frames(kFramesEach)) code = 5;
  else if (c->SetValue(7) != 1) code = 6;
  else if (c->SetFlag(true) != 1) code = 7;
  else if (c->Probe()) code = 8;  // true: the child did not answer
  else if (!c->Pause()) code = 9;
  else if (!c->Run()) code = 10;
  else if (!WaitUntil([] { return gSwitched.load() >= kFramesEach; }, 15000)) code = 11;
  else if (gBad.load() != 0) code = 14;
  // A seek moves the child's count: from here on only the answers count.
  else if (c->Seek(3, 0) != 1) code = 12;
  else if (!c->Stop()) code = 13;
  gController.store(nullptr);
  c->Release();
  prctl(PR_SET_DUMPABLE, 1);
  return code;
}

struct Confinement {
  const char* name;
  const char* mode;         // CMDP_CONFINE
  bool undumpableHost;
  bool executeOnlyChild;    // a copy of the child that may be executed but not read
};

void PrintTo(const Confinement& c, std::ostream* os) { *os << c.name; }

class Confined : public ::testing::TestWithParam<Confinement> {};

TEST_P(Confined, TheChannelCarriesEveryFrameAndCommand) {
  const Confinement& c = GetParam();
  const fs::path scratch = fs::temp_directory_path() / UniqueName("cmdp_confine");
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::all);
  std::string child = CMDP_TESTCHILD_PATH;
  if (c.executeOnlyChild) {
    // Owned by root and not readable: the kernel makes such a process undumpable, and nobody but
    // root may look at it through /proc.
    const fs::path copy = scratch / "testchild";
    fs::copy_file(child, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0711), 0);
    child = copy.string();
  }
  // What the channel needs beside stdio: the link and the five objects, the two sections of the
  // switch, and the test child's log (it keeps none here) and the launcher's own few.
  const std::map<std::string, std::string> env = {
      {"CMDP_CONFINE", c.mode},
      {"CMDP_CONFINE_CHILD", child},
      {"CMDP_CONFINE_NOFILE", "16"},
      {"CMDP_CONFINE_LAUNCHER", CMDP_CONFINE_PATH},
      {"CMDP_HOST_UNDUMPABLE", c.undumpableHost ? "1" : "0"},
      {"CMDP_TC_FRAMES", "100000"},
      {"CMDP_TC_FRAME_SIZE", std::to_string(kFrameSize)},
      {"CMDP_TC_GENERATION_SWITCH", std::to_string(kFramesEach + 10) + ":1:" +
                                        std::to_string(kSwitchedSize) + ":3"},
  };
  ChildProcess host("confined_host", env);
  ASSERT_TRUE(host.ok());
  const int64_t code = host.Join(ScaledMs(90000));
  fs::remove_all(scratch);
  if (code == kCannotConfine) GTEST_SKIP() << c.mode << " cannot be made on this machine";
  EXPECT_EQ(code, 0) << "3: no unprivileged id; 15: SetSandbox; 4: Run; 5: first frames; 6-10: SetValue, "
                        "SetFlag, Probe, Pause, Run; 11: frames after the switch; 14: a frame "
                        "not whole or out of order; 12: Seek; 13: Stop; -1: hung";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Confined,
    ::testing::Values(Confinement{"UndumpableHost", "none", true, false},
                      Confinement{"ExecuteOnlyChild", "none", false, true},
                      Confinement{"UserNamespace", "userns", false, false},
                      Confinement{"Landlock", "landlock", false, false},
                      Confinement{"PidNamespace", "pidns", false, false},
                      Confinement{"PidNamespaceWithItsProc", "pidns_proc", false, false},
                      Confinement{"FewDescriptors", "nofile", false, false},
                      Confinement{"LibrarySandbox", "sandbox", false, false},
                      Confinement{"LibrarySandboxUndumpableHost", "sandbox", true, false},
                      Confinement{"LibrarySandboxExecuteOnlyChild", "sandbox", false, true}),
    [](const ::testing::TestParamInfo<Confinement>& info) { return info.param.name; });

}  // namespace
}  // namespace cmdp::test
