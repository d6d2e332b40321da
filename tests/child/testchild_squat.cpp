#include "testchild_squat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/posix/names.h"
#include "platform/section.h"

namespace cmdp::testchild {
namespace {

namespace channel = cmdp::channel;
namespace platform = cmdp::platform;

constexpr uint32_t kPlantedFrameSize = 64;
constexpr uint32_t kPlantedSlots = 4;
constexpr uint8_t kPlantedByte = 0x5A;
constexpr uint32_t kPassMs = 5;

void Append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

std::vector<channel::ObjectName> NamesOf(uint32_t pid) {
  return {channel::CmdEventName(pid), channel::CmdMutexName(pid), channel::CmdMemoryName(pid),
          channel::PicMutexName(pid),  channel::ResEventName(pid), channel::PicMemoryName(pid, 0),
          channel::PicMemoryName(pid, 1)};
}

std::string ShmPath(const char* name) {
  std::string shm;
  if (!platform::posix::MapObjectName(name, &shm)) return "";
  return "/dev/shm" + shm;
}

struct Planted {
  uint32_t pid = 0;
  platform::EventHandle cmdEvent = nullptr;
  platform::SectionHandle cmdMemory = nullptr;
  void* cmdView = nullptr;
  platform::SectionHandle pictures[2] = {nullptr, nullptr};
  void* pictureViews[2] = {nullptr, nullptr};
  bool sawCommands = false;
  bool fed = false;
};

bool Plant(uint32_t pid, std::vector<void*>* keep, Planted* p) {
  p->pid = pid;
  p->cmdEvent = platform::EventCreate(channel::CmdEventName(pid).c_str(), false, false);
  platform::MutexHandle cmdMutex = platform::MutexCreate(channel::CmdMutexName(pid).c_str(), false);
  platform::MutexHandle picMutex = platform::MutexCreate(channel::PicMutexName(pid).c_str(), false);
  platform::EventHandle resEvent = platform::EventCreate(channel::ResEventName(pid).c_str(), false, false);
  p->cmdMemory = platform::SectionCreate(platform::InvalidFile(), channel::CmdMemoryName(pid).c_str(),
                                         channel::kCommandBlockSize);
  if (p->cmdEvent == nullptr || cmdMutex == nullptr || picMutex == nullptr || resEvent == nullptr ||
      p->cmdMemory == nullptr) {
    return false;
  }
  keep->push_back(cmdMutex);
  keep->push_back(picMutex);
  keep->push_back(resEvent);
  p->cmdView = platform::SectionMap(p->cmdMemory, platform::kSectionRead, 0, nullptr);
  if (p->cmdView == nullptr) return false;
  const uint32_t size =
      static_cast<uint32_t>(channel::PictureBlockSize(kPlantedFrameSize, kPlantedSlots));
  for (uint32_t gen = 0; gen < 2; ++gen) {
    p->pictures[gen] =
        platform::SectionCreate(platform::InvalidFile(), channel::PicMemoryName(pid, gen).c_str(), size);
    if (p->pictures[gen] == nullptr) return false;
    void* view = platform::SectionMap(p->pictures[gen], platform::kSectionAllAccess, 0, nullptr);
    if (view == nullptr) return false;
    p->pictureViews[gen] = view;
    channel::PictureHeader h{};
    h.frameSize = kPlantedFrameSize;
    h.generation = gen;
    h.slotCount = kPlantedSlots;
    h.pendingCount = 1;
    std::vector<uint8_t> frame(kPlantedFrameSize, kPlantedByte);
    if (!platform::SectionWrite(p->pictures[gen], view, 0, &h, sizeof(h)) ||
        !platform::SectionWrite(p->pictures[gen], view, channel::kPictureHeaderSize, frame.data(),
                                kPlantedFrameSize)) {
      return false;
    }
  }
  return true;
}

// What a host left in what we planted: any command word, a taken frame, a set command event.
void Watch(Planted* p, const std::string& log) {
  if (!p->sawCommands) {
    channel::CommandBlock block{};
    const bool read = platform::SectionRead(p->cmdMemory, p->cmdView, 0, &block, sizeof(block));
    bool written = read && (block.hostPid != 0 || block.code != 0 || block.value != 0);
    for (uint32_t i = 0; read && !written && i < channel::kPayloadSize; ++i) {
      written = block.payload[i] != 0;
    }
    if (written || platform::EventWait(p->cmdEvent, 0) == platform::WaitResult::kSignaled) {
      p->sawCommands = true;
      Append(log, "note squat saw commands for " + std::to_string(p->pid));
    }
  }
  for (uint32_t gen = 0; gen < 2 && !p->fed; ++gen) {
    channel::PictureHeader h{};
    if (platform::SectionRead(p->pictures[gen], p->pictureViews[gen], 0, &h, sizeof(h)) &&
        (h.pendingCount != 1 || h.readIndex != 0 || h.status != 0)) {
      p->fed = true;
      Append(log, "note squat fed a frame for " + std::to_string(p->pid));
    }
  }
}

bool Lock(uint32_t pid, std::vector<int>* fds) {
  for (const channel::ObjectName& name : NamesOf(pid)) {
    const std::string path = ShmPath(name.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lk) != 0) return false;
    fds->push_back(fd);
  }
  return true;
}

// Zeroes the first page of each channel file that is not one of ours.
void Wipe(const std::set<std::string>& ours) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  static const std::vector<char> zeros(4096, 0);
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, platform::posix::kShmPrefix, std::strlen(platform::posix::kShmPrefix)) != 0) {
      continue;
    }
    const std::string path = std::string("/dev/shm/") + e->d_name;
    if (ours.count(path) != 0) continue;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const size_t n = std::min(zeros.size(), static_cast<size_t>(st.st_size));
      (void)!pwrite(fd, zeros.data(), n, 0);
    }
    close(fd);
  }
  closedir(dir);
}

[[noreturn]] void Squat(const std::string& mode, uint32_t count, const std::string& log,
                        uint32_t lifeMs, int ready) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t from = self + 1, to = self + count;
  std::vector<Planted> planted;
  std::vector<void*> keep;
  std::vector<int> fds;
  std::set<std::string> ours;
  bool ok = true;
  for (uint32_t pid = from; ok && pid <= to; ++pid) {
    if (mode == "plant") {
      planted.emplace_back();
      ok = Plant(pid, &keep, &planted.back());
    } else if (mode == "lock") {
      ok = Lock(pid, &fds);
    }
    if (mode == "wipe") continue;
    for (const channel::ObjectName& name : NamesOf(pid)) ours.insert(ShmPath(name.c_str()));
  }
  if (mode != "plant" && mode != "lock" && mode != "wipe") ok = false;
  char line[96];
  std::snprintf(line, sizeof(line), "%s %u %u %u %d", ok ? "ok" : "failed", self, from, to, errno);
  (void)!write(ready, line, std::strlen(line) + 1);
  close(ready);
  if (!ok) _exit(1);
  const uint32_t start = platform::TickCount();
  while (platform::TickCount() - start < lifeMs) {
    for (Planted& p : planted) Watch(&p, log);
    if (mode == "wipe") Wipe(ours);
    usleep(kPassMs * 1000);
  }
  _exit(0);
}

}  // namespace

bool StartSquatter(const std::string& mode, uint32_t count, const std::string& log, uint32_t lifeMs,
                   uint32_t* squatter, uint32_t* from, uint32_t* to, std::string* why) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t first = fork();
  if (first < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (first == 0) {
    close(pipeFds[0]);
    setsid();
    const pid_t second = fork();
    if (second == 0) Squat(mode, count, log, lifeMs, pipeFds[1]);
    _exit(second < 0 ? 1 : 0);
  }
  close(pipeFds[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  char line[96] = {};
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(pipeFds[0], line + got, sizeof(line) - 1 - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);
  char verdict[16] = {};
  unsigned s = 0, f = 0, t = 0;
  int err = 0;
  if (std::sscanf(line, "%15s %u %u %u %d", verdict, &s, &f, &t, &err) != 5) {
    *why = "the squatter never said it squats";
    return false;
  }
  if (std::strcmp(verdict, "ok") != 0) {
    *why = "the squatter could not squat: " + std::string(std::strerror(err));
    return false;
  }
  *squatter = s;
  *from = f;
  *to = t;
  return true;
}

}  // namespace cmdp::testchild
