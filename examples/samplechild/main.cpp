// cmdp_samplechild: a child that plays video into the ring, written on the child library alone.
//
//   Open(path, value1, value2)  path: a .y4m file, "" or "pattern:WIDTHxHEIGHT" for the moving
//                               pattern; value1: frames per second (0: the file's, or 25);
//                               value2: frames of a pattern (0: endless). Not acknowledged when
//                               the source cannot be used (the reason goes to stderr). Answered
//                               within about 100 ms whatever the file's length: what is not
//                               indexed by then is indexed afterwards, between commands
//   Run / Pause / Stop          play on at the frame rate / hold / hold and rewind; at the end
//                               Run finishes again at once (Stop or Seek first plays it again)
//   Seek(n)                     go to frame n      SetFlag(b)   loop at the end or not
//   SetValue(fps)               change the rate    Probe        answered at once
// Frames follow ktFrameConvention.h (RGBA, width, height, per mille or the frame number).
// CHILD_FINISHED at the end of a source that does not loop; CHILD_EXIT when the host is gone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ktChildChannel.h"
#include "video.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kDefaultFps = 25;
constexpr uint32_t kSlots = 4;
constexpr auto kHostCheck = std::chrono::milliseconds(250);
// A file still being indexed gets this much of it between two looks for a command: far below
// the shortest command limit (100 ms).
constexpr uint32_t kIndexSliceMs = 5;
// How long the answer to the first command after CHILD_FINISHED waits for the host to take the
// finish (an answer written over it would replace it unread); half the shortest command limit.
constexpr uint32_t kFinishTakenMs = 50;

class Player {
 public:
  explicit Player(ktChildChannel& ch) : ch_(ch) {}

  void Serve(const ktChildCommand& cmd) {
    switch (cmd.code) {
      case CMD_OPEN:
        if (!Open(cmd.path, cmd.value1, cmd.value2)) return;  // not acknowledged
        break;
      case CMD_RUN:
        // Goes on from where playback stands; at the end, that is the end again, reported once
        // more. A host that holds the child around its last frame (Pause, then Run) must not get
        // the source a second time, nor wait for an end whose report an answer replaced.
        playing_ = source_ != nullptr;
        due_ = Clock::now();
        break;
      case CMD_PAUSE: playing_ = false; break;
      case CMD_STOP: playing_ = false; next_ = 0; sought_ = false; decoded_ = false; break;
      case CMD_SEEK:
        // Frame n exactly, or the last one when there are fewer; a file not indexed that far yet
        // is answered now and settled once the index gets there.
        next_ = static_cast<uint32_t>(std::max(cmd.value, 0));
        sought_ = source_ != nullptr;
        decoded_ = false;  // a frame decoded for the old position is not this one
        SettleSeek();
        break;
      case CMD_SET_FLAG: loop_ = cmd.value != 0; break;
      case CMD_SET_VALUE: fps_ = cmd.value > 0 ? cmd.value : defaultFps_; break;
      default: break;  // CMD_PROBE and anything new: just answer
    }
    ch_.Acknowledge(cmd.code, finishUnread_ ? kFinishTakenMs : 0);
    finishUnread_ = false;
  }

  // How long the caller may wait for a command before the next frame is due. While a file is
  // still being indexed each call indexes a slice of it, and the answer is 0.
  std::chrono::milliseconds Step() {
    const bool indexing = source_ && !source_->Indexed() && !IndexSlice();
    const std::chrono::milliseconds idle(indexing ? 0 : 20);
    if (!playing_) return idle;
    const Clock::time_point now = Clock::now();
    if (now < due_) {
      return std::min(idle, std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now));
    }
    if (!decoded_) {
      SettleSeek();
      const Place place = Where(next_);
      if (place == kNotYet) return std::chrono::milliseconds(0);  // a later slice gets there
      if (place == kPastEnd) {
        // The end, found only once the frame before it had gone out.
        EndOfSource();
        if (!playing_) return idle;
      }
      std::string error;
      if (!source_->ReadFrame(next_, rgba_.data(), &error)) {
        std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
        playing_ = false;
        return idle;
      }
      decoded_ = true;
    }
    const int32_t progress = source_->Progress(next_);
    const ktChildResult r =
        ch_.Publish(rgba_.data(), static_cast<uint32_t>(rgba_.size()), static_cast<int32_t>(width_),
                    static_cast<int32_t>(height_), progress, 0);
    if (r == ktChildResult::kTimeout) return std::chrono::milliseconds(2);  // the ring is full
    decoded_ = false;
    ++next_;
    // Keep the pace without a burst after a stall.
    due_ = std::max(due_ + Interval(), now - Interval());
    // When the index has not got that far, a later step finds the end.
    if (Where(next_) == kPastEnd) EndOfSource();
    return std::chrono::milliseconds(0);
  }

 private:
  enum Place { kHere, kPastEnd, kNotYet };

  // Where frame n is, as far as the index knows.
  Place Where(uint32_t n) const {
    const uint32_t count = source_->FrameCount();
    if (count == 0 || n < count) return kHere;  // 0: endless
    return source_->Indexed() ? kPastEnd : kNotYet;
  }

  // A Seek past the frames found so far is settled once the index tells whether it is past the end.
  void SettleSeek() {
    if (!sought_) return;
    const Place place = Where(next_);
    if (place == kNotYet) return;
    if (place == kPastEnd) next_ = source_->FrameCount() - 1;
    sought_ = false;
  }

  void EndOfSource() {
    if (loop_) {
      next_ = 0;
    } else {
      playing_ = false;
      ch_.ReportFinished(1000);
      finishUnread_ = true;
    }
  }

  // One slice of the index; true once it is complete.
  bool IndexSlice() {
    const bool done = source_->Index(kIndexSliceMs);
    if (done) ReportWarning();
    return done;
  }

  void ReportWarning() {
    if (source_->Indexed() && !source_->Warning().empty()) {
      std::fprintf(stderr, "cmdp_samplechild: \"%s\": %s\n", path_.c_str(),
                   source_->Warning().c_str());
    }
  }

  bool Open(const std::string& path, int32_t fps, int32_t patternFrames) {
    std::string error;
    std::unique_ptr<sample::VideoSource> source =
        sample::OpenSource(path, static_cast<uint32_t>(std::max(patternFrames, 0)), &error);
    if (!source) {
      std::fprintf(stderr, "cmdp_samplechild: cannot open \"%s\": %s\n", path.c_str(), error.c_str());
      return false;
    }
    // A new frame size needs a new picture section; the host follows it by its generation.
    if (source->FrameBytes() != ch_.FrameSize() &&
        !ch_.SwitchGeneration(ch_.Generation() + 1, source->FrameBytes(), kSlots, &error)) {
      std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
      return false;
    }
    source_ = std::move(source);
    path_ = path;
    ReportWarning();
    width_ = source_->Width();
    height_ = source_->Height();
    rgba_.assign(source_->FrameBytes(), 0);
    defaultFps_ = source_->Fps() > 0 ? source_->Fps() : kDefaultFps;
    fps_ = fps > 0 ? fps : defaultFps_;
    next_ = 0;
    playing_ = false;
    decoded_ = false;
    sought_ = false;
    return true;
  }

  Clock::duration Interval() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
  }

  ktChildChannel& ch_;
  std::unique_ptr<sample::VideoSource> source_;
  std::string path_;
  std::vector<uint8_t> rgba_;
  uint32_t width_ = 0, height_ = 0, next_ = 0;
  double fps_ = kDefaultFps, defaultFps_ = kDefaultFps;
  bool playing_ = false, loop_ = false, decoded_ = false;
  bool sought_ = false;  // next_ is a Seek's frame, not yet checked against the end
  bool finishUnread_ = false;  // CHILD_FINISHED is the last report, perhaps not taken yet
  Clock::time_point due_;
};

}  // namespace

int main() {
  ktChildChannel ch;
  std::string error;
  // Room for the default pattern until a source says otherwise.
  if (!ch.Attach(&error)) {
    std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
    return CHILD_EXIT_NO_CHANNEL;
  }
  if (!ch.CreatePicture(320 * 240 * 4, kSlots, &error)) {
    std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
    return 2;
  }
  Player player(ch);
  Clock::time_point hostChecked = Clock::now();
  for (;;) {
    if (Clock::now() - hostChecked >= kHostCheck) {
      hostChecked = Clock::now();
      if (!ch.HostAlive()) break;
    }
    ktChildCommand cmd;
    switch (ch.WaitCommand(static_cast<uint32_t>(player.Step().count()), &cmd, &error)) {
      case ktChildResult::kOk: player.Serve(cmd); break;
      case ktChildResult::kTimeout: break;
      case ktChildResult::kRejected:
        std::fprintf(stderr, "cmdp_samplechild: refused a command: %s\n", error.c_str());
        break;
      case ktChildResult::kFailed:
        std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
        ch.ReportExit();
        return 1;
    }
  }
  ch.ReportExit();
  return 0;
}
