// Attacks from outside the host (Linux): a child that shrinks its picture section's file or names
// a backing file for it, a file system with no room left, a host run with descriptors 0 to 2
// closed, a host killed between building a channel and resuming its child. Each time the host
// survives, keeps serving the next child and leaves nothing behind.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "controller/controller_fixture.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "support/probe.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

// Every child has ended, and no file of its channel is left.
::testing::AssertionResult NothingLeft(const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    if (!WaitUntil([&] { return ProcessGone(pid) && ChannelFiles(pid).empty(); }, 5000)) {
      return ::testing::AssertionFailure()
             << "child " << pid << (ProcessGone(pid) ? " is gone but left " : " still runs, with ")
             << ChannelFiles(pid).size() << " files";
    }
  }
  return ::testing::AssertionSuccess();
}

// What a helper could not do is said in the file CMDP_REL_WHY names.
void Say(const std::string& why) { std::ofstream(EnvOr("CMDP_REL_WHY", "why.txt")) << why; }
std::string Said(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

// --- A child that attacks its section's file ---------------------------------------------------

// The environment of a child that attacks on receiving SetValue, the first of its log only.
std::map<std::string, std::string> FileAttacker(const std::string& mode) {
  return {{"CMDP_TC_HOSTILE", mode},
          {"CMDP_TC_HOSTILE_ON", std::to_string(channel::CMD_SET_VALUE)},
          {"CMDP_TC_HOSTILE_CHILDREN", "1"},
          // Slot 0 runs into the page after the header's, which a cut to the header gives up.
          {"CMDP_TC_FRAME_SIZE", "16384"},
          {"CMDP_TC_FRAMES", "5"}};
}

::testing::AssertionResult AttackedOnce(const std::vector<LogLine>& log) {
  int attacks = 0;
  for (const LogLine& l : log) {
    if (l.kind != "hostile") continue;
    ++attacks;
    if (l.text.find("failed") != std::string::npos) {
      return ::testing::AssertionFailure() << "the child could not attack: " << l.text;
    }
  }
  if (attacks != 1) return ::testing::AssertionFailure() << attacks << " attacks";
  return ::testing::AssertionSuccess();
}

class SectionFileAttack : public ControllerTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(SectionFileAttack, CostsARefusedLookAndTheNextChildIsServed) {
  ChildEnv(FileAttacker(GetParam()));
  ASSERT_TRUE(ctl->Run()) << "the host has mapped the section and taken an acknowledgement";
  // The attack. This command's wait, the worker's passes and the next command all look at what
  // it left: a slot or a header past the end of the file, or a section whose header names a file.
  EXPECT_EQ(ctl->SetValue(1), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("hostile") == 1; }, 5000));
  EXPECT_TRUE(AttackedOnce(Log()));
  // What the kernel made of it: a section's memory cannot be cut, nor memory that could be
  // taken by the host.
  const std::string mode = GetParam();
  const char* outcome = mode.rfind("shrink_", 0) == 0 ? "(memory sealed)"
                        : mode == "unsealed"          ? "(not taken)"
                                                      : "";
  for (const LogLine& l : Log()) {
    if (l.kind == "hostile") {
      EXPECT_NE(l.text.find(outcome), std::string::npos) << l.text;
    }
  }
  EXPECT_EQ(ctl->SetFlag(true), 0);
  // Still in charge: an unanswered Pause replaces the child, and the next one is served.
  const int ready = Recorder::Get().CountStatus(STATUS_READY);
  EXPECT_FALSE(ctl->Pause());
  ASSERT_TRUE(WaitStatus(STATUS_READY, ready + 1, 15000));
  const size_t before = Recorder::Get().FrameCount();
  ASSERT_TRUE(ctl->Run());
  EXPECT_TRUE(WaitFrames(before + 5, 10000));
  const std::vector<uint32_t> pids = ChildPids();
  EXPECT_GE(pids.size(), 2u);
  ReleaseMs();
  EXPECT_TRUE(NothingLeft(pids));
}

INSTANTIATE_TEST_SUITE_P(Modes, SectionFileAttack,
                         ::testing::Values("shrink_ring", "shrink_all", "backing_empty",
                                           "unsealed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p != '\0'; ++p) {
                             if (*p != '_') name += *p;
                           }
                           return name;
                         });

// A child that cuts every file of its channel to nothing while frames stream: the host's event
// and mutex words and the section's bytes are in memory it cannot cut, so the host goes on
// taking this child's frames and answers, then serves the next child, and nothing is left.
TEST_F(ControllerTest, CutChannelFilesCostTheHostNothing) {
  ChildEnv({{"CMDP_TC_HOSTILE", "cut_objects"},
            {"CMDP_TC_HOSTILE_ON", std::to_string(channel::CMD_SET_VALUE)},
            {"CMDP_TC_HOSTILE_CHILDREN", "1"},
            {"CMDP_TC_FRAME_SIZE", "16384"},
            {"CMDP_TC_FRAMES", "1000000"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(Recorder::Get().FrameCount() + 5, 10000));
  EXPECT_EQ(ctl->SetValue(1), 1);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("hostile") == 1; }, 5000));
  EXPECT_TRUE(AttackedOnce(Log()));
  for (const LogLine& l : Log()) {
    if (l.kind == "hostile") {
      EXPECT_NE(l.text.find("(6 of 6 memories sealed)"), std::string::npos);
    }
  }
  // The same child, through the cut files: frames, and every kind of command.
  const size_t cut = Recorder::Get().FrameCount();
  EXPECT_TRUE(WaitFrames(cut + 50, 10000));
  EXPECT_EQ(ctl->SetValue(2), 1);
  EXPECT_TRUE(ctl->Pause());
  EXPECT_TRUE(ctl->Run());
  EXPECT_TRUE(WaitFrames(Recorder::Get().FrameCount() + 10, 10000));
  std::vector<uint32_t> pids = ChildPids();
  ASSERT_EQ(pids.size(), 1u);
  // The next child.
  const int ready = Recorder::Get().CountStatus(STATUS_READY);
  kill(static_cast<pid_t>(pids[0]), SIGKILL);
  ASSERT_TRUE(WaitStatus(STATUS_READY, ready + 1, 15000));
  ASSERT_TRUE(ctl->Run());
  EXPECT_TRUE(WaitFrames(Recorder::Get().FrameCount() + 5, 10000));
  pids = ChildPids();
  EXPECT_EQ(pids.size(), 2u);
  ReleaseMs();
  EXPECT_TRUE(NothingLeft(pids));
}

// Root may open any FIFO for writing, which would hide the attack: the host leaves root first.
CMDP_TEST_HELPER(unprivileged_host) {
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
    // Changing ids makes a process undumpable; the sanitizers' leak check needs it dumpable.
    prctl(PR_SET_DUMPABLE, 1);
  }
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetChildPath(TestChildPath().c_str());
  if (!c->Run()) {
    c->Release();
    return 4;
  }
  c->SetValue(1);  // the attack
  c->Probe();      // a second of the worker's passes over what it left
  // Returns only if no thread of ours is stuck opening the FIFO.
  c->Release();
  return 0;
}

class BackingFifo : public ControllerTest {};

TEST_F(BackingFifo, AReadOnlyOneNamedByTheChildHoldsUpNothing) {
  ChildEnv(FileAttacker("backing_fifo"));
  // The unprivileged host's child writes its log and makes its FIFO here.
  fs::permissions(scratch, fs::perms::all);
  ChildProcess host("unprivileged_host", {});
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host.Join(30000), 0) << "3: no unprivileged id; 4: no child; -1: Release hung";
  EXPECT_TRUE(AttackedOnce(Log()));
  EXPECT_TRUE(NothingLeft(ChildPids()));
}

// --- No room left on /dev/shm ------------------------------------------------------------------

constexpr size_t kShmBytes = 1 << 20;

std::vector<std::string> ShmFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/dev/shm", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("cmdp.", 0) == 0) out.push_back(name);
  }
  return out;
}

// In a /dev/shm of its own, filled to leave a few pages each time: creations that do not fit
// fail as such, a host whose channel (or whose child's) cannot be made comes through, and with
// room again the host serves its next child. Exit codes say what went wrong.
CMDP_TEST_HELPER(full_shm_host) {
  std::string why;
  if (!EnterPrivateShm(kShmBytes, &why)) {
    Say(why);
    return kHelperSkipped;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string filler = "/dev/shm/filler";
  // Fewer pages than a host's five objects and command block need; fewer than its child's
  // picture section needs too; enough for both.
  for (size_t pagesLeft : {0, 3, 5, 6, 8, 40}) {
    const int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    struct statvfs vfs;
    if (fd < 0 || fstatvfs(fd, &vfs) != 0) return 10;
    const size_t free = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize / page;
    if (free < pagesLeft ||
        posix_fallocate(fd, 0, static_cast<off_t>((free - pagesLeft) * page)) != 0) {
      return 11;
    }
    // Of a section only its name takes room here (a page); its bytes are memory of its own. With
    // no page left it is refused at creation, not at the first store; with one it is made,
    // larger than what is left, and stores into it do not fault.
    const uint32_t size = static_cast<uint32_t>((pagesLeft + 1) * page);
    errno = 0;
    platform::SectionHandle s = platform::SectionCreate(platform::InvalidFile(), "CmdpFull", size);
    void* v = s != nullptr ? platform::SectionMap(s, platform::kSectionAllAccess, size, nullptr)
                           : nullptr;
    if (v != nullptr) std::memset(v, 1, size);
    if (pagesLeft == 0 && s != nullptr) return 12;
    if (pagesLeft == 0 && errno != ENOSPC) return 13;
    if (pagesLeft > 0 && v == nullptr) return 17;
    platform::SectionUnmap(v, size);
    platform::SectionClose(s);
    // A host with what room there is.
    ktCmdProcess* c = ktCmdProcess::Create();
    c->SetChildPath(TestChildPath().c_str());
    c->Run();
    c->Release();
    if (!WaitUntil([] { return ShmFiles().empty(); }, 5000)) return 14;
    close(fd);
    unlink(filler.c_str());
  }
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetChildPath(TestChildPath().c_str());
  const bool served = c->Run() && c->SetValue(2) == 1;
  c->Release();
  if (!served) return 15;
  return WaitUntil([] { return ShmFiles().empty(); }, 5000) ? 0 : 16;
}

class FullShm : public ControllerTest {};

TEST_F(FullShm, IsAFailedCreateAndTheHostServesOnceThereIsRoom) {
  const std::string why = (fs::path(scratch) / "why.txt").string();
  ChildProcess host("full_shm_host", {{"CMDP_REL_WHY", why}});
  ASSERT_TRUE(host.ok());
  const int64_t code = host.Join(150000);
  if (code == kHelperSkipped) GTEST_SKIP() << "needs a tmpfs of its own: " << Said(why);
  EXPECT_EQ(code, 0) << "10-11: cannot fill; 12: a section was made without room for its name; "
                        "13: not ENOSPC; 14, 16: files left; 15: not served with room again; "
                        "17: a section not made with room for its name; 135: SIGBUS";
}

// --- A host run with descriptors 0 to 2 closed --------------------------------------------------

// Whether descriptor `fd` is one of the library's objects (a shared-memory file, a socket or pipe
// of a launch, a pidfd).
bool LibraryObject(int fd) {
  char target[512];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return false;
  const std::string t(target, static_cast<size_t>(n));
  for (const char* kind : {"/dev/shm/", "/memfd:", "socket:", "pipe:", "anon_inode:"}) {
    if (t.rfind(kind, 0) == 0) return true;
  }
  return false;
}

CMDP_TEST_HELPER(closed_stdio_host) {
  close(0);
  close(1);
  close(2);
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetChildPath(TestChildPath().c_str());
  int rc = 0;
  if (!c->Run()) {
    rc = 3;
  } else if (c->SetValue(3) != 1 || c->SetFlag(true) != 1) {
    rc = 4;
  }
  // A child is up, its channel built: none of it may sit on 0 to 2.
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    if (LibraryObject(fd)) rc = 10 + fd;
  }
  c->Release();
  return rc;
}

class ClosedStdio : public ControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosedStdio, NeitherTheHostNorTheChildPutsAnObjectOnThem) {
  const bool viaFork = GetParam();
  ChildEnv({{"CMDP_TC_STDIO", "1"}});
  std::wstring executable = platform::CurrentExecutablePath();
  if (viaFork) {
    // A copy of this binary with no launcher beside it (nor beside the library) forks.
    const fs::path copy = fs::path(scratch) / "host_without_launcher";
    std::error_code ec;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    executable = Widen(copy.string());
  }
  ChildProcess host("closed_stdio_host", {}, executable);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host.Join(30000), 0) << "3: no child; 4: commands failed; 10-12: an object on 0-2";
  // The child found 0 to 2 open on /dev/null.
  int nulls = 0;
  for (const LogLine& l : Log()) {
    if (l.kind != "stdio") continue;
    EXPECT_EQ(l.words.size(), 2u) << l.text;
    if (l.words.size() == 2) {
      EXPECT_EQ(l.words[1], "/dev/null") << l.text;
      nulls += l.words[1] == "/dev/null" ? 1 : 0;
    }
  }
  EXPECT_EQ(nulls, 3);
  EXPECT_TRUE(NothingLeft(ChildPids()));
}

INSTANTIATE_TEST_SUITE_P(Launch, ClosedStdio, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByFork" : "ByLauncher";
                         });

// --- A host killed between building a channel and resuming its child --------------------------

// Launches the test child suspended, builds its channel as the worker does, writes the child's
// id into the mark file, and waits to be killed.
CMDP_TEST_HELPER(half_host) {
  platform::LaunchedProcess child{};
  if (!platform::ProcessLaunchSuspended(TestChildPath().c_str(), &child)) return 3;
  const uint32_t pid = child.id;
  ktNamedObject cmdEvent, cmdMutex, picMutex, resEvent;
  ktSharedMemory cmdMemory;
  cmdEvent.CreateNamedEvent(channel::CmdEventName(pid).c_str());
  cmdEvent.Reset();
  cmdMutex.CreateNamedMutex(channel::CmdMutexName(pid).c_str());
  cmdMemory.Create(nullptr, channel::CmdMemoryName(pid).c_str(), channel::kCommandBlockSize);
  const uint32_t self = platform::CurrentProcessId();
  if (!cmdMemory.Write(0, &self, sizeof(self))) return 4;
  picMutex.CreateNamedMutex(channel::PicMutexName(pid).c_str());
  resEvent.CreateNamedEvent(channel::ResEventName(pid).c_str());
  resEvent.Reset();
  std::ofstream(EnvOr("CMDP_REL_MARK", "mark")) << pid << "\n";
  for (int i = 0; i < 600; ++i) platform::SleepMs(100);
  return 5;
}

// A later host: creating its first named objects, as building a channel does, until the dead
// host's files have gone (each create sweeps at most once a second, a bounded part each time).
CMDP_TEST_HELPER(later_host) {
  const auto pid = static_cast<uint32_t>(std::stoul(EnvOr("CMDP_REL_PID", "0")));
  for (int i = 0; i < 100; ++i) {
    ktNamedObject event;
    event.CreateNamedEvent(UniqueName("CmdpLaterHost").c_str());
    if (ChannelFiles(pid).empty()) return 0;
    platform::SleepMs(100);
  }
  return 3;
}

class HalfBuilt : public ControllerTest {
 protected:
  // A host killed with a channel built and its child never resumed; `*pid` is the child's id.
  // The host stays unreaped until the returned owner goes: reaping it here would sweep.
  std::unique_ptr<ChildProcess> KillHalfBuiltHost(uint32_t* pid) {
    const std::string mark = (fs::path(scratch) / UniqueName("mark")).string();
    auto host = std::make_unique<ChildProcess>("half_host", std::map<std::string, std::string>{
                                                              {"CMDP_REL_MARK", mark}});
    EXPECT_TRUE(host->ok());
    *pid = 0;
    const bool built = WaitUntil(
        [&] {
          std::ifstream in(mark);
          return static_cast<bool>(in >> *pid);
        },
        10000);
    EXPECT_TRUE(built) << "the helper did not build its channel";
    // Checked while the host lives and holds them: once it is dead any process's sweep may take
    // them, which is what is under test.
    EXPECT_EQ(ChannelFiles(*pid).size(), 5u) << "the channel of " << *pid;
    host->Kill();
    if (!built) *pid = 0;
    return host;
  }
};

TEST_F(HalfBuilt, TheFiveFilesGoWithALaterHostsFirstObjectsOrComeBackFresh) {
  // A later host removes them.
  uint32_t first = 0;
  const auto firstHost = KillHalfBuiltHost(&first);
  ASSERT_NE(first, 0u);
  ChildProcess later("later_host", {{"CMDP_REL_PID", std::to_string(first)}});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.Join(30000), 0) << ChannelFiles(first).size() << " files still there";

  // The next channel of that id (the id in use again) starts afresh, and goes with its holders.
  uint32_t second = 0;
  const auto secondHost = KillHalfBuiltHost(&second);
  ASSERT_NE(second, 0u);
  {
    ktNamedObject cmdEvent, cmdMutex, picMutex, resEvent;
    ktSharedMemory cmd;
    cmdEvent.CreateNamedEvent(channel::CmdEventName(second).c_str());
    cmdMutex.CreateNamedMutex(channel::CmdMutexName(second).c_str());
    cmd.Create(nullptr, channel::CmdMemoryName(second).c_str(), channel::kCommandBlockSize);
    picMutex.CreateNamedMutex(channel::PicMutexName(second).c_str());
    resEvent.CreateNamedEvent(channel::ResEventName(second).c_str());
    uint32_t hostPid = 1;
    ASSERT_TRUE(cmd.Read(0, &hostPid, sizeof(hostPid)));
    EXPECT_EQ(hostPid, 0u) << "the dead host's command block came back";
    EXPECT_EQ(picMutex.WaitFor(0), platform::WaitResult::kSignaled);
    picMutex.Release();
  }
  EXPECT_TRUE(ChannelFiles(second).empty()) << ChannelFiles(second).size() << " files left";
}

}  // namespace
}  // namespace cmdp::test
#endif
