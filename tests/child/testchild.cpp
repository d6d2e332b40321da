// cmdp_testchild: a child for the controller's tests, built on the child library. It serves the
// channel correctly by default and misbehaves on demand.
//
// Its command line is only its own path, so it takes its behaviour from the environment:
//
//   CMDP_TC_LOG=file              append one line per event, flushed at once; the first word says
//                                 what it is (several children may share the file, one after
//                                 another). Lines of ack, finished and exit come just before the
//                                 host can see what they tell; generation and hostile just after:
//                                   start <pid>                 first thing, before attaching
//                                   cmd <code> <value>          a command; CMD_OPEN adds
//                                       " <value1> <value2> <path>" (the path runs to the end of
//                                       the line and may be empty)
//                                   rejected <code> <value> <why>   a CMD_OPEN whose payload is bad
//                                   ack <code>                  just before acknowledging
//                                   generation <gen>            moved to a new picture section
//                                   finished                    just before CHILD_FINISHED
//                                   exit <why>                  just before CHILD_EXIT is written
//                                   crash <why> | dying <pic|cmd>   just before leaving abruptly
//                                   hostile <mode>              a hostile header is written
//                                   note <text>                 anything else worth knowing
//   CMDP_TC_FRAMES=N              frames to publish (default 0). Frame k of `size` bytes: byte j
//                                 is (k * 131 + j) & 0xff; frameArg1 = k, frameArg2 = size,
//                                 progress = k (see testchild_frames.h)
//   CMDP_TC_FRAME_SIZE=bytes      slot size (default 64)
//   CMDP_TC_SLOTS=n               ring slots (default 4)
//   CMDP_TC_FILL_RING=1           publish while there is room; by default the next frame waits
//                                 until the host has taken the last one, so that the header's
//                                 frameArg1, frameArg2 and progress are the frame's own when the
//                                 host hands it over (filling the ring, they are the latest's)
//   CMDP_TC_COPY_OUTSIDE_LOCK=1   copy large frames into their slot without the picture mutex
//                                 (ktChildChannel::SetCopyOutsideLock)
//   CMDP_TC_FRAMES_ON=run|start   publish once CMD_RUN came (default) or from the start.
//                                 CMD_PAUSE and CMD_STOP halt; CMD_STOP and CMD_OPEN rewind to
//                                 frame 0; CMD_SEEK n makes n the next frame
//   CMDP_TC_FRAME_EVERY_MS=ms     at most one frame per ms (default 0: as fast as the host takes them)
//   CMDP_TC_FRAME_ARGS=a1:a2      frameArg1 = a1 and frameArg2 = a2 in place of k and size: a
//                                 child whose arguments say nothing true of the frame's size
//   CMDP_TC_PROGRESS=N            progress N in place of k; before the first frame and the first
//                                 CMD_OPEN it is also written every 200 ms without a frame.
//                                 CMD_OPEN always sets progress 0 before its acknowledgement
//   CMDP_TC_GENERATION_SWITCH=k:gen[:size[:slots]][,...]
//                                 after k frames, move to picture generation gen (size and slots
//                                 default to the current ones), once the host has taken every
//                                 frame of the old ring
//   CMDP_TC_FINISH=1              report CHILD_FINISHED once the host has taken the last frame
//   CMDP_TC_EXIT_AFTER_MS=ms      write CHILD_EXIT that long after the start, and leave (code 0)
//   CMDP_TC_CLOCK_FROM_ACK=CODE   the times of EXIT_AFTER_MS, CRASH=after_ms, DIE_HOLDING and
//                                 HOLD_BOTH count from the moment the host has taken this child's
//                                 acknowledgement of CODE instead of from the start; a child that
//                                 never acknowledges CODE never meets them
//   CMDP_TC_CRASH=start|after_ms:N|on_cmd:CODE
//                                 leave abruptly (exit code 70, no CHILD_EXIT): before attaching,
//                                 N ms after the start, or on receiving CODE (logged first)
//   CMDP_TC_EXIT_ON=CODE          on receiving CODE (logged first), write CHILD_EXIT and leave
//   CMDP_TC_NO_ACK=CODE[,CODE...] never acknowledge these codes
//   CMDP_TC_ACK_DELAY=CODE:ms[,...] acknowledge these codes ms late
//   CMDP_TC_HOSTILE=mode          write a picture header the host must not trust, with one frame
//                                 pending, set the result event, and publish nothing after it:
//                                   frame_size_too_big  frameSize 64 KiB beyond the section
//                                   slot_count_too_big  slotCount far beyond the section and
//                                                       readIndex at its last slot (16 MiB out)
//                                   zero_slots          slotCount 0
//                                   read_index_out      readIndex = slotCount + 3
//                                   negative_pending    pendingCount -5
//                                   random:ms           for ms, random words into random header
//                                                       fields and status at random moments
//                                                       (mostly under the picture mutex), then a
//                                                       fresh header and normal service
//                                   mutex_words:ms      (POSIX) for ms, a thread writes random
//                                                       words, the host's pid and ours into the
//                                                       lock words of the picture and command
//                                                       mutexes as fast as it can, while frames
//                                                       and commands go on as usual; then it
//                                                       zeroes them, logs "note hostile
//                                                       mutex_words over" and serves normally
//   CMDP_TC_HOSTILE_CHILDREN=n    only while the log holds fewer than n "hostile" lines: the
//                                 first n children sharing the log turn hostile, later ones
//                                 serve normally (a scrambled status may say CHILD_EXIT, and
//                                 then the host replaces the child)
//   CMDP_TC_HOSTILE_AFTER_MS=ms   when to turn hostile (default 0: once the section exists)
//   CMDP_TC_SEED=n                seed of the random mode (default: the pid; logged)
//   CMDP_TC_DIE_HOLDING=pic|cmd[:after_ms]
//                                 take the picture or command mutex and leave abruptly while
//                                 holding it (exit code 71), after_ms after the start (default 0)
//   CMDP_TC_DIE_HOLDING_ON=pic:CODE[,cmd:CODE]
//                                 the same, on receiving CODE (logged first)
//   CMDP_TC_HOLD_BOTH=after_ms    after_ms after the start, take the command mutex and then the
//                                 picture mutex, set the result event, log "holding both", and
//                                 keep them: serve nothing more until terminated or the host
//                                 is gone
//
// Breaking its word after CHILD_EXIT:
//
//   CMDP_TC_LINGER_MS=ms|forever  once CHILD_EXIT is written (whatever the reason, but its host
//                                 being gone), log "lingering", keep running that long (or until
//                                 terminated), then log "left" and leave. It still leaves once
//                                 its host process is gone
//
//   --- Attacks beyond the header (Linux) ---
//   CMDP_TC_HOSTILE=mode          these modes attack the picture section's files themselves; after
//                                 one the child publishes, acknowledges and reports nothing more
//                                 (its own view may be gone) and waits to be terminated:
//                                   shrink_ring     a frame pending at slot 0, then the object's
//                                                   file and its memory (where the child reaches
//                                                   it) cut to the 48-byte header: the ring gone
//                                                   (use a frame size of a page or more). The
//                                                   line says "(memory sealed)" when the memory
//                                                   could not be cut
//                                   shrink_all      a frame pending, then both cut to nothing
//                                   backing_empty   a new generation whose object file names an
//                                                   empty file as a backing file (the path's
//                                                   length at byte 24 and the path at byte 256 of
//                                                   its first page), then announced
//                                   backing_fifo    the same with a read-only FIFO nobody writes
//                                   unsealed        a new generation whose object file leads to
//                                                   memory that is not sealed, announced; once the
//                                                   host has taken it (or after a second) it is cut
//                                                   to nothing. The line says "(taken by the
//                                                   host)" or "(not taken)"
//                                 The file and the FIFO are made beside CMDP_TC_LOG.
//                                 One mode leaves the channel serving, and answers the command
//                                 of CMDP_TC_HOSTILE_ON:
//                                   cut_objects     every file of the channel (the host's five
//                                                   objects and the current section) cut to
//                                                   nothing, and each object's memory too where
//                                                   the child reaches it; the line says how many
//                                                   of the six memories were sealed
//   CMDP_TC_HOSTILE_ON=CODE       turn hostile on receiving CODE (logged first) rather than at
//                                 CMDP_TC_HOSTILE_AFTER_MS; that command is not acknowledged
//   CMDP_TC_ATTACK=mode           an attack on the host or the machine before attaching, its
//                                 result the progress of every frame (testchild_attacks.h)
//   CMDP_TC_SQUAT=mode:count      once attached, leave behind a squatter on the channel names of the
//                                 `count` process ids after the squatter's own (testchild_squat.h:
//                                 plant, lock or wipe), log "note squatting <mode> <squatter pid>
//                                 <first id> <last id>", and crash on CMD_RUN; only while the log
//                                 holds no "note squatting" line, so the replacement serves
//   CMDP_TC_HOSTILE=event_no_section
//                                 attach, set the result event, log "hostile event_no_section",
//                                 and never make a picture section
//   CMDP_TC_HOSTILE=claim_ring:MiB
//                                 before the host has first looked, the header of the (small)
//                                 first section claims a ring of MiB mebibytes (4 slots), and
//                                 nothing is pending; then it serves as usual, publishing nothing
//   CMDP_TC_HOSTILE=churn:N       N generation switches 15 ms apart, every third of them
//                                 announcing (in the header) a generation that does not exist and
//                                 taking it back 15 ms later; commands are served throughout.
//                                 Logs "hostile churn" at the start, "note hostile churn over"
//                                 at the end
//   CMDP_TC_GRANDCHILD=1          once attached, start a process of its own that runs until it is
//                                 ended (a minute at most) and log "grandchild <pid> <how>": on
//                                 POSIX a fork, on Windows a detached process of the same
//                                 executable (breaking away from our job if it may: <how> says
//                                 "breakaway" or "in job")
//   CMDP_TC_SLEEPER_MS=ms         do nothing but wait that long and leave (the grandchild's mode)
//   CMDP_TC_STDIO=1               once attached, log what descriptors 0, 1 and 2 are
//                                 ("stdio <fd> <target>", "closed" when closed), then write a
//                                 line to standard output and to standard error
//
// Whatever it is told, it leaves with CHILD_EXIT (exit code 0) once its host process is gone.
// It exits with 2 when it cannot attach (no controller made its channel).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/ktChannel.h"
#include "child/ktChildChannelRaw.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "ktChildChannel.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testchild_attacks.h"
#include "testchild_frames.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/handed.h"
#include "platform/posix/shm_object.h"
#include "testchild_squat.h"
#endif

namespace {

namespace channel = cmdp::channel;
namespace platform = cmdp::platform;

constexpr int kCrashExit = 70;
constexpr int kDieHoldingExit = 71;
constexpr uint32_t kHostCheckMs = 200;
constexpr uint32_t kProgressEveryMs = 200;
constexpr uint32_t kSquatLifeMs = 120000;  // a squatter outlives any test that starts one

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

long EnvNumber(const char* name, long fallback) {
  std::string v = Env(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 0);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

long Number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

class Log {
 public:
  explicit Log(const std::string& path)
      : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "ab")) {}
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // One write per line, so that lines of children sharing the file do not interleave.
  void Line(const std::string& text) {
    if (file_ == nullptr) return;
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

struct Switch {
  uint32_t afterFrames;
  uint32_t generation;
  uint32_t frameSize;  // 0: keep
  uint32_t slots;      // 0: keep
};

struct Options {
  uint32_t frames = 0;
  uint32_t frameSize = 64;
  uint32_t slots = 4;
  bool fillRing = false;
  bool copyOutsideLock = false;
  bool framesOnStart = false;
  uint32_t frameEveryMs = 0;
  bool fixedProgress = false;
  int32_t progress = 0;
  bool fixedArgs = false;
  int32_t arg1 = 0, arg2 = 0;
  std::vector<Switch> switches;
  bool finish = false;
  long exitAfterMs = -1;
  bool crashAtStart = false;
  long crashAfterMs = -1;
  int32_t crashOnCmd = 0;
  int32_t exitOnCmd = 0;
  long holdBothAfterMs = -1;
  int32_t dieHoldingPicOn = 0;
  int32_t dieHoldingCmdOn = 0;
  std::vector<int32_t> noAck;
  std::map<int32_t, uint32_t> ackDelay;
  std::string hostile;
  uint32_t hostileRandomMs = 0;
  uint32_t hostileMutexWordsMs = 0;
  uint32_t hostileAfterMs = 0;
  uint32_t seed = 0;
  std::string dieHolding;
  uint32_t dieHoldingAfterMs = 0;
  long lingerMs = -1;  // after CHILD_EXIT; -1: none, kLingerForever: until the host is gone
  int32_t clockFromAck = 0;
  int32_t hostileOn = 0;
  bool stdio = false;
  std::string squatMode;
  uint32_t squatCount = 0;
  uint32_t churnSteps = 0;
  uint32_t claimRingMiB = 0;
  bool grandchild = false;
};

constexpr long kLingerForever = -2;

#if !defined(_WIN32)
// Whether a line of the log begins with `prefix`.
bool LogHas(const char* prefix) {
  std::FILE* f = std::fopen(Env("CMDP_TC_LOG").c_str(), "rb");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
    found = std::strncmp(line, prefix, std::strlen(prefix)) == 0;
  }
  std::fclose(f);
  return found;
}
#endif

Options ReadOptions() {
  Options o;
  o.frames = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAMES", 0));
  o.frameSize = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAME_SIZE", 64));
  o.slots = static_cast<uint32_t>(EnvNumber("CMDP_TC_SLOTS", 4));
  o.fillRing = EnvNumber("CMDP_TC_FILL_RING", 0) != 0;
  o.copyOutsideLock = EnvNumber("CMDP_TC_COPY_OUTSIDE_LOCK", 0) != 0;
  o.framesOnStart = Env("CMDP_TC_FRAMES_ON") == "start";
  o.frameEveryMs = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAME_EVERY_MS", 0));
  o.fixedProgress = !Env("CMDP_TC_PROGRESS").empty();
  const std::vector<std::string> args = Split(Env("CMDP_TC_FRAME_ARGS"), ':');
  if (args.size() == 2) {
    o.fixedArgs = true;
    o.arg1 = static_cast<int32_t>(std::strtol(args[0].c_str(), nullptr, 10));
    o.arg2 = static_cast<int32_t>(std::strtol(args[1].c_str(), nullptr, 10));
  }
  o.progress = static_cast<int32_t>(EnvNumber("CMDP_TC_PROGRESS", 0));
  for (const std::string& item : Split(Env("CMDP_TC_GENERATION_SWITCH"), ',')) {
    std::vector<std::string> f = Split(item, ':');
    if (f.size() < 2) continue;
    o.switches.push_back({static_cast<uint32_t>(Number(f[0])), static_cast<uint32_t>(Number(f[1])),
                          f.size() > 2 ? static_cast<uint32_t>(Number(f[2])) : 0u,
                          f.size() > 3 ? static_cast<uint32_t>(Number(f[3])) : 0u});
  }
  std::sort(o.switches.begin(), o.switches.end(),
            [](const Switch& a, const Switch& b) { return a.afterFrames < b.afterFrames; });
  o.finish = EnvNumber("CMDP_TC_FINISH", 0) != 0;
  o.exitAfterMs = EnvNumber("CMDP_TC_EXIT_AFTER_MS", -1);
  o.clockFromAck = static_cast<int32_t>(EnvNumber("CMDP_TC_CLOCK_FROM_ACK", 0));
  const std::string crash = Env("CMDP_TC_CRASH");
  o.crashAtStart = crash == "start";
  if (crash.rfind("after_ms:", 0) == 0) o.crashAfterMs = Number(crash.substr(9));
  if (crash.rfind("on_cmd:", 0) == 0) o.crashOnCmd = static_cast<int32_t>(Number(crash.substr(7)));
  o.exitOnCmd = static_cast<int32_t>(EnvNumber("CMDP_TC_EXIT_ON", 0));
  o.holdBothAfterMs = EnvNumber("CMDP_TC_HOLD_BOTH", -1);
  for (const std::string& item : Split(Env("CMDP_TC_DIE_HOLDING_ON"), ',')) {
    std::vector<std::string> f = Split(item, ':');
    if (f.size() != 2) continue;
    if (f[0] == "pic") o.dieHoldingPicOn = static_cast<int32_t>(Number(f[1]));
    if (f[0] == "cmd") o.dieHoldingCmdOn = static_cast<int32_t>(Number(f[1]));
  }
  for (const std::string& code : Split(Env("CMDP_TC_NO_ACK"), ',')) {
    o.noAck.push_back(static_cast<int32_t>(Number(code)));
  }
  for (const std::string& item : Split(Env("CMDP_TC_ACK_DELAY"), ',')) {
    std::vector<std::string> f = Split(item, ':');
    if (f.size() == 2) o.ackDelay[static_cast<int32_t>(Number(f[0]))] = static_cast<uint32_t>(Number(f[1]));
  }
  o.hostile = Env("CMDP_TC_HOSTILE");
  if (o.hostile.rfind("random:", 0) == 0) {
    o.hostileRandomMs = static_cast<uint32_t>(Number(o.hostile.substr(7)));
    o.hostile = "random";
  }
  if (o.hostile.rfind("mutex_words:", 0) == 0) {
    o.hostileMutexWordsMs = static_cast<uint32_t>(Number(o.hostile.substr(12)));
    o.hostile = "mutex_words";
  }
  if (o.hostile.rfind("claim_ring:", 0) == 0) {
    o.claimRingMiB = static_cast<uint32_t>(Number(o.hostile.substr(11)));
    o.hostile = "claim_ring";
  }
  if (o.hostile.rfind("churn:", 0) == 0) {
    o.churnSteps = static_cast<uint32_t>(Number(o.hostile.substr(6)));
    o.hostile = "churn";
  }
  o.grandchild = EnvNumber("CMDP_TC_GRANDCHILD", 0) != 0;
  o.hostileAfterMs = static_cast<uint32_t>(EnvNumber("CMDP_TC_HOSTILE_AFTER_MS", 0));
  o.hostileOn = static_cast<int32_t>(EnvNumber("CMDP_TC_HOSTILE_ON", 0));
  o.stdio = EnvNumber("CMDP_TC_STDIO", 0) != 0;
  const long hostileChildren = EnvNumber("CMDP_TC_HOSTILE_CHILDREN", -1);
  if (hostileChildren >= 0 && !o.hostile.empty()) {
    long seen = 0;
    if (std::FILE* f = std::fopen(Env("CMDP_TC_LOG").c_str(), "rb")) {
      char line[512];
      while (std::fgets(line, sizeof(line), f) != nullptr) {
        seen += std::strncmp(line, "hostile", 7) == 0 ? 1 : 0;
      }
      std::fclose(f);
    }
    if (seen >= hostileChildren) o.hostile.clear();
  }
#if !defined(_WIN32)
  const std::vector<std::string> squat = Split(Env("CMDP_TC_SQUAT"), ':');
  if (squat.size() == 2 && !LogHas("note squatting")) {
    o.squatMode = squat[0];
    o.squatCount = static_cast<uint32_t>(Number(squat[1]));
    o.crashOnCmd = channel::CMD_RUN;
  }
#endif
  o.seed = static_cast<uint32_t>(EnvNumber("CMDP_TC_SEED", static_cast<long>(platform::CurrentProcessId())));
  std::vector<std::string> die = Split(Env("CMDP_TC_DIE_HOLDING"), ':');
  if (!die.empty()) {
    o.dieHolding = die[0];
    if (die.size() > 1) o.dieHoldingAfterMs = static_cast<uint32_t>(Number(die[1]));
  }
  const std::string linger = Env("CMDP_TC_LINGER_MS");
  if (!linger.empty()) o.lingerMs = linger == "forever" ? kLingerForever : Number(linger);
  return o;
}

// Direct access to our own picture section, beside the library, for the hostile modes: the
// library's own objects and sections, used around it.
class RawPicture {
 public:
  explicit RawPicture(ktChildChannel& ch) : ch_(ch), raw_(cmdp::child::Raw(ch)) {}
  // Runs `write` on the header of generation `gen`, under the picture mutex unless `unlocked`,
  // then sets the result event.
  template <typename F>
  bool Write(uint32_t gen, bool unlocked, F write) {
    cmdp::ktSharedMemory* pic = cmdp::child::RawPicture(ch_, gen);
    if (pic == nullptr || pic->View() == nullptr || raw_.picMutex == nullptr) return false;
    bool held = false;
    if (!unlocked) {
      platform::WaitResult r = raw_.picMutex->WaitFor(5000);
      held = r == platform::WaitResult::kSignaled || r == platform::WaitResult::kAbandoned;
      if (!held) return false;
    }
    write(static_cast<channel::PictureHeader*>(pic->View()));
    raw_.resEvent->Set();
    if (held) raw_.picMutex->Release();
    return true;
  }

  // The header's status word of generation `gen`, read under the picture mutex; false when it
  // cannot be read.
  bool Status(uint32_t gen, int32_t* status) {
    cmdp::ktSharedMemory* pic = cmdp::child::RawPicture(ch_, gen);
    if (pic == nullptr || pic->View() == nullptr || raw_.picMutex == nullptr) return false;
    platform::WaitResult r = raw_.picMutex->WaitFor(5000);
    if (r != platform::WaitResult::kSignaled && r != platform::WaitResult::kAbandoned) return false;
    *status = static_cast<const channel::PictureHeader*>(pic->View())->status;
    raw_.picMutex->Release();
    return true;
  }

 private:
  ktChildChannel& ch_;
  cmdp::child::RawChannel raw_;
};

// --- Hostile mode mutex_words ----------------------------------------------------------------
// Writes over the lock words of our channel's mutexes, as any child can on POSIX, where they lie
// in a page the child maps. Windows keeps them in the kernel: there the mode only logs.
class MutexScribbler {
 public:
  MutexScribbler(ktChildChannel& ch, uint32_t hostPid, uint32_t seed)
      : hostPid_(hostPid), seed_(seed) {
#if defined(_WIN32)
    (void)ch;
#else
    const cmdp::child::RawChannel raw = cmdp::child::Raw(ch);
    for (cmdp::ktNamedObject* m : {raw.picMutex, raw.cmdMutex}) {
      platform::posix::ShmObject* obj =
          m != nullptr ? platform::posix::ObjectOf(m->mutex()) : nullptr;
      if (obj == nullptr || obj->memFd() < 0) continue;
      void* p = mmap(nullptr, platform::posix::ShmObject::PageSize(), PROT_READ | PROT_WRITE,
                     MAP_SHARED, obj->memFd(), 0);
      if (p != MAP_FAILED) pages_.push_back(static_cast<char*>(p));
    }
#endif
  }
  ~MutexScribbler() {
    Stop();
#if !defined(_WIN32)
    for (char* p : pages_) munmap(p, platform::posix::ShmObject::PageSize());
#endif
  }
  // False when there is nothing to write over (Windows, or the objects were not found).
  bool Start() {
    if (pages_.empty()) return false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Stops writing and leaves the words clean, so that the mutexes can serve again.
  void Stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    for (char* p : pages_) {
      for (uint32_t i = 0; i < kWords; ++i) Word(p, i) = 0;
    }
  }

 private:
  static constexpr uint32_t kWords = 16;
  static volatile uint32_t& Word(char* page, uint32_t i) {
#if !defined(_WIN32)
    page += platform::posix::kStateOffset;
#endif
    return reinterpret_cast<volatile uint32_t*>(page)[i];
  }
  void Run() {
    std::mt19937 rng(seed_);
    const uint32_t self = platform::CurrentProcessId();
    const uint32_t picks[] = {0, 1, 0xFFFFFFFFu, hostPid_, self};
    while (running_.load(std::memory_order_relaxed)) {
      const uint32_t v = rng() % 2 == 0 ? static_cast<uint32_t>(rng()) : picks[rng() % 5];
      Word(pages_[rng() % pages_.size()], rng() % kWords) = v;
      if (rng() % 64 == 0) std::this_thread::yield();
    }
  }

  const uint32_t hostPid_;
  const uint32_t seed_;
  std::vector<char*> pages_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};
// --- end of hostile mode mutex_words ---------------------------------------------------------

class TestChild {
 public:
  TestChild(const Options& o, Log& log) : o_(o), log_(log), rng_(o.seed) {}

  int Run() {
    std::string error;
    if (o_.hostile == "event_no_section") return EventWithoutSection();
    ch_.SetCopyOutsideLock(o_.copyOutsideLock);
    if (!ch_.Attach(&error) || !ch_.CreatePicture(o_.frameSize, o_.slots, &error)) {
      std::fprintf(stderr, "cmdp_testchild: %s\n", error.c_str());
      log_.Line("note cannot attach: " + error);
      return 2;
    }
    start_ = platform::TickCount();
    raw_ = std::unique_ptr<RawPicture>(new RawPicture(ch_));
    log_.Line("note host " + std::to_string(ch_.HostPid()));
#if !defined(_WIN32)
    if (!o_.squatMode.empty()) {
      uint32_t squatter = 0, from = 0, to = 0;
      if (!cmdp::testchild::StartSquatter(o_.squatMode, o_.squatCount, Env("CMDP_TC_LOG"),
                                          kSquatLifeMs, &squatter, &from, &to, &error)) {
        log_.Line("note cannot squat: " + error);
        return 2;
      }
      log_.Line("note squatting " + o_.squatMode + " " + std::to_string(squatter) + " " +
                std::to_string(from) + " " + std::to_string(to));
    }
#endif
    if (o_.stdio) ReportStdio();
    if (o_.grandchild) StartGrandchild();
    producing_ = o_.framesOnStart;
    if (o_.fixedProgress) {
      ch_.SetProgress(o_.progress);
      progressRepeat_ = true;
      progressAt_ = start_;
    }
    uint32_t hostCheckedAt = start_;
    clockFrom_ = start_;
    clockRunning_ = o_.clockFromAck == 0;
    for (;;) {
      const uint32_t now = platform::TickCount();
      if (ackToBeTaken_) {
        int32_t status = 0;
        if (raw_->Status(ch_.Generation(), &status) && status != o_.clockFromAck) {
          ackToBeTaken_ = false;
          clockRunning_ = true;
          clockFrom_ = platform::TickCount();
          log_.Line("note acknowledgement " + std::to_string(o_.clockFromAck) + " taken");
        }
      }
      if (clockRunning_) {
        const uint32_t age = now - clockFrom_;
        if (o_.exitAfterMs >= 0 && age >= static_cast<uint32_t>(o_.exitAfterMs)) return Leave("after ms");
        if (o_.crashAfterMs >= 0 && age >= static_cast<uint32_t>(o_.crashAfterMs)) Crash("after ms");
        if (!o_.dieHolding.empty() && age >= o_.dieHoldingAfterMs) DieHolding(o_.dieHolding == "cmd");
        if (o_.holdBothAfterMs >= 0 && age >= static_cast<uint32_t>(o_.holdBothAfterMs)) {
          return HoldBoth();
        }
      }
      if (!o_.hostile.empty() && !hostileDone_ && o_.hostileOn == 0 &&
          now - start_ >= o_.hostileAfterMs) {
        Hostile(now);
      }
      if (now - hostCheckedAt >= kHostCheckMs) {
        hostCheckedAt = now;
        if (!ch_.HostAlive()) return Leave("host gone");
      }
      if (progressRepeat_ && now - progressAt_ >= kProgressEveryMs) {
        ch_.SetProgress(o_.progress);
        progressAt_ = now;
      }
      if (churnLeft_ > 0) ChurnStep(now);
      AckDue(now);
      const bool waiting = FrameDue(now) && !PublishOne(now);
      FinishDue();

      uint32_t waitMs = 20;
      if (waiting || finishDue_ || randomUntil_ != 0 || churnLeft_ > 0) {
        waitMs = 2;
      } else if (producing_ && frame_ < o_.frames && o_.frameEveryMs == 0) {
        waitMs = 0;
      }
      ktChildCommand cmd;
      const ktChildResult r = ch_.WaitCommand(waitMs, &cmd, &error);
      if (r == ktChildResult::kOk) {
        Serve(cmd);
        if (exitNow_) return Leave("on command");
      } else if (r == ktChildResult::kRejected) {
        log_.Line("rejected " + std::to_string(cmd.code) + " " + std::to_string(cmd.value) + " " + error);
      } else if (r == ktChildResult::kFailed) {
        std::fprintf(stderr, "cmdp_testchild: %s\n", error.c_str());
        return Leave("command wait failed");
      }
    }
  }

 private:
  [[noreturn]] void Crash(const char* why) {
    log_.Line(std::string("crash ") + why);
    std::_Exit(kCrashExit);
  }

  [[noreturn]] void DieHolding(bool cmd) {
    const cmdp::child::RawChannel raw = cmdp::child::Raw(ch_);
    (cmd ? raw.cmdMutex : raw.picMutex)->WaitFor(5000);
    // Wake the host's worker, so that it finds the picture mutex abandoned soon.
    if (!cmd) raw_->Write(ch_.Generation(), true, [](channel::PictureHeader*) {});
    log_.Line(std::string("dying ") + (cmd ? "cmd" : "pic"));
    std::_Exit(kDieHoldingExit);
  }

  // The order the host takes them in, so that a host waiting for either finds it held.
  int HoldBoth() {
    const cmdp::child::RawChannel raw = cmdp::child::Raw(ch_);
    raw.cmdMutex->WaitFor(5000);
    raw.picMutex->WaitFor(5000);
    // Wake the host's worker, so that it waits for the picture mutex rather than for the event.
    raw_->Write(ch_.Generation(), true, [](channel::PictureHeader*) {});
    log_.Line("holding both");
    // Still a child that leaves when its host is gone, so that a failed test leaves no orphan.
    while (ch_.HostAlive()) platform::SleepMs(kHostCheckMs);
    log_.Line("exit host gone");
    return 0;
  }

  // Logged first: once CHILD_EXIT is out, the next child may already be logging its start.
  int Leave(const char* why) {
    log_.Line(std::string("exit ") + why);
    if (!silent_) ch_.ReportExit();
    if (std::strcmp(why, "host gone") != 0) Linger();
    return 0;
  }

  // --- Lingering after CHILD_EXIT ---------------------------------------------------------------

  void Linger() {
    if (o_.lingerMs == -1) return;
    log_.Line("lingering");
    const uint32_t begin = platform::TickCount();
    uint32_t hostCheckedAt = begin;
    for (;;) {
      const uint32_t now = platform::TickCount();
      if (o_.lingerMs != kLingerForever && now - begin >= static_cast<uint32_t>(o_.lingerMs)) break;
      if (now - hostCheckedAt >= kHostCheckMs) {
        hostCheckedAt = now;
        if (!ch_.HostAlive()) return;
      }
      platform::SleepMs(20);
    }
    log_.Line("left");
  }

  void Serve(const ktChildCommand& cmd) {
    std::string line = "cmd " + std::to_string(cmd.code) + " " + std::to_string(cmd.value);
    if (cmd.code == CMD_OPEN) {
      line += " " + std::to_string(cmd.value1) + " " + std::to_string(cmd.value2) + " " + cmd.path;
    }
    log_.Line(line);
    if (o_.crashOnCmd != 0 && cmd.code == o_.crashOnCmd) Crash("on command");
    if (o_.dieHoldingPicOn != 0 && cmd.code == o_.dieHoldingPicOn) DieHolding(false);
    if (o_.dieHoldingCmdOn != 0 && cmd.code == o_.dieHoldingCmdOn) DieHolding(true);
    if (o_.exitOnCmd != 0 && cmd.code == o_.exitOnCmd) {
      exitNow_ = true;
      return;
    }
    if (o_.hostileOn != 0 && cmd.code == o_.hostileOn && !o_.hostile.empty() && !hostileDone_) {
      Hostile(platform::TickCount());
      // An attack that leaves the channel as it was answers the command as usual.
      if (o_.hostile != "cut_objects") return;
    }
    switch (cmd.code) {
      case CMD_OPEN:
        // A new source starts over.
        frame_ = 0;
        finishDue_ = false;
        progressRepeat_ = false;
        ch_.SetProgress(0);
        break;
      case CMD_RUN: producing_ = true; break;
      case CMD_PAUSE: producing_ = false; break;
      case CMD_STOP: producing_ = false; frame_ = 0; finishDue_ = false; break;
      case CMD_SEEK: frame_ = cmd.value > 0 ? static_cast<uint32_t>(cmd.value) : 0; break;
      default: break;
    }
    if (std::find(o_.noAck.begin(), o_.noAck.end(), cmd.code) != o_.noAck.end()) return;
    auto delay = o_.ackDelay.find(cmd.code);
    if (delay != o_.ackDelay.end()) {
      lateAcks_.push_back({cmd.code, platform::TickCount() + delay->second});
      return;
    }
    Acknowledge(cmd.code);
  }

  void Acknowledge(int32_t code) {
    if (silent_) return;
    log_.Line("ack " + std::to_string(code));
    if (!ch_.Acknowledge(code)) {
      log_.Line("note acknowledgement failed");
    } else if (!clockRunning_ && code == o_.clockFromAck) {
      ackToBeTaken_ = true;
    }
  }

  void AckDue(uint32_t now) {
    for (auto it = lateAcks_.begin(); it != lateAcks_.end();) {
      if (static_cast<int32_t>(now - it->second) >= 0) {
        Acknowledge(it->first);
        it = lateAcks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool FrameDue(uint32_t now) const {
    if (!producing_ || hostile_ || randomUntil_ != 0 || frame_ >= o_.frames) return false;
    return o_.frameEveryMs == 0 || !published_ || now - lastFrame_ >= o_.frameEveryMs;
  }

  // False while the host has not made room (or taken the last frame, unless filling the ring).
  bool PublishOne(uint32_t now) {
    if (!o_.fillRing && ch_.Pending() != 0) return false;
    while (nextSwitch_ < o_.switches.size() && o_.switches[nextSwitch_].afterFrames <= published_) {
      // Frames left in the old ring would never be seen: let the host take them first.
      if (ch_.Pending() != 0) return false;
      const Switch& s = o_.switches[nextSwitch_++];
      std::string error;
      const uint32_t size = s.frameSize != 0 ? s.frameSize : ch_.FrameSize();
      const uint32_t slots = s.slots != 0 ? s.slots : ch_.SlotCount();
      if (ch_.SwitchGeneration(s.generation, size, slots, &error)) {
        log_.Line("generation " + std::to_string(s.generation));
      } else {
        log_.Line("note generation switch failed: " + error);
      }
    }
    const uint32_t size = ch_.FrameSize();
    buffer_.resize(size);
    cmdp::testchild::FillFrame(frame_, buffer_.data(), size);
    const int32_t progress = o_.fixedProgress ? o_.progress : static_cast<int32_t>(frame_);
    std::string error;
    const int32_t arg1 = o_.fixedArgs ? o_.arg1 : static_cast<int32_t>(frame_);
    const int32_t arg2 = o_.fixedArgs ? o_.arg2 : static_cast<int32_t>(size);
    const ktChildResult r = ch_.Publish(buffer_.data(), size, arg1, arg2, progress, 0, &error);
    if (r == ktChildResult::kTimeout) return false;
    if (r != ktChildResult::kOk) {
      log_.Line("note publish failed: " + error);
      producing_ = false;
      return true;
    }
    progressRepeat_ = false;
    ++frame_;
    ++published_;
    lastFrame_ = now;
    if (frame_ == o_.frames && o_.finish) finishDue_ = true;
    return true;
  }

  void FinishDue() {
    if (!finishDue_ || ch_.Pending() != 0) return;
    finishDue_ = false;
    log_.Line("finished");
    if (!ch_.ReportFinished(1000)) log_.Line("note finish failed");
  }

  void Hostile(uint32_t now) {
    const uint32_t slots = ch_.SlotCount();
    const uint32_t size = ch_.FrameSize();
    const uint32_t section = static_cast<uint32_t>(channel::PictureBlockSize(size, slots));
    if (FileAttack(o_.hostile, size, slots)) return;
    if (o_.hostile == "random") {
      HostileRandom(now, size, slots, section);
      return;
    }
    if (o_.hostile == "mutex_words") {
      HostileMutexWords(now);
      return;
    }
    if (o_.hostile == "claim_ring") {
      hostile_ = true;
      hostileDone_ = true;
      const bool ok = raw_->Write(ch_.Generation(), false, [&](channel::PictureHeader* h) {
        h->slotCount = 4;
        h->frameSize = static_cast<uint32_t>((uint64_t{o_.claimRingMiB} << 20) / 4);
        h->pendingCount = 0;
      });
      log_.Line(std::string("hostile claim_ring") + (ok ? "" : " (failed)"));
      return;
    }
    if (o_.hostile == "churn") {
      hostileDone_ = true;
      churnLeft_ = o_.churnSteps;
      churnAt_ = now;
      log_.Line("hostile churn");
      return;
    }
    hostile_ = true;
    hostileDone_ = true;
    const std::string mode = o_.hostile;
    bool known = true;
    const bool ok = raw_->Write(ch_.Generation(), false, [&](channel::PictureHeader* h) {
      h->readIndex = 0;
      h->pendingCount = 1;
      h->frameArg1 = 0;
      h->frameArg2 = static_cast<int32_t>(size);
      if (mode == "frame_size_too_big") {
        h->frameSize = section + 65536;
      } else if (mode == "slot_count_too_big") {
        // Far enough out that no rounding of the mapping to pages can cover the slot.
        h->slotCount = slots + (16u << 20) / size + 1;
        h->readIndex = static_cast<int32_t>(h->slotCount - 1);
      } else if (mode == "zero_slots") {
        h->slotCount = 0;
      } else if (mode == "read_index_out") {
        h->readIndex = static_cast<int32_t>(slots) + 3;
      } else if (mode == "negative_pending") {
        h->pendingCount = -5;
      } else {
        known = false;
        h->pendingCount = 0;
      }
    });
    log_.Line("hostile " + mode + (known ? "" : " (unknown mode)") + (ok ? "" : " (failed)"));
  }

  // One step of the churn every 15 ms: a real switch, or (every third) a generation that does
  // not exist written into the current header, taken back at the next step.
  void ChurnStep(uint32_t now) {
    if (now - churnAt_ < 15) return;
    churnAt_ = now;
    const uint32_t step = o_.churnSteps - churnLeft_;
    const uint32_t current = ch_.Generation();
    std::string error;
    if (churnBogus_) {
      raw_->Write(current, false, [&](channel::PictureHeader* h) { h->generation = current; });
      churnBogus_ = false;
    } else if (step % 3 == 2) {
      raw_->Write(current, false,
                  [&](channel::PictureHeader* h) { h->generation = 0x70000000u + step; });
      churnBogus_ = true;
    } else if (!ch_.SwitchGeneration(current + 1, ch_.FrameSize(), ch_.SlotCount(), &error)) {
      log_.Line("note churn switch failed: " + error);
    }
    if (--churnLeft_ == 0) {
      if (churnBogus_) {
        raw_->Write(current, false, [&](channel::PictureHeader* h) { h->generation = current; });
        churnBogus_ = false;
      }
      log_.Line("note hostile churn over");
    }
  }

  // Attached, the result event set, and no picture section ever: until the host has gone.
  int EventWithoutSection() {
    std::string error;
    if (!ch_.Attach(&error)) {
      log_.Line("note cannot attach: " + error);
      return 2;
    }
    cmdp::child::Raw(ch_).resEvent->Set();
    log_.Line("hostile event_no_section");
    while (ch_.HostAlive()) platform::SleepMs(kHostCheckMs);
    log_.Line("exit host gone");
    return 0;
  }

  void StartGrandchild() {
#if defined(_WIN32)
    platform::SetEnvironmentVar("CMDP_TC_SLEEPER_MS", "60000");
    std::wstring self = platform::CurrentExecutablePath();
    std::wstring cmdline = L"\"" + self + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const char* how = "breakaway";
    BOOL made = CreateProcessW(self.c_str(), &cmdline[0], nullptr, nullptr, FALSE,
                               DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si,
                               &pi);
    if (!made) {
      how = "in job";
      made = CreateProcessW(self.c_str(), &cmdline[0], nullptr, nullptr, FALSE, DETACHED_PROCESS,
                            nullptr, nullptr, &si, &pi);
    }
    platform::SetEnvironmentVar("CMDP_TC_SLEEPER_MS", nullptr);
    if (!made) {
      log_.Line("note grandchild failed");
      return;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    log_.Line("grandchild " + std::to_string(pi.dwProcessId) + " " + how);
#else
    const pid_t pid = fork();
    if (pid == 0) {
      // Nothing of the channel stays open in it: only the time it waits.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      for (int i = 0; i < 600; ++i) usleep(100 * 1000);
      _exit(0);
    }
    if (pid < 0) {
      log_.Line("note grandchild failed");
      return;
    }
    log_.Line("grandchild " + std::to_string(pid) + " fork");
#endif
  }

  void HostileRandom(uint32_t now, uint32_t size, uint32_t slots, uint32_t section) {
    if (randomUntil_ == 0) {
      randomUntil_ = now + std::max<uint32_t>(o_.hostileRandomMs, 1);
      log_.Line("hostile random seed " + std::to_string(o_.seed));
    }
    if (static_cast<int32_t>(now - randomUntil_) >= 0) {
      raw_->Write(ch_.Generation(), false, [&](channel::PictureHeader* h) {
        *h = channel::PictureHeader{};
        h->frameSize = size;
        h->generation = ch_.Generation();
        h->slotCount = slots;
      });
      hostileDone_ = true;
      randomUntil_ = 0;
      log_.Line("note hostile random over");
      return;
    }
    if (rng_() % 4 != 0) return;  // at random moments
    const int32_t picks[] = {0, 1, -1, INT32_MIN, INT32_MAX, static_cast<int32_t>(slots),
                             static_cast<int32_t>(slots) + 1, static_cast<int32_t>(size) + 1,
                             static_cast<int32_t>(section), static_cast<int32_t>(rng_()),
                             CHILD_FINISHED, CHILD_EXIT, CMD_RUN, CMD_OPEN};
    const size_t word = rng_() % (channel::kPictureHeaderSize / 4);
    const int32_t value = picks[rng_() % (sizeof(picks) / sizeof(picks[0]))];
    // The generation stays ours: a random one would send the host to a section that does not
    // exist, which is another test.
    if (word == offsetof(channel::PictureHeader, generation) / 4) return;
    raw_->Write(ch_.Generation(), rng_() % 10 == 0, [&](channel::PictureHeader* h) {
      std::memcpy(reinterpret_cast<uint8_t*>(h) + word * 4, &value, 4);
    });
  }

  // Frames and commands go on meanwhile: the host must be holding and waiting for the mutexes
  // while their words change under it.
  void HostileMutexWords(uint32_t now) {
    if (!scribbler_) {
      scribbler_.reset(new MutexScribbler(ch_, ch_.HostPid(), o_.seed));
      const bool started = scribbler_->Start();
      scribbleUntil_ = now + o_.hostileMutexWordsMs;
      log_.Line(std::string("hostile mutex_words") + (started ? "" : " (nothing to write over)"));
      if (!started) hostileDone_ = true;
      return;
    }
    if (static_cast<int32_t>(now - scribbleUntil_) < 0) return;
    scribbler_->Stop();
    hostileDone_ = true;
    log_.Line("note hostile mutex_words over");
  }

  // --- Attacks beyond the header (Linux) ------------------------------------------------------

  // Where the backend keeps the object `name` (channel names need no escaping).
  static std::string ObjectFile(const std::string& name) { return "/dev/shm/cmdp." + name; }

  // The folder of the log, for the files an attack names.
  std::string ScratchFile(const std::string& leaf) const {
    const std::string log = Env("CMDP_TC_LOG");
    const size_t slash = log.find_last_of("/\\");
    return (slash == std::string::npos ? std::string(".") : log.substr(0, slash)) + "/" + leaf;
  }

  // The modes that go for the section's file; false for any other mode.
  bool FileAttack(const std::string& mode, uint32_t size, uint32_t slots) {
    if (mode != "shrink_ring" && mode != "shrink_all" && mode != "backing_empty" &&
        mode != "backing_fifo" && mode != "cut_objects" && mode != "unsealed") {
      return false;
    }
    // Only cut_objects leaves the header the library's, and goes on publishing.
    hostile_ = mode != "cut_objects";
    hostileDone_ = true;
    silent_ = hostile_;
    bool ok = false;
    std::string note;
#if defined(__linux__)
    const uint32_t gen = ch_.Generation();
    if (mode == "shrink_ring" || mode == "shrink_all") {
      // The header says a frame waits in slot 0; then, still holding the mutex, the section's
      // memory is cut, as far as the kernel lets anyone cut it.
      const off_t keep = mode == "shrink_ring" ? channel::kPictureHeaderSize : 0;
      const int mem = DupMemory(SectionOf(cmdp::child::RawPicture(ch_, gen)));
      ok = raw_->Write(gen, false, [&](channel::PictureHeader* h) {
        h->readIndex = 0;
        h->pendingCount = 1;
        h->frameArg1 = 0;
        h->frameArg2 = static_cast<int32_t>(size);
        note = CutMemory(mem, keep);
      });
    } else if (mode == "cut_objects") {
      ok = CutObjects(&note);
    } else if (mode == "unsealed") {
      ok = AnnounceUnsealed(gen, size, slots, &note);
    } else {
      // The next generation's section handed as a file the host must not map: an empty regular
      // file, or a FIFO nobody writes (whose open, were it opened, would never return).
      const std::string backing = ScratchFile("backing." + std::to_string(ch_.Pid()));
      unlink(backing.c_str());
      const bool made = mode == "backing_empty"
                            ? close(open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) == 0
                            : mkfifo(backing.c_str(), 0600) == 0;
      const int fd = made ? open(backing.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
      const uint32_t next = gen + 1;
      ok = fd >= 0 &&
           platform::posix::LinkHandDescriptor(
               cmdp::child::Raw(ch_).link, fd, platform::posix::ObjectKind::kSection, next,
               channel::PictureBlockSize(size, slots)) &&
           raw_->Write(gen, false, [&](channel::PictureHeader* old) { old->generation = next; });
      if (fd >= 0) close(fd);
    }
#else
    (void)size;
    (void)slots;
#endif
    log_.Line("hostile " + mode + (ok ? "" : " (failed)") + note);
    return true;
  }

#if defined(__linux__)
  // Cuts memory `mem` (closed here) to `keep` bytes, as any holder could without seals; says how
  // that went.
  static std::string CutMemory(int mem, off_t keep) {
    if (mem < 0) return " (memory not found)";
    const bool cut = ftruncate(mem, keep) == 0;
    const int err = errno;
    close(mem);
    return cut ? " (memory cut)" : err == EPERM ? " (memory sealed)" : " (memory not cut)";
  }

  static platform::posix::ShmObject* SectionOf(cmdp::ktSharedMemory* m) {
    return m != nullptr ? platform::posix::ObjectOf(m->Handle()) : nullptr;
  }
  // A descriptor of an object's memory of our own, -1 without one.
  static int DupMemory(platform::posix::ShmObject* obj) {
    return obj != nullptr && obj->memFd() >= 0 ? fcntl(obj->memFd(), F_DUPFD_CLOEXEC, 3) : -1;
  }

  // Every object of the channel, the host's and our section, cut to nothing as far as the kernel
  // lets us. False when an object could not be reached.
  bool CutObjects(std::string* note) {
    const cmdp::child::RawChannel raw = cmdp::child::Raw(ch_);
    platform::posix::ShmObject* objects[] = {
        platform::posix::ObjectOf(raw.cmdEvent->event()),
        platform::posix::ObjectOf(raw.cmdMutex->mutex()),
        platform::posix::ObjectOf(raw.cmdMemory->Handle()),
        platform::posix::ObjectOf(raw.picMutex->mutex()),
        platform::posix::ObjectOf(raw.resEvent->event()),
        SectionOf(cmdp::child::RawPicture(ch_, ch_.Generation()))};
    bool ok = true;
    int sealed = 0;
    for (platform::posix::ShmObject* obj : objects) {
      const int mem = DupMemory(obj);
      ok = ok && mem >= 0;
      sealed += CutMemory(mem, 0) == " (memory sealed)" ? 1 : 0;
    }
    *note = " (" + std::to_string(sealed) + " of 6 memories sealed)";
    return ok;
  }

  // A well-formed section of the next generation in memory that is not sealed, with a frame
  // pending, handed to the host and announced; a second later, a pending count still at 1 says
  // the host never took it, and the memory is cut to nothing. False when it could not be set up.
  bool AnnounceUnsealed(uint32_t gen, uint32_t size, uint32_t slots, std::string* note) {
    const uint32_t next = gen + 1;
    const uint32_t bytes = static_cast<uint32_t>(channel::PictureBlockSize(size, slots));
    unsealed_ = memfd_create("cmdp", MFD_CLOEXEC);
    if (unsealed_ < 0 || ftruncate(unsealed_, bytes) != 0) return false;
    channel::PictureHeader h{};
    h.frameSize = size;
    h.slotCount = slots;
    h.generation = next;
    h.pendingCount = 1;
    if (pwrite(unsealed_, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) return false;
    if (!platform::posix::LinkHandDescriptor(cmdp::child::Raw(ch_).link, unsealed_,
                                             platform::posix::ObjectKind::kSection, next, bytes) ||
        !raw_->Write(gen, false, [&](channel::PictureHeader* old) { old->generation = next; })) {
      return false;
    }
    platform::SleepMs(1000);
    channel::PictureHeader now{};
    const bool read = pread(unsealed_, &now, sizeof(now), 0) == static_cast<ssize_t>(sizeof(now));
    *note = read && now.pendingCount == 1 ? " (not taken)" : " (taken by the host)";
    return ftruncate(unsealed_, 0) == 0;
  }

  int unsealed_ = -1;  // the memory an unsealed attack announces, kept to the end
#endif

  void ReportStdio() {
#if defined(__linux__)
    for (int fd = 0; fd <= 2; ++fd) {
      char target[512];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      const std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed";
      log_.Line("stdio " + std::to_string(fd) + " " + what);
    }
#endif
    std::printf("cmdp_testchild: standard output\n");
    std::fflush(stdout);
    std::fprintf(stderr, "cmdp_testchild: standard error\n");
  }

  bool silent_ = false;        // after an attack on the file: no acknowledgement, no report

  // --- End of the attacks beyond the header -----------------------------------------------------

  const Options& o_;
  Log& log_;
  ktChildChannel ch_;
  std::unique_ptr<RawPicture> raw_;
  std::unique_ptr<MutexScribbler> scribbler_;  // hostile mode mutex_words
  uint32_t scribbleUntil_ = 0;
  std::mt19937 rng_;
  uint32_t start_ = 0;
  uint32_t clockFrom_ = 0;      // what the timed faults count from
  bool clockRunning_ = true;    // false until CMDP_TC_CLOCK_FROM_ACK's acknowledgement is taken
  bool ackToBeTaken_ = false;   // that acknowledgement is out and still in the header
  bool progressRepeat_ = false;  // progress is written without frames until a frame or an open
  uint32_t progressAt_ = 0;
  bool producing_ = false;
  bool finishDue_ = false;
  bool hostile_ = false;      // the header is no longer the library's: publish nothing
  bool hostileDone_ = false;
  bool exitNow_ = false;  // CMDP_TC_EXIT_ON's command came
  uint32_t randomUntil_ = 0;  // 0: not in the random period
  uint32_t churnLeft_ = 0;    // steps of the churn still to come
  uint32_t churnAt_ = 0;
  bool churnBogus_ = false;   // the header names a generation that does not exist
  uint32_t frame_ = 0;        // the next frame's number
  uint32_t published_ = 0;    // frames published in all
  uint32_t lastFrame_ = 0;
  size_t nextSwitch_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<std::pair<int32_t, uint32_t>> lateAcks_;  // code, tick it is due
};

}  // namespace

int main() {
  const long sleeperMs = EnvNumber("CMDP_TC_SLEEPER_MS", -1);
  if (sleeperMs >= 0) {
    platform::SleepMs(static_cast<uint32_t>(sleeperMs));
    return 0;
  }
#if defined(_WIN32)
  if (Env("CMDP_TC_ATTACK_SLEEP") == "1") cmdp::testchild::SleepAsGrandchild();
#endif
  Options options = ReadOptions();
  // An attack comes first, and its result is the progress of every frame.
  const std::string attack = Env("CMDP_TC_ATTACK");
  if (!attack.empty()) {
    options.fixedProgress = true;
    options.progress = cmdp::testchild::Attack(attack);
  }
  Log log(Env("CMDP_TC_LOG"));
  // The host's pid is not known before attaching; a crash at start never gets that far.
  log.Line("start " + std::to_string(platform::CurrentProcessId()));
  if (options.crashAtStart) {
    log.Line("crash start");
    std::_Exit(kCrashExit);
  }
  TestChild child(options, log);
  return child.Run();
}
