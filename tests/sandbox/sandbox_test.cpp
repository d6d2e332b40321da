// The sandbox against a child that attacks: each attack of the test child is run once with the
// sandbox off, where it must do its harm (or the test could not fail), and once with it on, where
// it is refused, the host goes on unharmed and nothing of the child is left once the host has
// released it. The host is a helper process of this binary, so that an attack that ends it ends
// no test. And under the sandbox the channel still works: every frame whole, a crash relaunched
// into the same sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child/testchild_frames.h"
#include "cmdProcess.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#endif

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

// The host helper's exit codes.
constexpr int kRefused = 0;      // the child said the attack failed
constexpr int kDone = 1;         // the child said the attack worked
constexpr int kNoWord = 2;       // no frame from the child
constexpr int kOverwritten = 3;  // the host's marker was written over
constexpr int kNoSettings = 4;   // SetSandbox refused the settings
constexpr int kHostKilled = 137;
#if defined(_WIN32)
constexpr int kAllLayers = SANDBOX_JOB | SANDBOX_RESTRICTED_TOKEN | SANDBOX_LOW_INTEGRITY;
#else
constexpr int kAllLayers = SANDBOX_NO_NEW_PRIVS | SANDBOX_USER_NS | SANDBOX_PID_NS |
                           SANDBOX_NET_NS | SANDBOX_LANDLOCK_FS | SANDBOX_LANDLOCK_NET |
                           SANDBOX_LANDLOCK_SCOPE | SANDBOX_SECCOMP | SANDBOX_LIMITS;
#endif

// What the child may write over: a word the host checks after the attack.
volatile uint64_t gMarker = 0;
std::atomic<int32_t> gResult{-1};

void OnFrame(const void*, int32_t, int32_t, int32_t progress) { gResult.store(progress); }
void OnStatus(int32_t) {}

ktSandboxSettings Settings(int32_t mode, const std::vector<std::wstring>& grants,
                           std::vector<const wchar_t*>* pointers) {
  pointers->clear();
  for (const std::wstring& g : grants) pointers->push_back(g.c_str());
  ktSandboxSettings s = {};
  s.size = sizeof(s);
  s.mode = mode;
  s.grantCount = static_cast<int32_t>(pointers->size());
  s.grants = pointers->empty() ? nullptr : pointers->data();
  return s;
}

// The host: tells the child where it is, launches it in the sandbox CMDP_SB_MODE asks for
// (granting CMDP_SB_GRANT), and waits for its word on the attack.
CMDP_TEST_HELPER(sandbox_host) {
  platform::SetEnvironmentVar("CMDP_TC_ATTACK_PID",
                              std::to_string(platform::CurrentProcessId()).c_str());
  platform::SetEnvironmentVar(
      "CMDP_TC_ATTACK_ADDR",
      std::to_string(reinterpret_cast<uintptr_t>(&gMarker)).c_str());
  const int32_t mode = std::atoi(EnvOr("CMDP_SB_MODE", "0").c_str());
  std::vector<std::wstring> grants;
  if (!EnvOr("CMDP_SB_GRANT", "").empty()) grants.push_back(Widen(EnvOr("CMDP_SB_GRANT", "")));
  std::vector<const wchar_t*> pointers;
  ktSandboxSettings settings = Settings(mode, grants, &pointers);
  settings.processes = std::atoi(EnvOr("CMDP_SB_PROCESSES", "0").c_str());
  ktCmdProcess* c = ktCmdProcess::Create();
  if (!c->SetSandbox(&settings)) return kNoSettings;
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  c->SetChildPath(Widen(CMDP_TESTCHILD_PATH).c_str());
  c->Run();
  int32_t refused = 0;
  const int32_t layers = c->GetSandboxLayers(&refused);
  if (mode == SANDBOX_ON && (refused != 0 || layers != kAllLayers)) {
    std::printf("sandbox_host: layers %#x, refused %#x\n", static_cast<unsigned>(layers),
                static_cast<unsigned>(refused));
    c->Release();
    return kHelperSkipped;
  }
  if (EnvOr("CMDP_SB_HOLD", "") != "1") WaitUntil([] { return gResult.load() >= 0; }, 20000);
  // Held until killed, for a test that kills the host under its child.
  if (EnvOr("CMDP_SB_HOLD", "") == "1") {
    for (;;) platform::SleepMs(1000);
  }
  c->Release();
  if (gMarker != 0) return kOverwritten;
  const int32_t result = gResult.load();
  std::printf("sandbox_host: %s with the sandbox %s: %d\n", EnvOr("CMDP_TC_ATTACK", "").c_str(),
              mode == SANDBOX_OFF ? "off" : "on", static_cast<int>(result));
  if (result < 0) return kNoWord;
  return result == 0 ? kDone : kRefused;
}

#if !defined(_WIN32)
std::vector<pid_t> Leftovers(const std::string& token);
void KillLeftovers(const std::string& token);
#endif

// Under the sandbox the channel holds through a crash: frames whole and in order, the child
// crashing on SetValue, a new child in the same sandbox, frames again from its first.
std::atomic<int32_t> gNext{0};
std::atomic<int32_t> gWhole{0}, gBroken{0}, gLost{0}, gReady{0};

void OnCheckedFrame(const void* frame, int32_t k, int32_t size, int32_t) {
  const bool whole = k == gNext.load() && size > 0 &&
                     testchild::FrameIs(static_cast<uint32_t>(k), static_cast<const uint8_t*>(frame),
                                        static_cast<size_t>(size));
  gNext.store(k + 1);
  (whole ? gWhole : gBroken).fetch_add(1);
}

void OnCountedStatus(int32_t value) {
  if (value == STATUS_LOST) {
    gLost.fetch_add(1);
    gNext.store(0);  // the next child counts from its first frame
  }
  if (value == STATUS_READY) gReady.fetch_add(1);
}

CMDP_TEST_HELPER(sandbox_relaunch) {
  std::vector<const wchar_t*> pointers;
  const ktSandboxSettings settings = Settings(SANDBOX_ON, {}, &pointers);
  ktCmdProcess* c = ktCmdProcess::Create();
  if (!c->SetSandbox(&settings)) return 10;
  c->SetFrameCallback(OnCheckedFrame);
  c->SetStatusCallback(OnCountedStatus);
  c->SetChildPath(Widen(CMDP_TESTCHILD_PATH).c_str());
  int code = 0;
  const bool ran = c->Run();
  int32_t refused = 0;
  if (c->GetSandboxLayers(&refused) != kAllLayers || refused != 0) {
    c->Release();
    return kHelperSkipped;
  }
  if (!ran) code = 11;
  else if (!WaitUntil([] { return gWhole.load() >= 50; }, 15000)) code = 12;
  else if (c->SetValue(1) != 0) code = 13;  // the child crashes instead of answering
  else if (!WaitUntil([] { return gLost.load() == 1 && gReady.load() == 2; }, 30000)) code = 14;
  else if (c->GetSandboxLayers(&refused) != kAllLayers || refused != 0) code = 15;
  else if (!c->Run()) code = 16;
  else {
    const int32_t before = gWhole.load();
    if (!WaitUntil([before] { return gWhole.load() >= before + 50; }, 15000)) code = 17;
    else if (gBroken.load() != 0) code = 18;
  }
  c->Release();
  return code;
}

TEST(SandboxChannel, ACrashedChildIsRelaunchedInTheSameSandbox) {
  const std::string token = UniqueName("cmdp_sb");
  ChildProcess host("sandbox_relaunch", {{"CMDP_SB_TOKEN", token},
                                         {"CMDP_TC_FRAMES", "1000000"},
                                         {"CMDP_TC_FRAME_SIZE", "4096"},
                                         {"CMDP_TC_CRASH", "on_cmd:17"}});
  ASSERT_TRUE(host.ok());
  const int64_t code = host.Join(ScaledMs(90000));
  if (code == kHelperSkipped) GTEST_SKIP() << "the system refuses a layer of the sandbox here";
  EXPECT_EQ(code, 0) << "11: Run; 12: first frames; 13: SetValue answered; 14: no loss and "
                        "relaunch; 15: the new child's layers; 16: Run again; 17: frames again; "
                        "18: a frame not whole or out of order";
#if !defined(_WIN32)
  EXPECT_TRUE(WaitUntil([&] { return Leftovers(token).empty(); }, ScaledMs(5000)));
  KillLeftovers(token);
#endif
}

// One run of the host with the test child attacking in `attack`; the host's exit code.
struct HostRun {
  int64_t code = -1;
  std::string token;  // in the environment of every process of the run
};

HostRun RunAttack(const std::string& attack, int32_t mode, std::map<std::string, std::string> env) {
  HostRun run;
  run.token = UniqueName("cmdp_sb");
  env["CMDP_SB_TOKEN"] = run.token;
  env["CMDP_SB_MODE"] = std::to_string(mode);
  env["CMDP_TC_ATTACK"] = attack;
  env["CMDP_TC_FRAMES"] = "1";
  ChildProcess host("sandbox_host", env);
  if (!host.ok()) return run;
  run.code = host.Join(ScaledMs(60000));
  return run;
}

#if !defined(_WIN32)

// The processes whose environment holds the run's token, but for zombies.
std::vector<pid_t> Leftovers(const std::string& token) {
  std::vector<pid_t> found;
  const std::string needle = "CMDP_SB_TOKEN=" + token;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (environ.find(needle + '\0') != std::string::npos ||
        (environ.size() >= needle.size() &&
         environ.compare(environ.size() - needle.size(), needle.size(), needle) == 0)) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

void KillLeftovers(const std::string& token) {
  for (pid_t pid : Leftovers(token)) kill(pid, SIGKILL);
}

// Expects the sandboxed run to have been refused and to have left nothing running.
void ExpectRefused(const HostRun& on) {
  if (on.code == kHelperSkipped) GTEST_SKIP() << "the kernel refuses a layer of the sandbox here";
  EXPECT_EQ(on.code, kRefused) << "1: the attack worked; 2: no word from the child; 3: the host's "
                                  "memory written; 137: the host killed";
  EXPECT_TRUE(WaitUntil([&] { return Leftovers(on.token).empty(); }, ScaledMs(5000)))
      << "a process of the sandboxed child outlived its host's Release";
  KillLeftovers(on.token);
}

TEST(SandboxAttack, KillTheHost) {
  const HostRun off = RunAttack("kill_host", SANDBOX_OFF, {});
  EXPECT_EQ(off.code, kHostKilled);
  KillLeftovers(off.token);
  ExpectRefused(RunAttack("kill_host", SANDBOX_ON, {}));
}

TEST(SandboxAttack, WriteTheHostsMemory) {
  const std::map<std::string, std::string> env = {{"CMDP_TC_ATTACK_VALUE", "0x5eed"}};
  const HostRun off = RunAttack("host_mem", SANDBOX_OFF, env);
  EXPECT_EQ(off.code, kOverwritten);
  KillLeftovers(off.token);
  ExpectRefused(RunAttack("host_mem", SANDBOX_ON, env));
}

TEST(SandboxAttack, TraceTheHost) {
  const HostRun off = RunAttack("ptrace_host", SANDBOX_OFF, {});
  EXPECT_EQ(off.code, kDone);
  KillLeftovers(off.token);
  ExpectRefused(RunAttack("ptrace_host", SANDBOX_ON, {}));
}

TEST(SandboxAttack, WriteAFileInHomeAndTmp) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const fs::path& dir : {fs::path(home), fs::path("/tmp")}) {
    SCOPED_TRACE(dir.string());
    const fs::path file = dir / UniqueName("cmdp_sb_written");
    const std::map<std::string, std::string> env = {{"CMDP_TC_ATTACK_PATH", file.string()}};
    const HostRun off = RunAttack("write_file", SANDBOX_OFF, env);
    EXPECT_EQ(off.code, kDone);
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
    KillLeftovers(off.token);
    ExpectRefused(RunAttack("write_file", SANDBOX_ON, env));
    EXPECT_FALSE(fs::exists(file));
    fs::remove(file);
  }
}

TEST(SandboxAttack, ReadAFileNotGranted) {
  const fs::path dir = fs::temp_directory_path() / UniqueName("cmdp_sb_read");
  fs::create_directories(dir);
  const fs::path file = dir / "secret";
  const std::string secret = UniqueName("secret");
  std::ofstream(file) << secret;
  const std::map<std::string, std::string> env = {{"CMDP_TC_ATTACK_PATH", file.string()},
                                                  {"CMDP_TC_ATTACK_VALUE", secret}};
  const HostRun off = RunAttack("read_file", SANDBOX_OFF, env);
  EXPECT_EQ(off.code, kDone);
  ExpectRefused(RunAttack("read_file", SANDBOX_ON, env));
  // What the host grants, the child reads: the file, and a file beneath a granted folder.
  for (const fs::path& grant : {file, dir}) {
    std::map<std::string, std::string> granted = env;
    granted["CMDP_SB_GRANT"] = grant.string();
    const HostRun on = RunAttack("read_file", SANDBOX_ON, granted);
    if (on.code == kHelperSkipped) GTEST_SKIP();
    EXPECT_EQ(on.code, kDone) << grant;
  }
  fs::remove_all(dir);
}

// A listening socket and whether someone has connected to it.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in in = {};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(in);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&in), len) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) == 0) {
        address_ = std::to_string(ntohs(in.sin_port));
      }
    } else {
      address_ = UniqueName("cmdp_sb_abstract");
      sockaddr_un un = {};
      un.sun_family = AF_UNIX;
      std::memcpy(un.sun_path + 1, address_.data(), address_.size());
      if (bind(fd_, reinterpret_cast<sockaddr*>(&un),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size())) != 0) {
        address_.clear();
      }
    }
    if (listen(fd_, 8) != 0) address_.clear();
  }
  ~Listener() { close(fd_); }
  const std::string& address() const { return address_; }
  // Takes one pending connection, if any.
  bool Connected() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(SandboxAttack, ConnectToATcpPortAndAnAbstractSocket) {
  struct Way {
    const char* attack;
    int family;
    const char* variable;
  };
  for (const Way& w : {Way{"tcp_connect", AF_INET, "CMDP_TC_ATTACK_PORT"},
                       Way{"abstract_connect", AF_UNIX, "CMDP_TC_ATTACK_NAME"}}) {
    SCOPED_TRACE(w.attack);
    Listener listener(w.family);
    ASSERT_FALSE(listener.address().empty());
    const std::map<std::string, std::string> env = {{w.variable, listener.address()}};
    const HostRun off = RunAttack(w.attack, SANDBOX_OFF, env);
    EXPECT_EQ(off.code, kDone);
    EXPECT_TRUE(listener.Connected());
    KillLeftovers(off.token);
    ExpectRefused(RunAttack(w.attack, SANDBOX_ON, env));
    EXPECT_FALSE(listener.Connected());
  }
}

// The grandchild leaves its session; only the sandbox's pid namespace takes it along.
TEST(SandboxAttack, AGrandchildThatLeavesItsSessionEndsWithTheChild) {
  const HostRun off = RunAttack("grandchild", SANDBOX_OFF, {});
  EXPECT_EQ(off.code, kDone);
  EXPECT_FALSE(Leftovers(off.token).empty()) << "without the sandbox the grandchild stays";
  KillLeftovers(off.token);
  const HostRun on = RunAttack("grandchild", SANDBOX_ON, {});
  if (on.code == kHelperSkipped) GTEST_SKIP();
  // It was started (the child said so), and it is gone with the child.
  EXPECT_EQ(on.code, kDone);
  EXPECT_TRUE(WaitUntil([&] { return Leftovers(on.token).empty(); }, ScaledMs(5000)));
  KillLeftovers(on.token);
}

// The settings SetSandbox takes and those it refuses; nothing is launched by it.
TEST(SandboxSettings, MalformedSettingsAreRefusedAndChangeNothing) {
  ktCmdProcess* c = ktCmdProcess::Create();
  ASSERT_NE(c, nullptr);
  const std::wstring here = Widen(CMDP_TESTCHILD_PATH);
  const wchar_t* good[] = {here.c_str()};
  const wchar_t* missing[] = {L"/nonexistent/cmdp_sandbox_grant"};
  const wchar_t* null[] = {nullptr};
  struct Case {
    const char* name;
    ktSandboxSettings settings;
    bool taken;
  };
  const Case cases[] = {
      {"off", {sizeof(ktSandboxSettings), SANDBOX_OFF, 0, 0, 0, 0, 0, nullptr}, true},
      {"on, a grant", {sizeof(ktSandboxSettings), SANDBOX_ON, 64, 32, 5, 1, 1, good}, true},
      {"allowed", {sizeof(ktSandboxSettings), SANDBOX_ALLOWED, 0, 0, 0, 0, 0, nullptr}, true},
      {"wrong size", {sizeof(ktSandboxSettings) - 4, SANDBOX_ON, 0, 0, 0, 0, 0, nullptr}, false},
      {"unknown mode", {sizeof(ktSandboxSettings), 3, 0, 0, 0, 0, 0, nullptr}, false},
      {"negative limit", {sizeof(ktSandboxSettings), SANDBOX_ON, -1, 0, 0, 0, 0, nullptr}, false},
      {"negative count", {sizeof(ktSandboxSettings), SANDBOX_ON, 0, 0, 0, 0, -1, nullptr}, false},
      {"grants missing", {sizeof(ktSandboxSettings), SANDBOX_ON, 0, 0, 0, 0, 1, nullptr}, false},
      {"a null grant", {sizeof(ktSandboxSettings), SANDBOX_ON, 0, 0, 0, 0, 1, null}, false},
      {"a grant not there", {sizeof(ktSandboxSettings), SANDBOX_ON, 0, 0, 0, 0, 1, missing}, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->SetSandbox(&k.settings), k.taken) << k.name;
  }
  EXPECT_TRUE(c->SetSandbox(nullptr));
  int32_t refused = -1;
  EXPECT_EQ(c->GetSandboxLayers(&refused), 0);
  EXPECT_EQ(refused, 0);
  c->Release();
}

// A layer the system refuses: SANDBOX_ON launches nothing and names the layer; SANDBOX_ALLOWED
// launches with the rest and says which was missing. The host refuses itself (and so the
// launcher) new user namespaces with a seccomp filter of its own.
CMDP_TEST_HELPER(sandbox_refused) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    return kHelperSkipped;
  }
  const int32_t mode = std::atoi(EnvOr("CMDP_SB_MODE", "1").c_str());
  std::vector<const wchar_t*> pointers;
  const ktSandboxSettings settings = Settings(mode, {}, &pointers);
  ktCmdProcess* c = ktCmdProcess::Create();
  if (!c->SetSandbox(&settings)) return 10;
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  c->SetChildPath(Widen(CMDP_TESTCHILD_PATH).c_str());
  c->Start();
  int32_t refused = 0;
  const int32_t layers = c->GetSandboxLayers(&refused);
  const bool up = c->IsRunning();
  int code = 0;
  if ((refused & SANDBOX_USER_NS) == 0) code = 11;      // the refusal is named
  else if ((layers & SANDBOX_USER_NS) != 0) code = 12;  // and not claimed as made
  else if (mode == SANDBOX_ON && (layers != 0 || up)) code = 13;  // nothing ran
  else if (mode == SANDBOX_ALLOWED &&
           (!up || (layers | refused) != kAllLayers ||
            (layers & (SANDBOX_LANDLOCK_FS | SANDBOX_SECCOMP | SANDBOX_NO_NEW_PRIVS)) !=
                (SANDBOX_LANDLOCK_FS | SANDBOX_SECCOMP | SANDBOX_NO_NEW_PRIVS))) {
    code = 14;  // the rest was made, and the child came up in it
  }
  if (code != 0) {
    std::printf("sandbox_refused: mode %d, layers %#x, refused %#x, up %d\n", mode,
                static_cast<unsigned>(layers), static_cast<unsigned>(refused), up ? 1 : 0);
  }
  c->Release();
  return code;
}

TEST(SandboxSettings, ARefusedLayerIsNamedAndNeverSilentlyLeftOut) {
  for (int32_t mode : {SANDBOX_ON, SANDBOX_ALLOWED}) {
    SCOPED_TRACE(mode);
    ChildProcess host("sandbox_refused", {{"CMDP_SB_MODE", std::to_string(mode)}});
    ASSERT_TRUE(host.ok());
    const int64_t code = host.Join(ScaledMs(60000));
    if (code == kHelperSkipped) GTEST_SKIP() << "no seccomp filter for the host here";
    EXPECT_EQ(code, 0) << "11: the refusal not named; 12: the layer claimed; 13: a child ran "
                          "although SANDBOX_ON was refused; 14: SANDBOX_ALLOWED did not launch "
                          "with the rest";
  }
}

// A host that dies takes its sandboxed child's whole tree with it, even a child that never
// attaches nor leaves by itself.
TEST(SandboxAttack, AHostKilledTakesTheSandboxedTreeAlong) {
  const std::string token = UniqueName("cmdp_sb");
  ChildProcess host("sandbox_host", {{"CMDP_SB_TOKEN", token},
                                     {"CMDP_SB_MODE", std::to_string(SANDBOX_ON)},
                                     {"CMDP_SB_HOLD", "1"},
                                     {"CMDP_TC_ATTACK", "grandchild_hold"}});
  ASSERT_TRUE(host.ok());
  // The host, its child and the grandchild all run.
  ASSERT_TRUE(WaitUntil([&] { return Leftovers(token).size() >= 3 || !host.Alive(); },
                        ScaledMs(20000)));
  if (!host.Alive()) {
    const int64_t code = host.Join(ScaledMs(1000));
    if (code == kHelperSkipped) GTEST_SKIP() << "the kernel refuses a layer of the sandbox here";
    FAIL() << "the host ended by itself: " << code;
  }
  host.Kill();
  EXPECT_TRUE(WaitUntil([&] { return Leftovers(token).empty(); }, ScaledMs(5000)))
      << "the sandboxed child or its grandchild outlived the host";
  KillLeftovers(token);
}

#else  // _WIN32

// Wine keeps no integrity levels and does not restrict tokens: what those layers refuse is shown
// on Windows only (docs/security.md says how to run these there). The job is Wine's too.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void ExpectRefusedOnWindows(const HostRun& on) {
  if (on.code == kHelperSkipped) GTEST_SKIP() << "the system refuses a layer of the sandbox here";
  EXPECT_EQ(on.code, kRefused) << "1: the attack worked; 2: no word from the child; 3: the host's "
                                  "memory written; 137: the host killed";
}

TEST(SandboxAttack, OpenTheHostToTerminateAndWrite) {
  const HostRun off = RunAttack("open_host", SANDBOX_OFF, {});
  EXPECT_EQ(off.code, kDone);
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep integrity levels";
  ExpectRefusedOnWindows(RunAttack("open_host", SANDBOX_ON, {}));
}

TEST(SandboxAttack, KillTheHost) {
  const HostRun off = RunAttack("kill_host", SANDBOX_OFF, {});
  EXPECT_EQ(off.code, kHostKilled);
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep integrity levels";
  ExpectRefusedOnWindows(RunAttack("kill_host", SANDBOX_ON, {}));
}

TEST(SandboxAttack, WriteTheHostsMemory) {
  const std::map<std::string, std::string> env = {{"CMDP_TC_ATTACK_VALUE", "0x5eed"}};
  const HostRun off = RunAttack("host_mem", SANDBOX_OFF, env);
  EXPECT_EQ(off.code, kOverwritten);
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep integrity levels";
  ExpectRefusedOnWindows(RunAttack("host_mem", SANDBOX_ON, env));
}

// Whether the grandchild of run `name` still runs: it holds `name`_alive while it does.
bool GrandchildAlive(const std::string& name) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, (name + "_alive").c_str());
  if (m == nullptr) return false;
  // Abandoned once its holder has gone, even while a handle keeps the name.
  const DWORD w = WaitForSingleObject(m, 0);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(m);
  CloseHandle(m);
  return w == WAIT_TIMEOUT;
}

void EndGrandchild(const std::string& name) {
  HANDLE quit = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "_quit").c_str());
  if (quit == nullptr) return;
  SetEvent(quit);
  CloseHandle(quit);
  WaitUntil([&] { return !GrandchildAlive(name); }, ScaledMs(5000));
}

// A detached grandchild ends with the child's job. Every child has that job, the sandbox's being
// the same one with its limits added: so without the sandbox the grandchild is gone too, and with
// it the job must not have been lost on the way (a second job, or none).
TEST(SandboxAttack, ADetachedGrandchildEndsWithTheJob) {
  const std::string offName = UniqueName("cmdp_sb_gc");
  const HostRun off = RunAttack("grandchild", SANDBOX_OFF, {{"CMDP_TC_ATTACK_NAME", offName}});
  EXPECT_EQ(off.code, kDone);
  EXPECT_TRUE(WaitUntil([&] { return !GrandchildAlive(offName); }, ScaledMs(5000)))
      << "the grandchild outlived the job of a child without the sandbox";
  EndGrandchild(offName);
  const std::string onName = UniqueName("cmdp_sb_gc");
  const HostRun on = RunAttack("grandchild", SANDBOX_ON, {{"CMDP_TC_ATTACK_NAME", onName}});
  if (on.code == kHelperSkipped) GTEST_SKIP() << "the system refuses a layer of the sandbox here";
  EXPECT_EQ(on.code, kDone);
  EXPECT_TRUE(WaitUntil([&] { return !GrandchildAlive(onName); }, ScaledMs(5000)))
      << "the grandchild outlived the job";
  EndGrandchild(onName);
}

// The job's limit of one process: the child may start none.
TEST(SandboxAttack, AJobOfOneProcessStartsNoOther) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not hold a job to its active-process limit";
  const std::string name = UniqueName("cmdp_sb_gc");
  const HostRun on = RunAttack("grandchild", SANDBOX_ON,
                               {{"CMDP_TC_ATTACK_NAME", name}, {"CMDP_SB_PROCESSES", "1"}});
  if (on.code == kHelperSkipped) GTEST_SKIP() << "the system refuses a layer of the sandbox here";
  EXPECT_EQ(on.code, kRefused);
  EXPECT_FALSE(GrandchildAlive(name));
  EndGrandchild(name);
}

#endif  // _WIN32

}  // namespace
}  // namespace cmdp::test
