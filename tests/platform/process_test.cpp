// Processes: a suspended launch runs nothing until resumed; only a real executable launches, the
// one the path names even with spaces in it; the host's descriptors stay home; an ended child
// is seen as ended (and has no module name) while its handle is still open.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/event.h"
#include "platform/link.h"
#include "platform/process.h"
#include "platform/section.h"
#include "platform/text.h"
#include "platform_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace cmdp::test {
namespace {

using platform::WaitResult;

// Writes its own executable path into the section REPORT, then creates the event EVENT: once
// the event exists the report is complete. Stays until QUIT so that the parent can read it.
CMDP_TEST_HELPER(announce) {
  std::string self;
  std::wstring wide = platform::CurrentExecutablePath();
  if (!platform::WideToAnsi(wide.data(), wide.size(), &self)) return 2;
  Section report(platform::SectionCreate(platform::InvalidFile(), EnvOr("REPORT", "").c_str(), 4096));
  if (!report) return 3;
  void* v = platform::SectionMap(report.get(), platform::kSectionAllAccess, 4096, nullptr);
  if (v == nullptr || self.size() >= 4096) return 4;
  std::memcpy(v, self.c_str(), self.size() + 1);
  Event ev(platform::EventCreate(EnvOr("EVENT", "").c_str(), true, true));
  if (!ev) return 5;
  bool quit = AwaitNamed("QUIT");
  platform::SectionUnmap(v, 4096);
  return quit ? 0 : 6;
}

// Runs `path` suspended as helper "announce"; checks that it does nothing before the resume
// and announces itself after. Returns the executable path it reported.
std::string LaunchAndAnnounce(const std::wstring& path) {
  const std::string event = UniqueName("CmdpAnnounce");
  const std::string report = UniqueName("CmdpReport");
  const std::string quit = UniqueName("CmdpQuit");
  Event quitEv(platform::EventCreate(quit.c_str(), true, false));
  EXPECT_TRUE(quitEv);
  ScopedEnv env({{"CMDP_TEST_HELPER", "announce"}, {"EVENT", event}, {"REPORT", report}, {"QUIT", quit}});
  ChildProcess child;
  child.LaunchSuspended(path);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return "";
  EXPECT_NE(child.id(), 0u);
  auto exists = [&] {
    Event probe(platform::EventOpen(event.c_str()));
    return static_cast<bool>(probe);
  };
  EXPECT_FALSE(WaitUntil(exists, 300)) << "a suspended child ran";
  EXPECT_FALSE(platform::ProcessHasExited(child.process()));
  EXPECT_TRUE(platform::ProcessResume(child.process()));
  EXPECT_TRUE(WaitUntil(exists, 10000));
  std::string reported;
  Section s(platform::SectionOpen(platform::kSectionRead, report.c_str()));
  if (s) {
    uint32_t mapped = 0;
    void* v = platform::SectionMap(s.get(), platform::kSectionRead, 0, &mapped);
    if (v != nullptr) reported.assign(static_cast<const char*>(v), strnlen(static_cast<const char*>(v), mapped));
    platform::SectionUnmap(v, mapped);
  }
  platform::EventSet(quitEv.get());
  uint32_t code = 99;
  EXPECT_EQ(platform::ProcessWait(child.process(), ScaledMs(10000), &code), WaitResult::kSignaled);
  EXPECT_EQ(code, 0u);
  return reported;
}

TEST(Launch, ASuspendedChildRunsNothingUntilResumed) {
  std::string reported = LaunchAndAnnounce(platform::CurrentExecutablePath());
  EXPECT_FALSE(reported.empty());
}

// Spaces in the path neither split it nor pick another file: the copy, not the original, runs.
TEST(Launch, APathWithSpacesRunsThatVeryFile) {
  namespace fs = std::filesystem;
  const fs::path original(platform::CurrentExecutablePath());
  const fs::path dir = fs::temp_directory_path() / (UniqueName("cmdp launch") + " dir with spaces");
  fs::create_directories(dir);
  const fs::path copy = dir / (original.stem().string() + " copy" + original.extension().string());
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  std::string reported = LaunchAndAnnounce(copy.wstring());
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(fs::equivalent(fs::path(reported), copy)) << reported;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Launch, FailsForWhatIsNotAnExecutableFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / UniqueName("cmdp_nolaunch");
  fs::create_directories(dir);
  const fs::path text = dir / "notes.txt";
  std::ofstream(text) << "not a program\n";
  const struct {
    const char* what;
    std::wstring path;
  } cases[] = {
      {"a directory", dir.wstring()},
      {"a missing file", (dir / "missing.exe").wstring()},
      {"a text file", text.wstring()},
      {"an empty path", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::LaunchedProcess out;
    EXPECT_FALSE(platform::ProcessLaunchSuspended(c.path.c_str(), &out));
    if (out.process != nullptr) {
      platform::ProcessTerminate(out.process, 1);
      platform::ProcessClose(out.process);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

CMDP_TEST_HELPER(exit_with) {
  if (!SignalNamed("READY")) return 3;
  if (!AwaitNamed("GO")) return 2;
  return std::stoi(EnvOr("CODE", "0"));
}

// A helper name the binary does not know ends the process at once with a code of its own, so
// that a misspelt helper is not taken for a launch that failed.
TEST(Process, AnUnknownHelperExitsWithItsOwnCode) {
  ChildProcess helper("no_such_helper", {});
  ASSERT_TRUE(helper.ok());
  EXPECT_EQ(helper.Join(), kHelperNotFound);
}

// Ended and not reaped yet (the handle is open): seen as ended, with its exit code, and no
// longer has a module name.
TEST(Process, AnEndedChildIsSeenAsEndedAndHasNoModuleName) {
  const std::string go = UniqueName("CmdpGo");
  const std::string ready = UniqueName("CmdpUp");
  Event goEv(platform::EventCreate(go.c_str(), true, false));
  Event readyEv(platform::EventCreate(ready.c_str(), true, false));
  ASSERT_TRUE(goEv && readyEv);
  ChildProcess helper("exit_with", {{"GO", go}, {"READY", ready}, {"CODE", "7"}});
  ASSERT_TRUE(helper.ok());
  // Up and running its own code, so its modules are loaded.
  ASSERT_EQ(platform::EventWait(readyEv.get(), ScaledMs(10000)), WaitResult::kSignaled);

  const std::wstring self = std::filesystem::path(platform::CurrentExecutablePath()).filename().wstring();
  wchar_t name[260] = L"untouched";
  ASSERT_TRUE(platform::ProcessModuleBaseName(helper.id(), name, 260));
  EXPECT_EQ(std::wstring(name), self);
  wchar_t small[4] = L"";
  EXPECT_TRUE(platform::ProcessModuleBaseName(helper.id(), small, 4));
  EXPECT_EQ(std::wstring(small), self.substr(0, 3)) << "cut to fit, NUL-terminated";

  EXPECT_FALSE(platform::ProcessHasExited(helper.process()));
  EXPECT_EQ(platform::ProcessWait(helper.process(), 50, nullptr), WaitResult::kTimeout);
  platform::EventSet(goEv.get());
  uint32_t code = 0;
  ASSERT_EQ(platform::ProcessWait(helper.process(), ScaledMs(10000), &code), WaitResult::kSignaled);
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(platform::ProcessHasExited(helper.process()));
  // Asked again: the answer does not depend on who looked first.
  EXPECT_EQ(platform::ProcessWait(helper.process(), 0, &code), WaitResult::kSignaled);
  EXPECT_EQ(code, 7u);

  wcscpy(name, L"untouched");
  EXPECT_TRUE(WaitUntil([&] { return !platform::ProcessModuleBaseName(helper.id(), name, 260); }, 5000));
  EXPECT_EQ(std::wstring(name), L"untouched");
  EXPECT_FALSE(platform::ProcessModuleBaseName(0, name, 260));
}

TEST(Process, TerminateEndsAChildAndAnOpenedHandleSeesItToo) {
  const std::string go = UniqueName("CmdpNoGo");
  const std::string ready = UniqueName("CmdpUp");
  Event goEv(platform::EventCreate(go.c_str(), true, false));
  Event readyEv(platform::EventCreate(ready.c_str(), true, false));
  ASSERT_TRUE(goEv && readyEv);
  ChildProcess helper("exit_with", {{"GO", go}, {"READY", ready}, {"CODE", "0"}});
  ASSERT_TRUE(helper.ok());
  platform::ProcessHandle opened = platform::ProcessOpen(helper.id());
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(platform::ProcessHasExited(opened));
  ASSERT_TRUE(platform::ProcessTerminate(opened, 9));
  uint32_t code = 0;
  EXPECT_EQ(platform::ProcessWait(helper.process(), ScaledMs(10000), &code), WaitResult::kSignaled);
#if !defined(_WIN32)
  EXPECT_EQ(code, 128u + 9u) << "killed by SIGKILL";
#else
  EXPECT_EQ(code, 9u);
#endif
  EXPECT_EQ(platform::ProcessWait(opened, ScaledMs(10000), nullptr), WaitResult::kSignaled);
  EXPECT_TRUE(platform::ProcessHasExited(opened));
  platform::ProcessClose(opened);
}

#if !defined(_WIN32)
// Fails unless every descriptor named in FDS is closed in this process, but for its link to the
// host: a Unix socket of packets on its own descriptor (11 when that is not so).
CMDP_TEST_HELPER(no_inherited_fds) {
  std::string list = EnvOr("FDS", "");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    int fd = std::stoi(list.substr(pos, end - pos));
    if (fd != platform::kLaunchLinkDescriptor && fcntl(fd, F_GETFD) != -1) return 10;
    pos = end + 1;
  }
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(platform::kLaunchLinkDescriptor, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET) {
    return 11;
  }
  return 0;
}

TEST(Launch, TheChildInheritsNoDescriptorOfTheHost) {
  // One the host forgot to mark close-on-exec, and the descriptors behind our own objects.
  int plain = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  Event ev(platform::EventCreate(UniqueName("CmdpFdEv").c_str(), true, false));
  Section s(platform::SectionCreate(platform::InvalidFile(), UniqueName("CmdpFdSec").c_str(), 4096));
  ASSERT_TRUE(ev && s);
  std::string fds;
  for (int fd = 3; fd < 256; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  ChildProcess helper("no_inherited_fds", {{"FDS", fds}});
  ASSERT_TRUE(helper.ok());
  EXPECT_EQ(helper.Join(), 0) << "open in the child: some of " << fds;
  close(plain);
}
#endif

}  // namespace
}  // namespace cmdp::test
