// Object files that another process made or touched (Linux): a second link to a live object, a
// section whose file shrank under its views, a directory crowded by another user.
#include <gtest/gtest.h>

#include "platform_fixture.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/posix/shm_object.h"
#include "platform/section.h"

namespace cmdp::test {
namespace {

using platform::kSectionAllAccess;

// Where the backend keeps the object `name` (test names need no escaping).
std::string ShmFile(const std::string& name) { return "/dev/shm/cmdp." + name; }

size_t Page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Holds whatever handle it is given until the last copy goes; empty for no handle.
using Holder = std::shared_ptr<void>;
template <typename H>
Holder Hold(H h, void (*close)(H)) {
  if (h == nullptr) return nullptr;
  return Holder(static_cast<void*>(h), [close](void* p) { close(static_cast<H>(p)); });
}

// A live object reached through a second link (a peer linking another channel's object under
// this channel's name) is refused, whether that name is created or only opened.
TEST(HostileFiles, AnObjectFileWithASecondLinkIsRefused) {
  struct Kind {
    const char* what;
    std::function<Holder(const std::string& name, bool create)> acquire;
  };
  const Kind kinds[] = {
      {"event",
       [](const std::string& n, bool create) {
         return Hold(create ? platform::EventCreate(n.c_str(), true, false)
                            : platform::EventOpen(n.c_str()),
                     platform::EventClose);
       }},
      {"mutex",
       [](const std::string& n, bool create) {
         return Hold(create ? platform::MutexCreate(n.c_str(), false)
                            : platform::MutexOpen(n.c_str()),
                     platform::MutexClose);
       }},
      {"section",
       [](const std::string& n, bool create) {
         return Hold(create ? platform::SectionCreate(platform::InvalidFile(), n.c_str(), 4096)
                            : platform::SectionOpen(platform::kSectionRead, n.c_str()),
                     platform::SectionClose);
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::string live = UniqueName("CmdpLinkLive");
    const std::string linked = UniqueName("CmdpLinkOther");
    const Holder held = k.acquire(live, true);
    ASSERT_TRUE(held);
    ASSERT_EQ(link(ShmFile(live).c_str(), ShmFile(linked).c_str()), 0) << std::strerror(errno);
    errno = 0;
    EXPECT_FALSE(k.acquire(linked, true)) << "created through the link";
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(k.acquire(linked, false)) << "opened through the link";
    unlink(ShmFile(linked).c_str());
  }
}

// A section whose file a holder cut short: copies of what is gone fail, what is left still
// copies, and nothing faults.
TEST(HostileFiles, ASectionWhoseFileShrankGivesFailedCopiesNotAFault) {
  const std::string name = UniqueName("CmdpShrunk");
  const uint32_t size = static_cast<uint32_t>(3 * Page());
  Section s(platform::SectionCreate(platform::InvalidFile(), name.c_str(), size));
  ASSERT_TRUE(s);
  uint32_t mapped = 0;
  void* view = platform::SectionMap(s.get(), kSectionAllAccess, 0, &mapped);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(mapped, size);
  std::vector<char> bytes(size, '\x33');
  ASSERT_TRUE(platform::SectionWrite(s.get(), view, 0, bytes.data(), size));
  // The object file is a header page and then the section's bytes.
  struct Cut {
    off_t keep;      // bytes of the object file left
    uint32_t whole;  // bytes of the section still there
  };
  const Cut cuts[] = {{static_cast<off_t>(2 * Page()), static_cast<uint32_t>(Page())},
                      {static_cast<off_t>(Page()) + 100, 100},
                      {0, 0}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.keep);
    ASSERT_EQ(truncate(ShmFile(name).c_str(), c.keep), 0) << std::strerror(errno);
    std::vector<char> out(size);
    errno = 0;
    EXPECT_FALSE(platform::SectionRead(s.get(), view, 0, out.data(), size));
    EXPECT_EQ(errno, EFAULT);
    EXPECT_FALSE(platform::SectionRead(s.get(), view, size - 4, out.data(), 4));
    if (c.whole >= 4) {
      EXPECT_TRUE(platform::SectionRead(s.get(), view, c.whole - 4, out.data(), 4));
      EXPECT_TRUE(platform::SectionWrite(s.get(), view, c.whole - 4, bytes.data(), 4));
    }
    // A write past the cut grows the file back to cover it, and no further.
    EXPECT_TRUE(platform::SectionWrite(s.get(), view, size - 4, bytes.data(), 4));
    struct stat st;
    ASSERT_EQ(stat(ShmFile(name).c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), Page() + size);
    EXPECT_TRUE(platform::SectionRead(s.get(), view, size - 4, out.data(), 4));
  }
  platform::SectionUnmap(view, mapped);
}

// --- A directory crowded by another user ---------------------------------------------------------

constexpr uid_t kOtherUser = 65534;

// In a /dev/shm of its own: another user's files (empty ones and FIFOs, all open to anyone), a
// symlink to one of ours, a live object and a leftover of ours. Sweeps read a bounded part each
// and go on from there until the leftover is gone, and open nothing but files of ours. Exit
// codes say what went wrong.
CMDP_TEST_HELPER(crowded_sweep) {
  std::string why;
  if (!EnterPrivateShm(size_t{64} << 20, &why)) {
    std::ofstream(EnvOr("CMDP_WHY", "why.txt")) << why;
    return kHelperSkipped;
  }
  using platform::posix::ShmObject;
  const size_t foreign = 3 * ShmObject::kSweepEntries + 10;
  for (size_t i = 0; i < foreign; ++i) {
    const std::string file = ShmFile("Foreign" + std::to_string(i));
    if (i % 64 == 0) {
      if (mkfifo(file.c_str(), 0666) != 0 || chown(file.c_str(), kOtherUser, kOtherUser) != 0) {
        return 3;
      }
      continue;
    }
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || fchown(fd, kOtherUser, kOtherUser) != 0 || fchmod(fd, 0666) != 0) return 3;
    close(fd);
  }
  Event live(platform::EventCreate("CmdpLive", true, false));
  if (!live) return 4;
  if (symlink(ShmFile("CmdpLive").c_str(), ShmFile("CmdpLink").c_str()) != 0) return 4;
  // Ours and held by nobody: what a killed sole holder leaves.
  const std::string leftover = ShmFile("CmdpLeftover");
  const int left = open(leftover.c_str(), O_RDWR | O_CREAT, 0600);
  if (left < 0) return 4;
  close(left);

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, "/dev/shm", IN_OPEN) < 0) return 5;
  const size_t calls = foreign / ShmObject::kSweepEntries + 3;
  for (size_t i = 0; i < calls && platform::PathExists(leftover.c_str()); ++i) {
    if (ShmObject::SweepNow() > ShmObject::kSweepEntries) return 10;
  }
  if (platform::PathExists(leftover.c_str())) return 11;
  if (!platform::PathExists(ShmFile("CmdpLive").c_str())) return 12;
  // What was opened: our live object (to try its lock) and the directory itself, nothing else.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(watch, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if ((e->mask & IN_Q_OVERFLOW) != 0) return 13;
      const std::string opened = e->len > 0 ? e->name : "";
      if (opened.rfind("cmdp.Foreign", 0) == 0 || opened == "cmdp.CmdpLink") {
        std::printf("a sweep opened %s\n", opened.c_str());
        return 14;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  return 0;
}

TEST(HostileFiles, ASweepOpensNoFileButOursAndReadsABoundedPartOfACrowdedDirectory) {
  const std::string why = "/tmp/" + UniqueName("cmdp_why") + ".txt";
  ChildProcess helper("crowded_sweep", {{"CMDP_WHY", why}});
  ASSERT_TRUE(helper.ok());
  const int64_t code = helper.Join(60000);
  if (code == kHelperSkipped) {
    std::ifstream in(why);
    std::string text;
    std::getline(in, text);
    std::remove(why.c_str());
    GTEST_SKIP() << "needs a tmpfs of its own: " << text;
  }
  EXPECT_EQ(code, 0) << "3-5: set-up; 10: a sweep read too much; 11: the leftover stayed; 12: the "
                        "live object went; 13, 14: another user's file was opened";
}

}  // namespace
}  // namespace cmdp::test
#endif
