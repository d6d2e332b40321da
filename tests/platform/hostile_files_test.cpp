// Object files that another process made or touched (Linux): a second link to a live object, a
// section whose file shrank under its views, a directory crowded by another user.
#include <gtest/gtest.h>

#include "platform_fixture.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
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

// What a peer can do to the files of objects we hold: cut the named file to nothing (once a
// SIGBUS at the next touch of an event's or a mutex's word, or of a section's bytes), and try to
// cut, grow or further seal the memory itself, which the kernel refuses. Every object serves on,
// its bytes where they were.
TEST(HostileFiles, CuttingAtTheFilesOfObjectsWeHoldCostsUsNothing) {
  const uint32_t size = static_cast<uint32_t>(3 * Page());
  const std::string event = UniqueName("CmdpCutEvent");
  const std::string mutex = UniqueName("CmdpCutMutex");
  const std::string section = UniqueName("CmdpCutSection");
  Event e(platform::EventCreate(event.c_str(), false, false));
  Mutex m(platform::MutexCreate(mutex.c_str(), false));
  Section s(platform::SectionCreate(platform::InvalidFile(), section.c_str(), size));
  ASSERT_TRUE(e && m && s);
  uint32_t mapped = 0;
  auto* view = static_cast<char*>(platform::SectionMap(s.get(), kSectionAllAccess, 0, &mapped));
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(mapped, size);
  std::memset(view, 0x33, size);

  for (const std::string& name : {event, mutex, section}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(truncate(ShmFile(name).c_str(), 0), 0) << std::strerror(errno);
    const int mem = platform::posix::ShmObject::OpenMemory(name.c_str());
    if (mem >= 0) {  // the cut named file no longer leads to it, but a peer may keep its own
      EXPECT_NE(ftruncate(mem, 0), 0);
      EXPECT_NE(ftruncate(mem, static_cast<off_t>(64 * Page())), 0);
      EXPECT_NE(fcntl(mem, F_ADD_SEALS, F_SEAL_WRITE), 0);
      close(mem);
    }
  }
  EXPECT_TRUE(platform::EventSet(e.get()));
  EXPECT_EQ(platform::EventWait(e.get(), 0), platform::WaitResult::kSignaled);
  EXPECT_EQ(platform::MutexWait(m.get(), 0), platform::WaitResult::kSignaled);
  EXPECT_TRUE(platform::MutexRelease(m.get()));
  std::vector<char> out(size);
  ASSERT_TRUE(platform::SectionRead(s.get(), view, 0, out.data(), size));
  EXPECT_EQ(out, std::vector<char>(size, '\x33'));
  EXPECT_TRUE(platform::SectionWrite(s.get(), view, size - 4, "abcd", 4));
  EXPECT_EQ(std::memcmp(view + size - 4, "abcd", 4), 0);
  // A range beyond the section is refused, not copied.
  errno = 0;
  EXPECT_FALSE(platform::SectionRead(s.get(), view, size - 3, out.data(), 4));
  EXPECT_EQ(errno, EINVAL);
  platform::SectionUnmap(view, mapped);
}

// The memory a peer can cut is what it holds before anyone seals it: the same cut through a
// holder's descriptor, which is the way every other process reaches the object's memory, fails.
TEST(HostileFiles, APeerReachingAnObjectsMemoryCannotCutIt) {
  const std::string name = UniqueName("CmdpSealed");
  Event e(platform::EventCreate(name.c_str(), true, false));
  ASSERT_TRUE(e);
  const int mem = platform::posix::ShmObject::OpenMemory(name.c_str());
  ASSERT_GE(mem, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_NE(ftruncate(mem, 0), 0);
  EXPECT_EQ(errno, EPERM);
  // Seals stay as they are: none comes off, none (a write seal, say) goes on.
  const int seals = fcntl(mem, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(fcntl(mem, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
  close(mem);
  EXPECT_TRUE(platform::EventSet(e.get()));
  EXPECT_EQ(platform::EventWait(e.get(), 0), platform::WaitResult::kSignaled);
}

// A named file planted by a peer: an event's header and one claimed holder slot that names a
// descriptor of ours, with the file's lifetime lock held as a holder would. An open takes the
// descriptor only when it is memory of our uid named for the object, sealed and large enough;
// anything else a slot can name is passed over, and nothing blocks or faults.
class PlantedSlot {
 public:
  PlantedSlot(const std::string& name, int target) : name_(name) {
    // Held from the start, as the library's own files are: another test process's sweep may
    // remove a file it finds unheld, and does so between an open and a lock now and then.
    for (int attempt = 0; attempt < 10 && fd_ < 0; ++attempt) {
      fd_ = open(ShmFile(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0) return;
      struct stat st;
      if (!Lock(F_RDLCK, 0) || fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) return;
    platform::posix::ObjectHeader h = {};
    h.magic = platform::posix::kObjectMagic;
    h.kind = static_cast<uint32_t>(platform::posix::ObjectKind::kEvent);
    const platform::posix::HolderSlot slot = {static_cast<uint32_t>(getpid()), target};
    ok_ = ftruncate(fd_, static_cast<off_t>(Page())) == 0 &&
          pwrite(fd_, &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h)) &&
          pwrite(fd_, &slot, sizeof(slot), platform::posix::kHolderOffset) ==
              static_cast<ssize_t>(sizeof(slot)) &&
          Lock(F_WRLCK, platform::posix::kHolderOffset);
  }
  ~PlantedSlot() {
    if (fd_ >= 0) close(fd_);
    unlink(ShmFile(name_).c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool Lock(short type, off_t at) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(HostileFiles, AnOpenTakesOnlySealedMemoryNamedForItsObject) {
  const unsigned kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  struct Target {
    const char* what;
    bool taken;
    // A descriptor for the object `name`; -1 when it cannot be made.
    std::function<int(const std::string& name)> make;
  };
  auto memory = [](const std::string& memName, size_t size, unsigned seals) {
    const int fd = memfd_create(memName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
      return -1;
    }
    return fd;
  };
  const std::string fifo = "/tmp/" + UniqueName("cmdp_slot_fifo");
  const Target targets[] = {
      {"sealed memory named for it", true,
       [&](const std::string& n) { return memory("cmdp." + n, Page(), kAll); }},
      {"memory that is not sealed", false,
       [&](const std::string& n) { return memory("cmdp." + n, Page(), 0); }},
      {"memory that can still shrink", false,
       [&](const std::string& n) { return memory("cmdp." + n, Page(), F_SEAL_GROW | F_SEAL_SEAL); }},
      {"memory too small", false,
       [&](const std::string& n) { return memory("cmdp." + n, 16, kAll); }},
      {"memory named for another object", false,
       [&](const std::string&) { return memory("cmdp.CmdpSomethingElse", Page(), kAll); }},
      {"a FIFO", false,
       [&](const std::string&) {
         if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
         return open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
       }},
      {"a regular file of ours in /dev/shm", false,
       [&](const std::string& n) {
         return open(ShmFile(n + "File").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
       }},
      {"no descriptor", false, [&](const std::string&) { return 1 << 20; }},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    const std::string name = UniqueName("CmdpPlanted");
    const int target = t.make(name);
    ASSERT_GE(target, 0) << std::strerror(errno);
    {
      PlantedSlot planted(name, target);
      ASSERT_TRUE(planted.ok()) << std::strerror(errno);
      errno = 0;
      Event opened(platform::EventOpen(name.c_str()));
      EXPECT_EQ(static_cast<bool>(opened), t.taken);
      if (!t.taken) {
        EXPECT_EQ(errno, ENOENT);
      }
      Event created(platform::EventCreate(name.c_str(), true, false));
      EXPECT_EQ(static_cast<bool>(created), t.taken) << "a create takes over no held object";
    }
    if (target < (1 << 20)) close(target);
    unlink(fifo.c_str());
    unlink(ShmFile(name + "File").c_str());
  }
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
