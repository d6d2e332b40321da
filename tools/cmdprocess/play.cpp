// `cmdprocess play`: plays a source through a child with a live progress line.
//
// The sample child plays the built-in pattern and .y4m files, the decoding child everything else
// (--child names another). Before it asks a child for anything it checks what it can alone (the
// source, the folders it will write to). It brings a child up with Start first, so that a child that cannot stay up is seen
// for what it is, and not as a command that is never acknowledged. Every call that may block runs
// on a thread of its own while the main thread watches for Ctrl-C.
//
// A child lost in the middle of a source costs the frames it had not delivered yet, no more: the
// next child is given the source again and sent to the frame after the last one delivered (by the
// frame's number when the child sends one, else by counting). A frame on which a child is lost
// twice is skipped, and said so at the end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.h"
#include "ktChannelLimits.h"
#include "host.h"
#include "play.h"
#include "video.h"

namespace cmdtool {
namespace {

std::atomic<int> gSignal{0};
void OnSignal(int sig) {
  gSignal.store(sig);
#if defined(_WIN32)
  std::signal(sig, OnSignal);  // the runtime resets a handler once it has run
#endif
}
bool Interrupted() { return gSignal.load() != 0; }

#if defined(_WIN32)
constexpr const char* kSampleChild = "cmdp_samplechild.exe";
constexpr const char* kDecodingChild = "cmdp_avchild.exe";
constexpr char kSep = '\\';
#else
constexpr const char* kSampleChild = "cmdp_samplechild";
constexpr const char* kDecodingChild = "cmdp_avchild";
constexpr char kSep = '/';
#endif

// Launches in a row that must each end within their first second before play gives up on a
// child: two tell a child that cannot stay up from one that failed once, and take two seconds.
constexpr int kLaunchTries = 2;
// How long a controller call still under way when Ctrl-C comes may take to return. No call can be
// cut short, and the controller cannot be released under a call, so past this the tool ends the
// child from outside and leaves without releasing. A command answered at all is answered within
// milliseconds; Start returns at a child's first second, which may be that far away, and a little
// more on a loaded machine.
constexpr auto kCommandGrace = std::chrono::milliseconds(1000);
constexpr auto kStartGrace = std::chrono::milliseconds(2000);
// Time given to writing frames on each turn of the loop, so that events and Ctrl-C are still seen.
constexpr auto kWriteSlice = std::chrono::milliseconds(30);
// A call that fails sooner than this did not wait for an acknowledgement: it could not be sent.
constexpr double kNotSentSeconds = 0.05;
// How near to its limit a command that failed must have come to count as not answered.
constexpr double kLimitSlack = 0.1;
// How long to look for the loss of a child that has just counted as up, and, where ends are
// reported late, for the end of one that is gone.
constexpr auto kLostAfterReady = std::chrono::milliseconds(200);
constexpr const char* kResumeNote = "resume";
// Children lost one after another without a frame delivered in between (each skip costs two)
// after which playback gives up: a source on which every child dies ends in some seconds.
constexpr int kMaxLossesWithoutFrame = 10;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Fixed1(double v) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.1f", v);
  return b;
}

// Progress as ktFrameConvention.h defines it: per mille of a source with an end, shown as a
// percentage; the frame number of an endless one.
std::string Position(int32_t progress, bool endless) {
  if (endless) return "frame " + std::to_string(progress);
  progress = std::min(std::max(progress, 0), static_cast<int32_t>(KT_PROGRESS_FULL));
  return std::to_string(progress / 10) + "." + std::to_string(progress % 10) + "%";
}

std::string BarText(int32_t perMille, int width) {
  perMille = std::min(std::max(perMille, 0), static_cast<int32_t>(KT_PROGRESS_FULL));
  int filled = perMille * width / KT_PROGRESS_FULL;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

bool IsSampleChild(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == kSampleChild;
}

// The progress bar, redrawn in place on a terminal, and whole lines, which always start on a line
// of their own. Used from the main thread only.
class Output {
 public:
  explicit Output(bool tty) : tty_(tty) {}
  bool Tty() const { return tty_; }
  void Line(const std::string& text, bool toStderr = false) {
    ClearBar();
    PrintLine(text, toStderr);
  }
  void Bar(const std::string& text) {
    std::fputs(("\r\033[K" + text).c_str(), stdout);
    std::fflush(stdout);
    barShown_ = true;
  }
  void EndBar() {
    if (barShown_) std::fputs("\n", stdout);
    barShown_ = false;
  }

 private:
  void ClearBar() {
    if (!barShown_) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    barShown_ = false;
  }
  bool tty_;
  bool barShown_ = false;
};

class Session {
 public:
  Session(ktCmdProcess* c, const PlayOptions& o, const std::string& child, Output& out)
      : c_(c), o_(o), wchild_(Widen(child)), out_(out),
        endless_(sample::IsPatternSource(o.source) && o.patternFrames == 0) {}

  int Play(long saveN, const std::string& savePath);

 private:
  // Runs `fn` (a call on the controller that may block) on a thread of its own and returns its
  // result; `what` says what it waits for, should the tool have to leave without it.
  template <typename F>
  auto Blocking(const std::string& what, Clock::duration grace, F fn) -> decltype(fn()) {
    decltype(fn()) result{};
    std::atomic<bool> done{false};
    std::thread call([&] {
      result = fn();
      done.store(true);
    });
    bool noticed = false;
    Clock::time_point interruptedAt;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!Interrupted()) continue;
      if (!noticed) {
        noticed = true;
        interruptedAt = Clock::now();
      } else if (Clock::now() - interruptedAt >= grace) {
        LeaveNow(what);
      }
    }
    call.join();
    return result;
  }

  [[noreturn]] void LeaveNow(const std::string& what) {
    const int killed = KillChildrenOf(wchild_);
    out_.Line("cmdprocess: interrupted while " + what + ": ended " + std::to_string(killed) +
                  " child process(es) from outside and left without releasing the controller "
                  "(it cannot be released while that call waits)",
              true);
    std::fflush(nullptr);
    std::_Exit(128 + gSignal.load());
  }

  // One playback's own state, from Begin to Finish.
  struct Run {
    Clock::time_point start;
    int exitCode = 0;
    std::string reason;  // why playback ends; empty while it goes on
    bool interruptSeen = false, killed = false, pausedOnce = false, resumed = false;
    bool savedOne = false, ended = false;
    bool writeFailed = false;  // a frame could not be written, and was said so
    uint64_t endFrames = 0, endBytes = 0;
    double endElapsed = 0;
    Clock::time_point pausedAt;
    Clock::time_point lastLine, lastRate;
    uint64_t lastFrames = 0, lastBytes = 0;
    double fps = 0, mbps = 0;
  };

  // The steps of Play: bring a child up and give it the source (false: the tool leaves with 1,
  // the controller released); then, each pass, the scripted pause and resume, the writer's hold,
  // writing what was kept, the scripted kill, the progress line, and whether playback has ended;
  // last the summary, the release and the exit code.
  bool Begin();
  std::string ScriptedPause(Run* r, uint64_t frames);
  void FollowWriter();
  void WriteOrStopKeeping(Run* r, long saveN, const std::string& savePath);
  void ShowProgress(Run* r, uint64_t frames);
  bool Ended(Run* r, uint64_t frames, double elapsed);
  int Finish(const Run& r, long saveN);

  bool BringUp(std::string* error);
  bool StaysUp(uint64_t lost0);
  template <typename F>
  bool Command(const char* name, F fn, std::string* error);
  bool OpenAndRun(int64_t from, bool careful, std::string* error);
  void Resume(std::string* reason, int* exitCode);
  void Recover(std::string* reason, int* exitCode);
  void ReportSkipped();
  void HandleEvents(std::string* reason, int* exitCode);
  bool WriteFrames(long saveN, const std::string& savePath, bool* savedOne, std::string* error);
  void Hold(const std::string& note);

  ktCmdProcess* c_;
  const PlayOptions& o_;
  const std::wstring wchild_;
  Output& out_;
  const bool endless_;
  bool childUp_ = false;     // a child is up and has been given the source
  bool needsReopen_ = false;  // the child was lost: the next one needs the source again
  size_t endsSeen_ = 0;       // State().ends reported so far
  bool userHeld_ = false;    // --pause-at holds the child
  bool writerHeld_ = false;  // the frame writer holds the child
  bool held_ = false;        // the child was last told to pause
  bool saidWriterHold_ = false;
  bool finishSaid_ = false;
  uint64_t writeUpTo_ = UINT64_MAX;  // frames past the end of playback are not written
  // Where the current child was sent, and the frames counted before it was.
  int64_t startAt_ = 0;
  uint64_t framesAtOpen_ = 0;
  int64_t resumeAt_ = 0;     // where the next child goes
  int64_t lostAt_ = -1;      // the frame the last loss came before, and how often it did
  int lostTimes_ = 0;
  int lossesWithoutFrame_ = 0;
  std::vector<std::pair<int64_t, int64_t>> skipped_;  // first and last, in order
};

// After a ready: false when the child turns out to be gone already. Start returns as soon as the
// child counts as up, and a child that vanished within its first second is reported lost by the
// same pass of the worker just after; where the tool can see the ended child itself, it knows at
// once. The wait only saves the slower way of finding out (a command that is never answered).
bool Session::StaysUp(uint64_t lost0) {
  HostState& s = State();
  const Clock::time_point until = Clock::now() + kLostAfterReady;
  for (;;) {
    if (s.lostCount.load() != lost0 || NoteEndedChildren() != 0) return false;
    if (EndedChildrenVisible() || Clock::now() >= until) return c_->IsRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts a child and waits until it has been up for a second, up to kLaunchTries times. False
// with what was seen when none stayed up.
bool Session::BringUp(std::string* error) {
  HostState& s = State();
  const size_t ends0 = EndCount();
  int cameUp = 0;
  for (int i = 0; i < kLaunchTries; ++i) {
    const uint64_t ready0 = s.readyCount.load(), lost0 = s.lostCount.load();
    Blocking("waiting for a child to come up", kStartGrace, [this] {
      // The worker of a child that has just gone may still be taking its channel down; Start
      // launches nothing until it has ended.
      while (c_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return c_->Start();
    });
    if (Interrupted()) return false;
    const bool ready = s.readyCount.load() != ready0;
    if (ready && StaysUp(lost0)) {
      childUp_ = true;
      return true;
    }
    if (ready) ++cameUp;
    NoteEndedChildren();
  }
  // Where ends are reported a moment later, give the last one that moment.
  const Clock::time_point until = Clock::now() + kLostAfterReady;
  while (!EndedChildrenVisible() && EndCount() - ends0 < static_cast<size_t>(kLaunchTries) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NoteEndedChildren();
  }
  const std::string how = EndsSince(ends0);
  const std::string tries = std::to_string(kLaunchTries);
  if (cameUp == 0) {
    *error = "no child came up in " + tries +
             " tries: it could not be launched, or it said it was leaving within its first second";
  } else {
    *error = "the child did not stay up: each of its " + tries + " launches ended within about a second";
  }
  if (!how.empty()) *error += " (" + how + ")";
  const std::string sandbox = SandboxSummary(c_);
  if (!sandbox.empty()) *error += " (" + sandbox + ")";
  return false;
}

// How long the library waits for the acknowledgement of the command `name`; 0 when not known.
double AckLimitSeconds(const std::string& name) {
  if (name == "open") return ACK_LIMIT_OPEN_MS / 1000.0;
  if (name == "run") return ACK_LIMIT_RUN_MS / 1000.0;
  if (name == "pause") return ACK_LIMIT_PAUSE_MS / 1000.0;
  if (name == "stop") return ACK_LIMIT_STOP_MS / 1000.0;
  if (name == "seek") return ACK_LIMIT_SEEK_MS / 1000.0;
  return 0;
}

// Runs one command that is acknowledged or not; false with what was seen when it was not.
template <typename F>
bool Session::Command(const char* name, F fn, std::string* error) {
  HostState& s = State();
  const uint64_t lost0 = s.lostCount.load();
  const size_t ends0 = EndCount();
  const Clock::time_point t0 = Clock::now();
  if (Blocking(std::string("waiting for the child to acknowledge ") + name, kCommandGrace, fn)) return true;
  const double took = Seconds(t0);
  // A child that let the whole limit pass was ended by the library for it: the loss that follows
  // is that end, however soon it is seen.
  const double limit = AckLimitSeconds(name);
  const bool ranOut = limit > 0 && took >= limit - kLimitSlack;
  if (s.lostCount.load() != lost0 && !ranOut) {
    NoteEndedChildren();
    // The first end is the lost child's; a replacement the library ended for the missed
    // acknowledgement may follow.
    const std::string how = FirstEndSince(ends0);
    *error = std::string("the child left while ") + name + " waited for its acknowledgement" +
             (how.empty() ? "" : " (" + how + ")");
  } else if (took < kNotSentSeconds) {
    *error = std::string(name) + " could not be sent: no child was there to take it";
  } else {
    *error = std::string("the child did not acknowledge ") + name + " within " + Fixed1(took) + " s";
    if (std::string(name) == "open") {
      *error += ", so the library ended it (a child refuses a source by not answering; what it "
                "printed above may say why)";
    }
  }
  return false;
}

// Gives the child the source, sends it to frame `from` (none when below 0) and runs it; false
// with the reason when the child did not take it. `careful` after a loss: for a file, Open's
// second value is 1, which asks the decoding child to go one frame at a time, so that the next
// loss tells on which frame it came (for a pattern the value is its length, as always; the
// sample child gives a file's value no meaning).
bool Session::OpenAndRun(int64_t from, bool careful, std::string* error) {
  const std::wstring source = Widen(o_.source);
  startAt_ = std::max<int64_t>(from, 0);
  framesAtOpen_ = State().frames.load();
  State().lastNumber.store(-1);
  const int32_t value2 = sample::IsPatternSource(o_.source) ? o_.patternFrames : careful ? 1 : 0;
  if (!Command("open", [&] { return c_->Open(source.c_str(), o_.fps, 0, value2, 0) == 1; }, error)) {
    return false;
  }
  std::string warning;
  if (o_.loop && !Command("the loop flag", [&] { return c_->SetFlag(true) == 1; }, &warning)) {
    out_.Line("warning: " + warning);
  }
  if (from >= 0 && !Command("seek", [&] { return c_->Seek(static_cast<int32_t>(from), 0) == 1; },
                            &warning)) {
    out_.Line("warning: " + warning);
  }
  if (!Command("run", [&] { return c_->Run(); }, error)) return false;
  held_ = false;
  return true;
}

// Status events, in order, as they came.
void Session::HandleEvents(std::string* reason, int* exitCode) {
  HostState& s = State();
  for (;;) {
    int32_t ev;
    {
      std::lock_guard<std::mutex> hold(s.eventLock);
      if (s.events.empty()) break;
      ev = s.events.front();
      s.events.pop_front();
    }
    if (ev == STATUS_READY) {
      // A second ready for the same child comes when the library's watchdog first starts.
      if (childUp_) continue;
      childUp_ = true;
      out_.Line("ready: a child is up");
      if (needsReopen_ && reason->empty()) Resume(reason, exitCode);
    } else if (ev == STATUS_LOST) {
      childUp_ = false;
      needsReopen_ = true;
      NoteEndedChildren();  // an end reported a moment after the loss
      const std::string how = EndsSince(endsSeen_);
      endsSeen_ = EndCount();
      out_.Line("lost: the child is gone" + (how.empty() ? "" : " (" + how + ")") +
                ", the watchdog starts another");
      if (reason->empty()) Recover(reason, exitCode);
    } else if (ev == STATUS_FINISHED) {
      // A child sent on (the writer lets it go) once it is at the end reports the end again.
      if (finishSaid_) continue;
      finishSaid_ = true;
      out_.Line("finished: the child reached the end");
      if (!o_.loop && reason->empty()) *reason = "the child finished";
    }
  }
}

// After a loss: where the next child goes. The frame after the last one delivered, unless a child
// was lost before it already, with nothing delivered since: then that frame is skipped.
void Session::Recover(std::string* reason, int* exitCode) {
  const uint64_t since = State().frames.load() - framesAtOpen_;
  int64_t at = startAt_;
  if (since > 0) {
    const int64_t number = State().lastNumber.load();
    at = (number >= 0 ? number : startAt_ + static_cast<int64_t>(since) - 1) + 1;
    lossesWithoutFrame_ = 0;
  }
  ++lossesWithoutFrame_;
  if (at == lostAt_) {
    ++lostTimes_;
  } else {
    lostAt_ = at;
    lostTimes_ = 1;
  }
  resumeAt_ = at;
  if (lostTimes_ >= 2) {
    if (!skipped_.empty() && skipped_.back().second + 1 == at) {
      skipped_.back().second = at;
    } else {
      skipped_.emplace_back(at, at);
    }
    resumeAt_ = at + 1;
    lostAt_ = -1;
    lostTimes_ = 0;
    out_.Line("frame " + std::to_string(at) + " skipped: the child was lost twice on it");
  }
  if (lossesWithoutFrame_ >= kMaxLossesWithoutFrame) {
    *reason = "the child was lost " + std::to_string(lossesWithoutFrame_) +
              " times in a row without delivering a frame; the rest of the source from frame " +
              std::to_string(resumeAt_) + " is not played";
    *exitCode = 1;
  }
}

// A replacement child starts empty: gives it the source again, at the frame Recover chose. A
// child lost while it is given the source is recovered from as any other.
void Session::Resume(std::string* reason, int* exitCode) {
  needsReopen_ = false;
  const uint64_t lost0 = State().lostCount.load();
  std::string error;
  if (OpenAndRun(resumeAt_, true, &error)) {
    out_.Line("playback goes on with the new child from frame " + std::to_string(resumeAt_));
  } else if (State().lostCount.load() != lost0) {
    out_.Line("warning: " + error);
  } else {
    *reason = error;
    *exitCode = 1;
  }
}

void Session::ReportSkipped() {
  for (const auto& range : skipped_) {
    if (range.first == range.second) {
      out_.Line("frame " + std::to_string(range.first) + " skipped: the decoder crashed on it", true);
    } else {
      // The en dash, as a range is written.
      out_.Line("frames " + std::to_string(range.first) + "\u2013" + std::to_string(range.second) +
                    " skipped: the decoder crashed on them",
                true);
    }
  }
}

// Writes the frames that are waiting, for at most kWriteSlice. False with the reason when one
// could not be written.
bool Session::WriteFrames(long saveN, const std::string& savePath, bool* savedOne, std::string* error) {
  HostState& s = State();
  const Clock::time_point until = Clock::now() + kWriteSlice;
  while (Clock::now() < until) {
    Frame f;
    {
      std::lock_guard<std::mutex> hold(s.keptLock);
      if (s.kept.empty()) break;
      f = std::move(s.kept.front());
      s.kept.pop_front();
      s.keptBytes.fetch_sub(f.bytes.size());
    }
    if (f.number > writeUpTo_) continue;
    if (!o_.framesOut.empty()) {
      char name[32];
      std::snprintf(name, sizeof(name), "%cframe_%06llu.png", kSep, static_cast<unsigned long long>(f.number));
      if (!WriteRgbaPng(o_.framesOut + name, f, error)) return false;
    }
    if (saveN > 0 && f.number == static_cast<uint64_t>(saveN)) {
      if (!WriteRgbaPng(savePath, f, error)) return false;
      *savedOne = true;
      out_.Line("saved frame " + std::to_string(saveN) + " (" + std::to_string(f.arg1) + "x" +
                std::to_string(f.arg2) + ") to " + savePath);
    }
  }
  return true;
}

// Tells the child to pause or to run when what holds it has changed, and prints `note` (a
// --pause-at line, or the writer's) with the outcome.
void Session::Hold(const std::string& note) {
  const bool want = userHeld_ || writerHeld_;
  std::string error;
  bool ok = true;
  if (want != held_ && childUp_) {
    ok = want ? Command("pause", [this] { return c_->Pause(); }, &error)
              : Command("run", [this] { return c_->Run(); }, &error);
    // Not acknowledged, the child has been ended; its replacement is opened and run afresh.
    held_ = want;
  }
  if (note.empty()) {
    if (!ok) out_.Line("warning: " + error);
  } else if (!ok) {
    out_.Line(note + " (" + error + ")");
  } else if (want && !userHeld_ && note == kResumeNote) {
    out_.Line(note + " (the child stays paused until the frames waiting are written)");
  } else {
    out_.Line(note);
  }
}

int Session::Play(long saveN, const std::string& savePath) {
  Run r;
  r.start = Clock::now();
  if (!Begin()) return 1;
  r.lastLine = r.lastRate = Clock::now();  // the rates and lines count from the child's start
  for (;;) {
    if (Interrupted() && !r.interruptSeen) {
      r.interruptSeen = true;
      if (r.reason.empty()) r.reason = "interrupted";
      r.exitCode = 128 + gSignal.load();
    }
    HandleEvents(&r.reason, &r.exitCode);
    const uint64_t frames = State().frames.load();
    const double elapsed = Seconds(r.start);
    const std::string note = ScriptedPause(&r, frames);
    FollowWriter();
    if (r.reason.empty()) Hold(note);
    WriteOrStopKeeping(&r, saveN, savePath);
    if (o_.killAfter > 0 && !r.killed && elapsed >= o_.killAfter) {
      r.killed = true;
      int n = KillChildrenOf(wchild_);
      out_.Line("killed " + std::to_string(n) + " child process(es) from outside");
    }
    ShowProgress(&r, frames);
    if (Ended(&r, frames, elapsed)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Finish(r, saveN);
}

bool Session::Begin() {
  HostState& s = State();
  std::string error;
  if (!BringUp(&error)) {
    if (Interrupted()) return true;  // the loop says so and leaves
    out_.Line("cmdprocess: " + error, true);
    c_->Release();
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(s.eventLock);
    s.events.clear();  // this child's ready: said here
  }
  out_.Line("ready: a child is up");
  const std::string sandbox = SandboxSummary(c_);
  if (!sandbox.empty()) out_.Line(sandbox);
  endsSeen_ = EndCount();
  if (!Interrupted() && !OpenAndRun(o_.seek, false, &error) && !Interrupted()) {
    out_.Line("cmdprocess: " + error, true);
    c_->Release();
    return false;
  }
  return true;
}

std::string Session::ScriptedPause(Run* r, uint64_t frames) {
  std::string note;
  if (o_.pauseAt > 0 && !r->pausedOnce && frames >= static_cast<uint64_t>(o_.pauseAt)) {
    r->pausedOnce = userHeld_ = true;
    r->pausedAt = Clock::now();
    note = "pause at frame " + std::to_string(frames);
  }
  if (userHeld_ && !r->resumed && Seconds(r->pausedAt) >= o_.resumeAfter) {
    r->resumed = true;
    userHeld_ = false;
    note = kResumeNote;
  }
  return note;
}

void Session::FollowWriter() {
  HostState& s = State();
  // The writer holds the child once KeptPauseAt is waiting, and lets it go when everything has
  // been written.
  {
    std::lock_guard<std::mutex> hold(s.keptLock);
    if (!writerHeld_ && s.keptBytes.load() >= KeptPauseAt(s.keptFrameSize.load())) {
      writerHeld_ = true;
    } else if (writerHeld_ && s.kept.empty()) {
      writerHeld_ = false;
    }
  }
  if (writerHeld_ && !saidWriterHold_) {
    saidWriterHold_ = true;
    out_.Line("frames come faster than they can be written: the child is paused while the writer "
              "catches up");
  }
}

void Session::WriteOrStopKeeping(Run* r, long saveN, const std::string& savePath) {
  HostState& s = State();
  std::string error;
  if (WriteFrames(saveN, savePath, &r->savedOne, &error)) return;
  out_.Line("cmdprocess: " + error, true);
  r->writeFailed = true;
  if (r->reason.empty()) r->reason = "a frame could not be written";
  if (r->exitCode == 0) r->exitCode = 1;
  s.keepAll.store(false);
  s.keepFrame.store(0);
  std::lock_guard<std::mutex> hold(s.keptLock);
  s.kept.clear();
  s.keptBytes.store(0);
}

void Session::ShowProgress(Run* r, uint64_t frames) {
  HostState& s = State();
  if (Seconds(r->lastRate) >= 0.5) {
    double dt = Seconds(r->lastRate);
    r->fps = (frames - r->lastFrames) / dt;
    r->mbps = (s.bytes.load() - r->lastBytes) / dt / 1e6;
    r->lastFrames = frames;
    r->lastBytes = s.bytes.load();
    r->lastRate = Clock::now();
  }
  const int32_t progress = s.lastProgress.load();
  char stats[200];
  std::snprintf(stats, sizeof(stats), "progress %s  frames %llu  %.1f fps  %.1f MB/s",
                Position(progress, endless_).c_str(), static_cast<unsigned long long>(frames),
                r->fps, r->mbps);
  if (out_.Tty()) {
    out_.Bar(endless_ ? stats : BarText(progress, 30) + " " + stats);
  } else if (Seconds(r->lastLine) >= 1.0) {
    r->lastLine = Clock::now();
    out_.Line(stats);
  }
}

bool Session::Ended(Run* r, uint64_t frames, double elapsed) {
  HostState& s = State();
  if (r->reason.empty()) {
    if (o_.maxFrames > 0 && frames >= static_cast<uint64_t>(o_.maxFrames)) {
      r->reason = "frame limit reached";
    } else if (o_.maxSeconds > 0 && elapsed >= o_.maxSeconds) {
      r->reason = "time limit reached";
    }
  }
  if (r->reason.empty()) return false;
  if (!r->ended) {
    // Playback ends here: nothing more is kept, and the summary counts what came until now.
    // A frame counted by now was kept first if it was wanted; one kept while this runs is
    // past the end, and not written.
    r->ended = true;
    s.keepAll.store(false);
    s.keepFrame.store(0);
    r->endFrames = s.frames.load();
    r->endBytes = s.bytes.load();
    r->endElapsed = Seconds(r->start);
    writeUpTo_ = r->endFrames;
  }
  // What is waiting is written first, unless Ctrl-C asked to leave.
  std::lock_guard<std::mutex> hold(s.keptLock);
  return s.kept.empty() || Interrupted();
}

int Session::Finish(const Run& r, long saveN) {
  HostState& s = State();
  int exitCode = r.exitCode;
  out_.EndBar();
  char summary[200];
  std::snprintf(summary, sizeof(summary), "%s: %llu frames in %.1f s (%.1f fps, %.1f MB/s)",
                r.reason.c_str(), static_cast<unsigned long long>(r.endFrames), r.endElapsed,
                r.endElapsed > 0 ? r.endFrames / r.endElapsed : 0.0,
                r.endElapsed > 0 ? r.endBytes / r.endElapsed / 1e6 : 0.0);
  out_.Line(summary);
  c_->Release();
  out_.Line("released the controller");
  ReportSkipped();
  if (!skipped_.empty() && exitCode == 0) exitCode = 1;
  const uint64_t dropped = s.dropped.load();
  if (dropped > 0) {
    out_.Line("cmdprocess: " + std::to_string(dropped) + " frame(s) were not written: they came while " +
                  std::to_string(KeptLimit(s.keptFrameSize.load()) >> 20) +
                  " MiB of frames were waiting to be written, and the child had not paused",
              true);
    if (exitCode == 0) exitCode = 1;
  }
  if (saveN > 0 && !r.savedOne && !r.writeFailed && !Interrupted()) {
    out_.Line("cmdprocess: frame " + std::to_string(saveN) + " never arrived, nothing saved", true);
    if (exitCode == 0) exitCode = 1;
  }
  return exitCode;
}

}  // namespace

int Play(const PlayOptions& o) {
  const bool sampleSource = o.source.empty() || IsSampleSource(o.source);
  std::string child =
      o.child.empty() ? SelfDirectory() + kSep + (sampleSource ? kSampleChild : kDecodingChild) : o.child;
  if (o.child.empty() && !sampleSource && !FileExists(child)) {
    std::fprintf(stderr,
                 "cmdprocess: cannot play '%s': it is not a .y4m file, and the decoding child that "
                 "plays other files is not beside the tool (%s; it is built on Linux, with FFmpeg's "
                 "libraries); --child names another child\n",
                 o.source.c_str(), child.c_str());
    return 2;
  }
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

  // What can be checked without a child, before one is started.
  std::string problem = SourceProblem(o.source, IsSampleChild(child));
  if (!problem.empty()) {
    std::fprintf(stderr, "cmdprocess: cannot play '%s': %s\n", o.source.c_str(), problem.c_str());
    return 2;
  }
  if (!o.framesOut.empty() && !(problem = FolderProblem(o.framesOut)).empty()) {
    std::fprintf(stderr, "cmdprocess: cannot write frames to %s: %s\n", o.framesOut.c_str(), problem.c_str());
    return 2;
  }
  if (saveN > 0 && !(problem = FileProblem(savePath)).empty()) {
    std::fprintf(stderr, "cmdprocess: cannot write %s: %s\n", savePath.c_str(), problem.c_str());
    return 2;
  }

  HostState& s = State();
  s.keepFrame.store(static_cast<uint64_t>(saveN));
  s.keepAll.store(!o.framesOut.empty());
  s.keepUpTo.store(o.maxFrames > 0 ? static_cast<uint64_t>(o.maxFrames) : 0);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  int makeExit = 0;
  ktCmdProcess* c = MakeController(child, &makeExit);
  if (c == nullptr) return makeExit;
  if (o.sandbox) {
    // The child reads its source and nothing else of the user's.
    std::vector<std::string> grants;
    if (!o.source.empty() && o.source.rfind("pattern:", 0) != 0) grants.push_back(o.source);
    if (!ApplySandbox(c, grants)) {
      State().controller.store(nullptr);
      c->Release();
      return 2;
    }
  }

  Output out(StdoutIsTerminal());
  out.Line("starting " + child);
  Session session(c, o, child, out);
  return session.Play(saveN, savePath);
}

}  // namespace cmdtool
