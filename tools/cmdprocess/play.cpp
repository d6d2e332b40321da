// `cmdprocess play`: plays a source through a child with a live progress line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "host.h"
#include "play.h"

namespace cmdtool {
namespace {

std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted.store(true); }

#if defined(_WIN32)
constexpr const char* kSampleChild = "cmdp_samplechild.exe";
constexpr char kSep = '\\';
#else
constexpr const char* kSampleChild = "cmdp_samplechild";
constexpr char kSep = '/';
#endif

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Bar(int32_t perMille, int width) {
  if (perMille < 0) perMille = 0;
  if (perMille > 1000) perMille = 1000;
  int filled = perMille * width / 1000;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

// Opens the source and runs it; false with a message when the child did not take it.
bool OpenAndRun(ktCmdProcess* c, const PlayOptions& o, std::string* error) {
  if (c->Open(Widen(o.source).c_str(), o.fps, 0, o.patternFrames, 0) != 1) {
    *error = "the child did not accept open '" + o.source + "'";
    return false;
  }
  if (o.loop) c->SetFlag(true);
  if (o.seek >= 0 && c->Seek(o.seek, 0) != 1) PrintLine("warning: the child did not acknowledge seek");
  if (!c->Run()) {
    *error = "the child did not acknowledge run";
    return false;
  }
  return true;
}

}  // namespace

int Play(const PlayOptions& o) {
  std::string child = o.child.empty() ? SelfDirectory() + kSep + kSampleChild : o.child;
  long saveN = 0;
  std::string savePath;
  if (o.saveFrame.size() == 2) {
    saveN = std::strtol(o.saveFrame[0].c_str(), nullptr, 10);
    savePath = o.saveFrame[1];
    if (saveN <= 0) {
      std::fprintf(stderr, "cmdprocess: --save-frame needs a frame number from 1\n");
      return 2;
    }
  }

  HostState& s = State();
  s.keepFrame.store(static_cast<uint64_t>(saveN));
  s.keepAll.store(!o.framesOut.empty());
  const bool tty = StdoutIsTerminal();

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  int makeExit = 0;
  ktCmdProcess* c = MakeController(child, &makeExit);
  if (c == nullptr) return makeExit;
  const std::wstring wchild = Widen(child);

  PrintLine("starting " + child);
  std::string error;
  const Clock::time_point start = Clock::now();
  if (!OpenAndRun(c, o, &error)) {
    c->Release();
    std::fprintf(stderr, "cmdprocess: %s\n", error.c_str());
    return 1;
  }

  int exitCode = 0;
  bool killed = false, lostSinceKill = false, paused = false, resumed = false, savedOne = false;
  Clock::time_point pausedAt;
  Clock::time_point lastLine = Clock::now();
  uint64_t lastFrames = 0;
  Clock::time_point lastRate = Clock::now();
  double fps = 0, mbps = 0;
  uint64_t lastBytes = 0;
  std::string reason;

  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Status events, in order, as they came.
    for (;;) {
      int32_t ev;
      {
        std::lock_guard<std::mutex> hold(s.eventLock);
        if (s.events.empty()) break;
        ev = s.events.front();
        s.events.pop_front();
      }
      const char* name = StatusName(ev);
      if (name == nullptr) continue;  // progress: shown on the line
      if (tty) std::fputs("\r\033[K", stdout);
      PrintLine(std::string(name) + (ev == STATUS_READY ? ": a child is up" :
                                     ev == STATUS_LOST ? ": the child is gone, the watchdog starts another" :
                                     ": the child reached the end"));
      if (ev == STATUS_FINISHED && !o.loop) reason = "the child finished";
      if (ev == STATUS_LOST) lostSinceKill = true;
      if (ev == STATUS_READY && lostSinceKill) {
        // A replacement child starts empty: give it the source again.
        lostSinceKill = false;
        if (!OpenAndRun(c, o, &error)) {
          reason = error;
          exitCode = 1;
        } else {
          PrintLine("playback goes on with the new child");
        }
      }
    }

    // Frames the host asked to keep.
    for (;;) {
      Frame f;
      {
        std::lock_guard<std::mutex> hold(s.keptLock);
        if (s.kept.empty()) break;
        f = std::move(s.kept.front());
        s.kept.pop_front();
      }
      std::string err;
      if (!o.framesOut.empty()) {
        char name[32];
        std::snprintf(name, sizeof(name), "%cframe_%06llu.png", kSep,
                      static_cast<unsigned long long>(f.number));
        if (!WriteRgbaPng(o.framesOut + name, f, &err)) PrintLine("cmdprocess: " + err, true);
      }
      if (saveN > 0 && f.number == static_cast<uint64_t>(saveN)) {
        if (WriteRgbaPng(savePath, f, &err)) {
          savedOne = true;
          if (tty) std::fputs("\r\033[K", stdout);
          PrintLine("saved frame " + std::to_string(saveN) + " (" + std::to_string(f.arg1) + "x" +
                    std::to_string(f.arg2) + ") to " + savePath);
        } else {
          PrintLine("cmdprocess: " + err, true);
          exitCode = 1;
        }
      }
    }

    const uint64_t frames = s.frames.load();
    const double elapsed = Seconds(start);
    if (o.pauseAt > 0 && !paused && frames >= static_cast<uint64_t>(o.pauseAt)) {
      paused = true;
      pausedAt = Clock::now();
      PrintLine(std::string("pause at frame ") + std::to_string(frames) + (c->Pause() ? "" : " (not acknowledged)"));
    }
    if (paused && !resumed && Seconds(pausedAt) >= o.resumeAfter) {
      resumed = true;
      PrintLine(std::string("resume") + (c->Run() ? "" : " (not acknowledged)"));
    }
    if (o.killAfter > 0 && !killed && elapsed >= o.killAfter) {
      killed = true;
      int n = KillChildrenOf(wchild);
      PrintLine("killed " + std::to_string(n) + " child process(es) from outside");
    }

    if (Seconds(lastRate) >= 0.5) {
      double dt = Seconds(lastRate);
      fps = (frames - lastFrames) / dt;
      mbps = (s.bytes.load() - lastBytes) / dt / 1e6;
      lastFrames = frames;
      lastBytes = s.bytes.load();
      lastRate = Clock::now();
    }
    const int32_t progress = s.lastProgress.load();
    char stats[160];
    std::snprintf(stats, sizeof(stats), "progress %d  frames %llu  %.1f fps  %.1f MB/s", progress,
                  static_cast<unsigned long long>(frames), fps, mbps);
    if (tty) {
      std::printf("\r\033[K%s %s", Bar(progress, 30).c_str(), stats);
      std::fflush(stdout);
    } else if (Seconds(lastLine) >= 1.0) {
      lastLine = Clock::now();
      PrintLine(stats);
    }

    if (reason.empty()) {
      if (gInterrupted.load()) reason = "interrupted";
      else if (o.maxFrames > 0 && frames >= static_cast<uint64_t>(o.maxFrames)) reason = "frame limit reached";
      else if (o.maxSeconds > 0 && elapsed >= o.maxSeconds) reason = "time limit reached";
    }
    if (!reason.empty()) {
      // Let a frame that is wanted but still queued be written first.
      std::lock_guard<std::mutex> hold(s.keptLock);
      if (s.kept.empty()) break;
    }
  }

  if (tty) std::fputs("\n", stdout);
  const double elapsed = Seconds(start);
  const uint64_t frames = s.frames.load();
  char summary[200];
  std::snprintf(summary, sizeof(summary), "%s: %llu frames in %.1f s (%.1f fps, %.1f MB/s)", reason.c_str(),
                static_cast<unsigned long long>(frames), elapsed, elapsed > 0 ? frames / elapsed : 0.0,
                elapsed > 0 ? s.bytes.load() / elapsed / 1e6 : 0.0);
  PrintLine(summary);
  c->Release();
  PrintLine("released the controller");
  if (saveN > 0 && !savedOne) {
    std::fprintf(stderr, "cmdprocess: frame %ld never arrived, nothing saved\n", saveN);
    exitCode = 1;
  }
  return exitCode;
}

}  // namespace cmdtool
