// Named objects die with their last holder, as on Windows, even when a holder is killed: on
// Linux this is checked where the objects live (/dev/shm), and a later create gets a fresh one.
#include <gtest/gtest.h>

#include "platform_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/section.h"

namespace cmdp::test {
namespace {

using platform::WaitResult;

// Where the backend keeps the object `name` (test names need no escaping).
std::string ShmFile(const std::string& name) { return "/dev/shm/cmdp." + name; }

struct Names {
  std::string event = UniqueName("CmdpLifeEv");
  std::string mutex = UniqueName("CmdpLifeMx");
  std::string section = UniqueName("CmdpLifeSec");
  std::string ready = UniqueName("CmdpLifeReady");
  std::string never = UniqueName("CmdpLifeNever");
  std::map<std::string, std::string> Env() const {
    return {{"EV", event}, {"MX", mutex}, {"SEC", section}, {"READY", ready}, {"NEVER", never}};
  }
};

// Creates (or opens) one object of each kind: the event set, the mutex owned, the section
// filled; then waits to be killed.
CMDP_TEST_HELPER(hold_all) {
  Event ev(platform::EventCreate(EnvOr("EV", "").c_str(), true, true));
  Mutex mx(platform::MutexCreate(EnvOr("MX", "").c_str(), true));
  Section sec(platform::SectionCreate(platform::InvalidFile(), EnvOr("SEC", "").c_str(), 4096));
  if (!ev || !mx || !sec) return 2;
  void* v = platform::SectionMap(sec.get(), platform::kSectionAllAccess, 0, nullptr);
  if (v == nullptr) return 3;
  std::memset(v, 0xAB, 4096);
  if (!SignalNamed("READY")) return 4;
  AwaitNamed("NEVER");
  return 5;
}

void ExpectFresh(const Names& n) {
  Event ev(platform::EventCreate(n.event.c_str(), true, false));
  ASSERT_TRUE(ev);
  EXPECT_EQ(platform::EventWait(ev.get(), 0), WaitResult::kTimeout) << "clear, as asked";
  Mutex mx(platform::MutexCreate(n.mutex.c_str(), false));
  ASSERT_TRUE(mx);
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled) << "not owned, not abandoned";
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
  Section sec(platform::SectionCreate(platform::InvalidFile(), n.section.c_str(), 8192));
  ASSERT_TRUE(sec);
  uint32_t mapped = 0;
  void* v = platform::SectionMap(sec.get(), platform::kSectionRead, 0, &mapped);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(mapped, 8192u) << "the new size, not the dead one's";
  EXPECT_EQ(static_cast<const unsigned char*>(v)[0], 0) << "fresh bytes";
  platform::SectionUnmap(v, mapped);
}

// Each test's objects go by names of their own; a helper (hold_all) may hold them.
class Lifetime : public ::testing::Test {
 protected:
  // Starts the helper and waits until it holds one object of each kind under the test's names.
  ::testing::AssertionResult StartHolder() {
    ready_.reset(platform::EventCreate(n.ready.c_str(), true, false));
    never_.reset(platform::EventCreate(n.never.c_str(), true, false));
    if (!ready_ || !never_) return ::testing::AssertionFailure() << "no handshake events";
    holder_ = std::make_unique<ChildProcess>("hold_all", n.Env());
    if (!holder_->ok()) return ::testing::AssertionFailure() << "the helper did not start";
    if (platform::EventWait(ready_.get(), ScaledMs(10000)) != WaitResult::kSignaled) {
      return ::testing::AssertionFailure() << "the helper never said it held its objects";
    }
    return ::testing::AssertionSuccess();
  }
  // Kills the helper and waits until it is gone, killed.
  ::testing::AssertionResult KillHolder() {
    if (!platform::ProcessTerminate(holder_->process(), 9)) {
      return ::testing::AssertionFailure() << "the helper could not be terminated";
    }
    const int64_t code = holder_->Join();
    if (code != 128 + 9) return ::testing::AssertionFailure() << "the helper ended with " << code;
    return ::testing::AssertionSuccess();
  }

  Names n;

 private:
  Event ready_, never_;
  std::unique_ptr<ChildProcess> holder_;  // reaped before the events go
};

TEST_F(Lifetime, AKilledHolderAndOurClosedHandlesLeaveNothingAndTheNamesStartFresh) {
  ASSERT_TRUE(StartHolder());
  {
    Event ev(platform::EventOpen(n.event.c_str()));
    Mutex mx(platform::MutexOpen(n.mutex.c_str()));
    Section sec(platform::SectionOpen(platform::kSectionRead, n.section.c_str()));
    ASSERT_TRUE(ev && mx && sec);
    uint32_t mapped = 0;
    void* v = platform::SectionMap(sec.get(), platform::kSectionRead, 0, &mapped);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(KillHolder());
    for (const std::string* name : {&n.event, &n.mutex, &n.section}) {
      EXPECT_TRUE(platform::PathExists(ShmFile(*name).c_str())) << "we still hold " << *name;
    }
    EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kAbandoned);
    // Closed while we own it: the object goes with our handle all the same.
    platform::SectionUnmap(v, mapped);
  }
  for (const std::string* name : {&n.event, &n.mutex, &n.section}) {
    EXPECT_FALSE(platform::PathExists(ShmFile(*name).c_str())) << *name << " outlived its holders";
  }
  ExpectFresh(n);
  for (const std::string* name : {&n.event, &n.mutex, &n.section}) {
    EXPECT_FALSE(platform::PathExists(ShmFile(*name).c_str())) << *name;
  }
}

// A sole holder that is killed cannot remove its files: the name must still act as free (an
// open finds nothing, a create starts afresh), and a later sweep removes the leftovers.
TEST_F(Lifetime, FilesOfAKilledSoleHolderAreNeitherFoundNorKept) {
  ASSERT_TRUE(StartHolder());
  ASSERT_TRUE(KillHolder());
  // Its files stay behind until a sweep, which any process making an object may run meanwhile
  // (other tests do): whether they are still there now is not defined.

  Event stale(platform::EventOpen(n.event.c_str()));
  EXPECT_FALSE(stale) << "nobody holds it: it does not exist";
  // Creating anything sweeps now and then (at most once a second).
  EXPECT_TRUE(WaitUntil(
      [&] {
        Event other(platform::EventCreate(UniqueName("CmdpSweeper").c_str(), true, false));
        return !platform::PathExists(ShmFile(n.mutex).c_str()) &&
               !platform::PathExists(ShmFile(n.section).c_str());
      },
      5000));
  ExpectFresh(n);
}

// Garbage under one of our names (a creator that died half-way, say) never poisons the name.
TEST_F(Lifetime, AFileThatIsNoObjectIsReplacedByTheNextCreate) {
  const std::string name = UniqueName("CmdpGarbage");
  const std::string file = ShmFile(name);
  auto writeJunk = [&](size_t size) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string junk(size, '\x5a');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    close(fd);
  };
  for (size_t size : {size_t{0}, size_t{100}, size_t{65536}}) {
    SCOPED_TRACE(size);
    writeJunk(size);
    Mutex asMutex(platform::MutexOpen(name.c_str()));
    EXPECT_FALSE(asMutex);
    writeJunk(size);
    Mutex mx(platform::MutexCreate(name.c_str(), false));
    ASSERT_TRUE(mx);
    EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled);
    EXPECT_TRUE(platform::MutexRelease(mx.get()));
  }
  EXPECT_FALSE(platform::PathExists(file.c_str()));
}

TEST_F(Lifetime, NamesMapOneToOneAndTooLongOnesAreRefused) {
  const std::string base = UniqueName("CmdpMap");
  Event spaced(platform::EventCreate((base + " a/b%").c_str(), true, false));
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(platform::PathExists(ShmFile(base + "%20a%2Fb%25").c_str()));
  Event tooLong(platform::EventCreate(std::string(300, 'x').c_str(), true, false));
  EXPECT_FALSE(tooLong);
  // 86 bytes that each take three: longer than a file name may be.
  Event tooLongEscaped(platform::EventCreate(std::string(86, ' ').c_str(), true, false));
  EXPECT_FALSE(tooLongEscaped);
}

}  // namespace
}  // namespace cmdp::test
#endif
