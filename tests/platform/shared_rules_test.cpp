// The rules the shared layer above the backends decides once: a call given no handle, no name, no
// path or no buffer fails and touches nothing, out-parameters are cleared first, an empty name
// makes a private object, and a zero limit looks without waiting. One table, run against
// whichever backend is built, so that both OSes are held to the same answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>

#include "platform/event.h"
#include "platform/file.h"
#include "platform/link.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/section.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform_fixture.h"

namespace cmdp::test {
namespace {

using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// A check returns void because the ASSERT macros leave the function with a bare return.
struct Rule {
  // Becomes the last part of a test name, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  const char* name;
  void (*check)();
};

// GoogleTest finds this by argument-dependent lookup; without it a failing rule would be printed
// as the raw bytes of its two pointers.
void PrintTo(const Rule& rule, std::ostream* os) { *os << rule.name; }

// Every check here is an EXPECT, so one wrong answer does not hide the ones after it. A wait on
// null is kFailed even with a zero limit: kTimeout would tell a polling caller to try again.
void NullHandlesFail() {
  EXPECT_FALSE(platform::EventSet(nullptr));
  EXPECT_FALSE(platform::EventReset(nullptr));
  EXPECT_EQ(platform::EventWait(nullptr, 0), WaitResult::kFailed);
  EXPECT_EQ(platform::MutexWait(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(platform::MutexRelease(nullptr));
  EXPECT_EQ(platform::MutexWaitRelease(nullptr, 1000), WaitResult::kFailed);
  EXPECT_FALSE(platform::ThreadResume(nullptr));
  EXPECT_FALSE(platform::ThreadSetNormalPriority(nullptr));
  EXPECT_FALSE(platform::ThreadIsCurrent(nullptr));
  EXPECT_EQ(platform::ThreadWait(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(platform::ProcessResume(nullptr));
  EXPECT_FALSE(platform::ProcessTerminate(nullptr, 1));
  EXPECT_FALSE(platform::ProcessHasExited(nullptr));
  // A failed wait leaves the caller's exit code alone, so the 7 must survive; launches and maps,
  // by contrast, clear their results.
  uint32_t code = 7;
  EXPECT_EQ(platform::ProcessWait(nullptr, 0, &code), WaitResult::kFailed);
  EXPECT_EQ(code, 7u);
  platform::ProcessEnd end;
  EXPECT_FALSE(platform::ProcessEndStatus(nullptr, &end));
  // Closing nothing is harmless.
  platform::EventClose(nullptr);
  platform::MutexClose(nullptr);
  platform::SectionClose(nullptr);
  // A failed map yields a null view and a mapped size of 0, so cleanup code may pass both on
  // without a test of its own.
  platform::SectionUnmap(nullptr, 0);
  platform::ThreadClose(nullptr);
  platform::ProcessClose(nullptr);
  platform::FileClose(nullptr);
  // Null and InvalidFile() are different values, so both are tried.
  platform::FileClose(platform::InvalidFile());
  platform::LinkClose(nullptr);
}

void NullLinkFails() {
  EXPECT_EQ(platform::LinkForChild(platform::LaunchedProcess{}), nullptr);
  EXPECT_EQ(platform::LinkCreateEvent(nullptr, "CmdpNoLink", true, false, 1), nullptr);
  EXPECT_EQ(platform::LinkCreateMutex(nullptr, "CmdpNoLink", 1), nullptr);
  EXPECT_EQ(platform::LinkCreateSection(nullptr, "CmdpNoLink", 4096, 1), nullptr);
  EXPECT_EQ(platform::LinkTakeEvent(nullptr, "CmdpNoLink", 1, 0), nullptr);
  EXPECT_EQ(platform::LinkTakeMutex(nullptr, "CmdpNoLink", 1, 0), nullptr);
  EXPECT_EQ(platform::LinkTakeSection(nullptr, "CmdpNoLink", 1, 0), nullptr);
  EXPECT_FALSE(platform::LinkFlush(nullptr));
  EXPECT_FALSE(platform::LinkAwait(nullptr, 0));
  EXPECT_FALSE(platform::LinkNameTaken(nullptr));
  EXPECT_FALSE(platform::LinkNameFree(nullptr, "CmdpNoLink"));
  EXPECT_FALSE(platform::LinkPeerAlive(nullptr, platform::CurrentProcessId()));
  EXPECT_EQ(platform::LinkChannelId(nullptr), 0u);
  platform::LinkHandle host = nullptr;
  // With nowhere to put the child's end the call fails as a whole: host stays null, and the caller
  // has no half of a pair to close.
  EXPECT_FALSE(platform::LinkCreatePair(1, &host, nullptr, nullptr));
  EXPECT_EQ(host, nullptr);
}

void LinkNamesMustBeGiven() {
  platform::LinkHandle host = nullptr, child = nullptr;
  // Both ends belong to this process, so both are closed below. The link has to be real: on a null
  // one LinkNameFree is false whatever the name.
  ASSERT_TRUE(platform::LinkCreatePair(platform::CurrentProcessId(), &host, &child, nullptr));
  EXPECT_FALSE(platform::LinkNameFree(host, nullptr));
  EXPECT_FALSE(platform::LinkNameFree(host, ""));
  // The control case: the same link accepts a usable name, so the two refusals above come from the
  // names.
  EXPECT_TRUE(platform::LinkNameFree(host, UniqueName("CmdpFreeName").c_str()));
  platform::LinkClose(host);
  platform::LinkClose(child);
}

// Opening is stricter than creating: a private object has no name to be found by. SignalNamed and
// AwaitNamed lean on this, since they fall back to an empty name and report failure when the open
// gives null.
void EmptyNamesOpenNothing() {
  EXPECT_EQ(platform::EventOpen(nullptr), nullptr);
  EXPECT_EQ(platform::EventOpen(""), nullptr);
  EXPECT_EQ(platform::MutexOpen(nullptr), nullptr);
  EXPECT_EQ(platform::MutexOpen(""), nullptr);
  EXPECT_EQ(platform::SectionOpen(platform::kSectionRead, nullptr), nullptr);
  EXPECT_EQ(platform::SectionOpen(platform::kSectionRead, ""), nullptr);
}

// Two creates with an empty name make two private objects, as with no name at all.
void EmptyNamesCreatePrivateObjects() {
  Event a(platform::EventCreate("", true, false));
  Event b(platform::EventCreate("", true, false));
  ASSERT_TRUE(a && b);
  // If the empty name were an ordinary shared name, a and b would be one event and the look at b
  // would be kSignaled.
  ASSERT_TRUE(platform::EventSet(a.get()));
  EXPECT_EQ(platform::EventWait(b.get(), 0), WaitResult::kTimeout);

  constexpr uint32_t kSize = 4096;
  Section s(platform::SectionCreate(platform::InvalidFile(), "", kSize));
  Section t(platform::SectionCreate(platform::InvalidFile(), "", kSize));
  ASSERT_TRUE(s && t);
  // Both maps overwrite this, so the unmaps below pass kSize instead.
  uint32_t mapped = 0;
  void* vs = platform::SectionMap(s.get(), platform::kSectionAllAccess, 0, &mapped);
  void* vt = platform::SectionMap(t.get(), platform::kSectionAllAccess, 0, &mapped);
  ASSERT_NE(vs, nullptr);
  ASSERT_NE(vt, nullptr);
  const uint32_t mark = 0x5EC7104u;
  uint32_t got = 0;
  ASSERT_TRUE(platform::SectionWrite(s.get(), vs, 0, &mark, sizeof(mark)));
  // The read must succeed for the comparison to count: a failed one could leave got at 0, which
  // differs from mark even if the sections were shared.
  ASSERT_TRUE(platform::SectionRead(t.get(), vt, 0, &got, sizeof(got)));
  EXPECT_NE(got, mark);
  platform::SectionUnmap(vs, kSize);
  platform::SectionUnmap(vt, kSize);
}

void SectionArgumentsAreChecked() {
  // A null file is refused, while InvalidFile() asks for a section in memory.
  EXPECT_EQ(platform::SectionCreate(nullptr, nullptr, 4096), nullptr);
  // Starts at 99 because a 0 could not show that the failed call cleared it; it is set again
  // before the next failure for the same reason.
  uint32_t mapped = 99;
  EXPECT_EQ(platform::SectionMap(nullptr, platform::kSectionRead, 0, &mapped), nullptr);
  EXPECT_EQ(mapped, 0u);
  Section s(platform::SectionCreate(platform::InvalidFile(), nullptr, 4096));
  ASSERT_TRUE(s);
  mapped = 99;
  EXPECT_EQ(platform::SectionMap(s.get(), 0, 0, &mapped), nullptr) << "neither read nor write";
  EXPECT_EQ(mapped, 0u);
  void* view = platform::SectionMap(s.get(), platform::kSectionAllAccess, 0, &mapped);
  ASSERT_NE(view, nullptr);
  char byte = 1;
  // Each call lacks one argument and has the others valid, so a refusal can be pinned on the one
  // left out. A null buffer is accepted only in the last call, where the size is 0.
  EXPECT_FALSE(platform::SectionRead(s.get(), nullptr, 0, &byte, 1));
  EXPECT_FALSE(platform::SectionWrite(s.get(), nullptr, 0, &byte, 1));
  EXPECT_FALSE(platform::SectionRead(nullptr, view, 0, &byte, 1));
  EXPECT_FALSE(platform::SectionRead(s.get(), view, 0, nullptr, 1));
  EXPECT_FALSE(platform::SectionWrite(s.get(), view, 0, nullptr, 1));
  EXPECT_TRUE(platform::SectionRead(s.get(), view, 0, nullptr, 0)) << "nothing to copy";
  platform::SectionUnmap(view, mapped);
}

void LaunchesNeedAPathAndClearTheirResults() {
  int marker = 0;
  // The handle is just the address of a local, there to be non-null; it must never be used or
  // closed. A caller that cleans up whenever out.process is set would act on such a leftover if a
  // failed launch did not clear it.
  const platform::LaunchedProcess stale{reinterpret_cast<platform::ProcessHandle>(&marker), 42};
  // The cast gives both list elements one type; a bare nullptr beside L"" would not compile.
  for (const wchar_t* path : {static_cast<const wchar_t*>(nullptr), L""}) {
    platform::LaunchedProcess out = stale;
    EXPECT_FALSE(platform::ProcessLaunchSuspended(path, &out));
    EXPECT_EQ(out.process, nullptr);
    EXPECT_EQ(out.id, 0u);
    using platform::SandboxMode;
    for (SandboxMode mode : {SandboxMode::kOff, SandboxMode::kOn, SandboxMode::kAllowed}) {
      platform::SandboxSpec spec;
      spec.mode = mode;
      platform::SandboxResult result{1, 2};
      // The launch before this one has already cleared out, so the old values go back in each
      // round.
      out = stale;
      EXPECT_FALSE(platform::ProcessLaunchSandboxed(path, spec, &out, &result));
      EXPECT_EQ(out.process, nullptr);
      EXPECT_EQ(result.layers, 0);
      EXPECT_EQ(result.refused, 0);
    }
  }
  // The path is good, so only the missing result can cause the refusal. A child started here would
  // stay suspended with nobody holding its handle.
  const std::wstring self = platform::CurrentExecutablePath();
  EXPECT_FALSE(platform::ProcessLaunchSuspended(self.c_str(), nullptr));
}

void ProcessLooksNeedAnIdAndRoom() {
  EXPECT_EQ(platform::ProcessOpen(0), nullptr);
  wchar_t buf[8] = {L'x', L'\0'};
  EXPECT_FALSE(platform::ProcessModuleBaseName(0, buf, 8));
  EXPECT_FALSE(platform::ProcessModuleBaseName(platform::CurrentProcessId(), buf, 0));
  EXPECT_FALSE(platform::ProcessModuleBaseName(platform::CurrentProcessId(), nullptr, 8));
  EXPECT_EQ(buf[0], L'x') << "the buffer is left as it was";
  // Must come after the look at buf[0], because success overwrites the buffer. Room for 8 is
  // enough for a name of any length: a longer one is cut to 7 characters and a NUL.
  EXPECT_TRUE(platform::ProcessModuleBaseName(platform::CurrentProcessId(), buf, 8));
  EXPECT_FALSE(platform::SetEnvironmentVar(nullptr, "1"));
  EXPECT_FALSE(platform::SetEnvironmentVar("", "1"));
}

void TextAndPathsNeedSomething() {
  std::string out = "stale";
  // A null pointer is wrong only together with a length: 0 characters succeed, 3 fail, and both
  // leave the output empty.
  EXPECT_TRUE(platform::WideToAnsi(nullptr, 0, &out)) << "no characters convert to nothing";
  EXPECT_TRUE(out.empty());
  out = "stale";
  EXPECT_FALSE(platform::WideToAnsi(nullptr, 3, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(platform::WideToAnsi(L"abc", 3, nullptr));
  EXPECT_FALSE(platform::PathExists(nullptr));
  EXPECT_FALSE(platform::PathExists(""));
  // Failure is InvalidFile(), not null. SectionCreate takes that same value as a request for
  // memory, so a caller must test for it before making a section.
  EXPECT_EQ(platform::FileOpenAlways(nullptr), platform::InvalidFile());
  EXPECT_EQ(platform::FileOpenAlways(""), platform::InvalidFile());
  EXPECT_EQ(platform::ThreadCreateSuspended(nullptr, nullptr), nullptr);
}

// Thread body that stays alive until the event is set. The event is borrowed through arg, so its
// owner must keep it open until the thread has ended.
uint32_t WaitForRelease(void* arg) {
  auto* release = static_cast<platform::EventHandle>(arg);
  return platform::EventWait(release, platform::kInfinite) == WaitResult::kSignaled ? 0 : 1;
}

// A zero limit answers from what is there now: an unset event, a held mutex and a running
// thread time out without waiting; a set event and a free mutex are signalled.
void ZeroLimitsLookWithoutWaiting() {
  Event release(platform::EventCreate(nullptr, true, false));
  Mutex mutex(platform::MutexCreate(nullptr, false));
  ASSERT_TRUE(release && mutex);
  platform::ThreadHandle thread = platform::ThreadCreateSuspended(WaitForRelease, release.get());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(platform::ThreadResume(thread));
  std::promise<void> held, done;
  // The mutex is held by another thread because a Windows mutex lets its owner take it again, and
  // a look from the owning thread would succeed. The same thread also has to release it. The
  // promise held reports that the mutex is taken; done says to let it go.
  std::future<void> holder = std::async(std::launch::async, [&] {
    if (platform::MutexWait(mutex.get(), platform::kInfinite) == WaitResult::kSignaled) {
      held.set_value();
      done.get_future().wait();
      platform::MutexRelease(mutex.get());
    }
  });
  // If the holder cannot take the mutex, held is never set and this wait fails at its limit.
  ASSERT_EQ(held.get_future().wait_for(std::chrono::milliseconds(ScaledMs(10000))),
            std::future_status::ready);

  const auto start = Clock::now();
  EXPECT_EQ(platform::EventWait(release.get(), 0), WaitResult::kTimeout);
  EXPECT_EQ(platform::MutexWait(mutex.get(), 0), WaitResult::kTimeout);
  EXPECT_EQ(platform::ThreadWait(thread, 0), WaitResult::kTimeout);
  // Generous: a poll that slept for a wait slice would still be far below this.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(ScaledMs(1000)));

  done.set_value();
  // Waits until the holder has released the mutex; without it the zero-limit look below could
  // still find it held.
  holder.get();
  // One set serves two waiters, the thread and the look below, so the event must stay set after a
  // wait.
  ASSERT_TRUE(platform::EventSet(release.get()));
  EXPECT_EQ(platform::EventWait(release.get(), 0), WaitResult::kSignaled);
  EXPECT_EQ(platform::MutexWait(mutex.get(), 0), WaitResult::kSignaled);
  // A successful look at a mutex also takes it, so it has to be given back.
  EXPECT_TRUE(platform::MutexRelease(mutex.get()));
  // Gets a real limit because the thread still needs time to wake and return.
  EXPECT_EQ(platform::ThreadWait(thread, ScaledMs(10000)), WaitResult::kSignaled);
  platform::ThreadClose(thread);
}

// A new rule needs its function and an entry here; a function left out of the table is not run.
const Rule kRules[] = {
    {"NullHandlesFail", NullHandlesFail},
    {"NullLinkFails", NullLinkFails},
    {"LinkNamesMustBeGiven", LinkNamesMustBeGiven},
    {"EmptyNamesOpenNothing", EmptyNamesOpenNothing},
    {"EmptyNamesCreatePrivateObjects", EmptyNamesCreatePrivateObjects},
    {"SectionArgumentsAreChecked", SectionArgumentsAreChecked},
    {"LaunchesNeedAPathAndClearTheirResults", LaunchesNeedAPathAndClearTheirResults},
    {"ProcessLooksNeedAnIdAndRoom", ProcessLooksNeedAnIdAndRoom},
    {"TextAndPathsNeedSomething", TextAndPathsNeedSomething},
    {"ZeroLimitsLookWithoutWaiting", ZeroLimitsLookWithoutWaiting},
};

// Holds no state: each rule makes and closes its own objects, so rules can run alone or in any
// order.
class SharedRule : public ::testing::TestWithParam<Rule> {};

TEST_P(SharedRule, HoldsOnThisPlatform) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Platform, SharedRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& info) {
                           // Without this the tests would be numbered; with it one reads
                           // Platform/SharedRule.HoldsOnThisPlatform/NullLinkFails and can be
                           // picked by a filter.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace cmdp::test
