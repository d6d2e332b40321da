// cmdp_testchild: a child for the controller's tests, built on the child library. It serves the
// channel correctly by default and misbehaves on demand.
//
// Its command line is only its own path, so it takes its behaviour from the environment:
//
//   CMDP_TC_LOG=file              append one line per command, flushed at once:
//                                   "<code> <value>"; for CMD_OPEN "<code> <value> <value1> <value2> <path>"
//                                   (the path runs to the end of the line, and may be empty);
//                                   a CMD_OPEN whose payload is refused: "<code> <value> rejected".
//                                   Lines that start with '#' are notes (start, exit, crash...).
//   CMDP_TC_FRAMES=N              frames to publish (default 0), contents as in testchild_frames.h
//   CMDP_TC_FRAME_SIZE=bytes      slot size (default 64)
//   CMDP_TC_SLOTS=n               ring slots (default 4)
//   CMDP_TC_FRAMES_ON=run|start   publish once CMD_RUN came (default) or from the start;
//                                 CMD_PAUSE and CMD_STOP halt, CMD_STOP rewinds to frame 0,
//                                 CMD_SEEK n makes n the next frame
//   CMDP_TC_FRAME_INTERVAL_MS=ms  at most one frame per ms (default 0: as fast as the ring drains)
//   CMDP_TC_GENERATION_SWITCH=k:gen[:size[:slots]][,...]
//                                 after k frames, move to picture generation gen (size and slots
//                                 default to the current ones), once the host has taken every
//                                 frame of the old ring
//   CMDP_TC_FINISH=1              report CHILD_FINISHED after the last frame
//   CMDP_TC_EXIT_AFTER_MS=ms      write CHILD_EXIT that long after the start, and leave (code 0)
//   CMDP_TC_CRASH=start|after_ms:N|on_cmd:CODE
//                                 leave abruptly (exit code 70, no CHILD_EXIT): before attaching,
//                                 N ms after the start, or on receiving CODE (logged first)
//   CMDP_TC_NO_ACK=CODE[,CODE...] never acknowledge these codes
//   CMDP_TC_ACK_DELAY=CODE:ms[,...] acknowledge these codes ms late
//   CMDP_TC_HOSTILE=mode          write a picture header the host must not trust, with one frame
//                                 pending, and set the result event; afterwards publish nothing:
//                                   frame_size_too_big  frameSize beyond the section
//                                   slot_count_too_big  slotCount beyond the section, readIndex
//                                                       at the first slot past its end
//                                   zero_slots          slotCount 0
//                                   read_index_out      readIndex = slotCount + 3
//                                   negative_pending    pendingCount -5
//                                   random:ms           for ms, random words into random header
//                                                       fields and status at random moments
//                                                       (mostly under the picture mutex), then a
//                                                       fresh header and normal service
//   CMDP_TC_HOSTILE_AFTER_MS=ms   when to turn hostile (default 0: once the section exists)
//   CMDP_TC_SEED=n                seed of the random mode (default: the pid; logged)
//   CMDP_TC_DIE_HOLDING=pic|cmd[:after_ms]
//                                 take the picture or command mutex and leave abruptly while
//                                 holding it (exit code 71), after_ms after the start (default 0)
//
// Whatever it is told, it leaves with CHILD_EXIT (exit code 0) once its host process is gone.
// It exits with 2 when it cannot attach (no controller made its channel).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "ktChildChannel.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testchild_frames.h"

namespace {

namespace channel = cmdp::channel;
namespace platform = cmdp::platform;

constexpr int kCrashExit = 70;
constexpr int kDieHoldingExit = 71;
constexpr uint32_t kHostCheckMs = 200;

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
  void Line(const std::string& text) {
    if (file_ == nullptr) return;
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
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
  bool framesOnStart = false;
  uint32_t frameIntervalMs = 0;
  std::vector<Switch> switches;
  bool finish = false;
  long exitAfterMs = -1;
  long crashAfterMs = -1;
  int32_t crashOnCmd = 0;
  std::vector<int32_t> noAck;
  std::map<int32_t, uint32_t> ackDelay;
  std::string hostile;
  uint32_t hostileRandomMs = 0;
  uint32_t hostileAfterMs = 0;
  uint32_t seed = 0;
  std::string dieHolding;
  uint32_t dieHoldingAfterMs = 0;
};

Options ReadOptions() {
  Options o;
  o.frames = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAMES", 0));
  o.frameSize = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAME_SIZE", 64));
  o.slots = static_cast<uint32_t>(EnvNumber("CMDP_TC_SLOTS", 4));
  o.framesOnStart = Env("CMDP_TC_FRAMES_ON") == "start";
  o.frameIntervalMs = static_cast<uint32_t>(EnvNumber("CMDP_TC_FRAME_INTERVAL_MS", 0));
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
  std::string crash = Env("CMDP_TC_CRASH");
  if (crash.rfind("after_ms:", 0) == 0) o.crashAfterMs = Number(crash.substr(9));
  if (crash.rfind("on_cmd:", 0) == 0) o.crashOnCmd = static_cast<int32_t>(Number(crash.substr(7)));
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
  o.hostileAfterMs = static_cast<uint32_t>(EnvNumber("CMDP_TC_HOSTILE_AFTER_MS", 0));
  o.seed = static_cast<uint32_t>(EnvNumber("CMDP_TC_SEED", static_cast<long>(platform::CurrentProcessId())));
  std::vector<std::string> die = Split(Env("CMDP_TC_DIE_HOLDING"), ':');
  if (!die.empty()) {
    o.dieHolding = die[0];
    if (die.size() > 1) o.dieHoldingAfterMs = static_cast<uint32_t>(Number(die[1]));
  }
  return o;
}

// Direct access to our own picture section, beside the library, for the hostile modes.
class RawPicture {
 public:
  explicit RawPicture(uint32_t pid) : pid_(pid) {
    mutex_.OpenNamedMutex(channel::PicMutexName(pid).c_str());
    event_.OpenNamedEvent(channel::ResEventName(pid).c_str());
  }
  // Runs `write` on the header of generation `gen`, under the picture mutex unless `unlocked`,
  // then sets the result event.
  template <typename F>
  bool Write(uint32_t gen, bool unlocked, F write) {
    if (view_.View() == nullptr || gen != gen_) {
      view_.Open(platform::kSectionRead | platform::kSectionWrite,
                 channel::PicMemoryName(pid_, gen).c_str());
      gen_ = gen;
    }
    if (view_.View() == nullptr) return false;
    bool held = false;
    if (!unlocked) {
      platform::WaitResult r = mutex_.WaitFor(5000);
      held = r == platform::WaitResult::kSignaled || r == platform::WaitResult::kAbandoned;
      if (!held) return false;
    }
    write(static_cast<channel::PictureHeader*>(view_.View()));
    event_.Set();
    if (held) mutex_.Release();
    return true;
  }

 private:
  uint32_t pid_;
  uint32_t gen_ = 0;
  cmdp::ktNamedObject mutex_;
  cmdp::ktNamedObject event_;
  cmdp::ktSharedMemoryView view_;
};

[[noreturn]] void DieHolding(const std::string& which, uint32_t pid, Log& log) {
  cmdp::ktNamedObject mutex;
  mutex.OpenNamedMutex(which == "cmd" ? channel::CmdMutexName(pid).c_str()
                                      : channel::PicMutexName(pid).c_str());
  mutex.WaitFor(5000);
  if (which != "cmd") {
    // Wake the host's worker, so that it finds the mutex abandoned soon.
    cmdp::ktNamedObject event;
    event.OpenNamedEvent(channel::ResEventName(pid).c_str());
    event.Set();
  }
  log.Line("# dying holding " + which);
  std::_Exit(kDieHoldingExit);
}

class TestChild {
 public:
  TestChild(const Options& o, Log& log) : o_(o), log_(log), rng_(o.seed) {}

  int Run() {
    std::string error;
    if (!ch_.Attach(&error) || !ch_.CreatePicture(o_.frameSize, o_.slots, &error)) {
      std::fprintf(stderr, "cmdp_testchild: %s\n", error.c_str());
      log_.Line("# cannot attach: " + error);
      return 2;
    }
    start_ = platform::TickCount();
    raw_ = std::unique_ptr<RawPicture>(new RawPicture(ch_.Pid()));
    log_.Line("# start pid " + std::to_string(ch_.Pid()) + " host " + std::to_string(ch_.HostPid()) +
              " seed " + std::to_string(o_.seed));
    producing_ = o_.framesOnStart;
    uint32_t lastHostCheck = start_;
    for (;;) {
      const uint32_t now = platform::TickCount();
      const uint32_t age = now - start_;
      if (o_.exitAfterMs >= 0 && age >= static_cast<uint32_t>(o_.exitAfterMs)) return Leave("exit after ms");
      if (o_.crashAfterMs >= 0 && age >= static_cast<uint32_t>(o_.crashAfterMs)) Crash("after ms");
      if (!o_.dieHolding.empty() && age >= o_.dieHoldingAfterMs) DieHolding(o_.dieHolding, ch_.Pid(), log_);
      if (!o_.hostile.empty() && !hostileDone_ && age >= o_.hostileAfterMs) Hostile(now);
      if (now - lastHostCheck >= kHostCheckMs) {
        lastHostCheck = now;
        if (!ch_.HostAlive()) return Leave("host gone");
      }
      AckDue(now);
      bool ringFull = false;
      if (FrameDue(now)) ringFull = !PublishOne(now);

      uint32_t waitMs = ringFull ? 2 : 20;
      if (producing_ && frame_ < o_.frames && !ringFull && o_.frameIntervalMs == 0) waitMs = 0;
      if (randomUntil_ != 0) waitMs = std::min<uint32_t>(waitMs, 2);
      ktChildCommand cmd;
      ktChildResult r = ch_.WaitCommand(waitMs, &cmd, &error);
      if (r == ktChildResult::kOk) {
        Serve(cmd);
      } else if (r == ktChildResult::kRejected) {
        log_.Line(std::to_string(cmd.code) + " " + std::to_string(cmd.value) + " rejected");
        log_.Line("# " + error);
      } else if (r == ktChildResult::kFailed) {
        std::fprintf(stderr, "cmdp_testchild: %s\n", error.c_str());
        return Leave("command wait failed");
      }
    }
  }

 private:
  [[noreturn]] void Crash(const char* why) {
    log_.Line(std::string("# crash ") + why);
    std::_Exit(kCrashExit);
  }

  int Leave(const char* why) {
    log_.Line(std::string("# exit: ") + why);
    ch_.ReportExit();
    return 0;
  }

  void Serve(const ktChildCommand& cmd) {
    std::string line = std::to_string(cmd.code) + " " + std::to_string(cmd.value);
    if (cmd.code == CMD_OPEN) {
      line += " " + std::to_string(cmd.value1) + " " + std::to_string(cmd.value2) + " " + cmd.path;
    }
    log_.Line(line);
    if (o_.crashOnCmd != 0 && cmd.code == o_.crashOnCmd) Crash("on command");
    switch (cmd.code) {
      case CMD_RUN: producing_ = true; break;
      case CMD_PAUSE: producing_ = false; break;
      case CMD_STOP: producing_ = false; frame_ = 0; break;
      case CMD_SEEK: frame_ = cmd.value > 0 ? static_cast<uint32_t>(cmd.value) : 0; break;
      default: break;
    }
    if (std::find(o_.noAck.begin(), o_.noAck.end(), cmd.code) != o_.noAck.end()) return;
    auto delay = o_.ackDelay.find(cmd.code);
    if (delay != o_.ackDelay.end()) {
      lateAcks_.push_back({cmd.code, platform::TickCount() + delay->second});
      return;
    }
    ch_.Acknowledge(cmd.code);
  }

  void AckDue(uint32_t now) {
    for (auto it = lateAcks_.begin(); it != lateAcks_.end();) {
      if (static_cast<int32_t>(now - it->second) >= 0) {
        ch_.Acknowledge(it->first);
        it = lateAcks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool FrameDue(uint32_t now) const {
    if (!producing_ || hostile_ || randomUntil_ != 0 || frame_ >= o_.frames) return false;
    return o_.frameIntervalMs == 0 || !published_ || now - lastFrame_ >= o_.frameIntervalMs;
  }

  // False when the ring is full.
  bool PublishOne(uint32_t now) {
    while (nextSwitch_ < o_.switches.size() && o_.switches[nextSwitch_].afterFrames <= published_) {
      // Frames left in the old ring would never be seen: let the host take them first.
      if (ch_.Pending() != 0) return false;
      const Switch& s = o_.switches[nextSwitch_++];
      std::string error;
      uint32_t size = s.frameSize != 0 ? s.frameSize : ch_.FrameSize();
      uint32_t slots = s.slots != 0 ? s.slots : ch_.SlotCount();
      if (ch_.SwitchGeneration(s.generation, size, slots, &error)) {
        log_.Line("# generation " + std::to_string(s.generation));
      } else {
        log_.Line("# generation switch failed: " + error);
      }
    }
    const uint32_t size = ch_.FrameSize();
    buffer_.resize(size);
    cmdp::testchild::FillFrame(frame_, buffer_.data(), size);
    std::string error;
    ktChildResult r = ch_.Publish(buffer_.data(), size, static_cast<int32_t>(frame_),
                                  static_cast<int32_t>(size), static_cast<int32_t>(frame_), 0, &error);
    if (r == ktChildResult::kTimeout) return false;
    if (r != ktChildResult::kOk) {
      log_.Line("# publish failed: " + error);
      producing_ = false;
      return true;
    }
    ++frame_;
    ++published_;
    lastFrame_ = now;
    if (frame_ == o_.frames && o_.finish) {
      ch_.ReportFinished(1000);
      log_.Line("# finished");
    }
    return true;
  }

  void Hostile(uint32_t now) {
    const uint32_t slots = ch_.SlotCount();
    const uint32_t size = ch_.FrameSize();
    const uint32_t section = static_cast<uint32_t>(channel::PictureBlockSize(size, slots));
    if (o_.hostile == "random") {
      if (randomUntil_ == 0) {
        randomUntil_ = now + std::max<uint32_t>(o_.hostileRandomMs, 1);
        log_.Line("# hostile random seed " + std::to_string(o_.seed));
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
        log_.Line("# hostile random over");
        return;
      }
      if (rng_() % 4 != 0) return;  // at random moments
      const int32_t picks[] = {0, 1, -1, INT32_MIN, INT32_MAX, static_cast<int32_t>(slots),
                               static_cast<int32_t>(slots) + 1, static_cast<int32_t>(size) + 1,
                               static_cast<int32_t>(section), static_cast<int32_t>(rng_()),
                               CHILD_FINISHED, CHILD_EXIT, CMD_RUN, CMD_OPEN};
      const size_t word = rng_() % (channel::kPictureHeaderSize / 4);
      const int32_t value = picks[rng_() % (sizeof(picks) / sizeof(picks[0]))];
      // The generation word stays ours: a random one would send the host to a section that
      // does not exist, which is a different test.
      if (word == offsetof(channel::PictureHeader, generation) / 4) return;
      raw_->Write(ch_.Generation(), rng_() % 10 == 0, [&](channel::PictureHeader* h) {
        std::memcpy(reinterpret_cast<uint8_t*>(h) + word * 4, &value, 4);
      });
      return;
    }
    hostile_ = true;
    hostileDone_ = true;
    const std::string mode = o_.hostile;
    bool known = true;
    bool ok = raw_->Write(ch_.Generation(), false, [&](channel::PictureHeader* h) {
      h->readIndex = 0;
      h->pendingCount = 1;
      h->frameArg1 = 0;
      h->frameArg2 = static_cast<int32_t>(size);
      if (mode == "frame_size_too_big") {
        h->frameSize = section + 65536;
      } else if (mode == "slot_count_too_big") {
        h->slotCount = slots * 1000;
        h->readIndex = static_cast<int32_t>(slots);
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
    log_.Line("# hostile " + mode + (known ? "" : " (unknown mode)") + (ok ? "" : " (failed)"));
  }

  const Options& o_;
  Log& log_;
  ktChildChannel ch_;
  std::unique_ptr<RawPicture> raw_;
  std::mt19937 rng_;
  uint32_t start_ = 0;
  bool producing_ = false;
  bool hostile_ = false;      // the header is no longer the library's: publish nothing
  bool hostileDone_ = false;
  uint32_t randomUntil_ = 0;  // 0: not in the random period
  uint32_t frame_ = 0;        // the next frame's number
  uint32_t published_ = 0;    // frames published in all
  uint32_t lastFrame_ = 0;
  size_t nextSwitch_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<std::pair<int32_t, uint32_t>> lateAcks_;  // code, tick it is due
};

}  // namespace

int main() {
  const Options options = ReadOptions();
  Log log(Env("CMDP_TC_LOG"));
  if (Env("CMDP_TC_CRASH") == "start") {
    log.Line("# crash at start");
    std::_Exit(kCrashExit);
  }
  TestChild child(options, log);
  return child.Run();
}
