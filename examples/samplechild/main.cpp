// cmdp_samplechild: a child that plays video into the ring, written on the child library alone.
//
//   Open(path, value1, value2)  path: a .y4m file, "" or "pattern:WIDTHxHEIGHT" for the moving
//                               pattern; value1: frames per second (0: the file's, or 25);
//                               value2: frames of a pattern (0: endless). Not acknowledged when
//                               the source cannot be used (the reason goes to stderr).
//   Run / Pause / Stop          play at the frame rate / hold / hold and rewind
//   Seek(n)                     go to frame n      SetFlag(b)   loop at the end or not
//   SetValue(fps)               change the rate    Probe        answered at once
// Frames are RGBA with frameArg1 = width, frameArg2 = height, and progress = per mille of the
// source (the frame number for an endless pattern). CHILD_FINISHED at the end of a source that
// does not loop; CHILD_EXIT when the host is gone.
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

class Player {
 public:
  explicit Player(ktChildChannel& ch) : ch_(ch) {}

  void Serve(const ktChildCommand& cmd) {
    switch (cmd.code) {
      case CMD_OPEN:
        if (!Open(cmd.path, cmd.value1, cmd.value2)) return;  // not acknowledged
        break;
      case CMD_RUN:
        if (source_ && count_ != 0 && next_ >= count_) next_ = 0;
        playing_ = source_ != nullptr;
        due_ = Clock::now();
        break;
      case CMD_PAUSE: playing_ = false; break;
      case CMD_STOP: playing_ = false; next_ = 0; decoded_ = false; break;
      case CMD_SEEK: {
        const uint32_t n = static_cast<uint32_t>(std::max(cmd.value, 0));
        next_ = count_ != 0 ? std::min(n, count_ - 1) : n;
        decoded_ = false;  // a frame decoded for the old position is not this one
        break;
      }
      case CMD_SET_FLAG: loop_ = cmd.value != 0; break;
      case CMD_SET_VALUE: fps_ = cmd.value > 0 ? cmd.value : defaultFps_; break;
      default: break;  // CMD_PROBE and anything new: just answer
    }
    ch_.Acknowledge(cmd.code);
  }

  // How long the caller may wait for a command before the next frame is due.
  std::chrono::milliseconds Step() {
    if (!playing_) return std::chrono::milliseconds(20);
    const Clock::time_point now = Clock::now();
    if (now < due_) {
      return std::min(std::chrono::milliseconds(20),
                      std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now));
    }
    if (!decoded_) {
      std::string error;
      if (!source_->ReadFrame(next_, rgba_.data(), &error)) {
        std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
        playing_ = false;
        return std::chrono::milliseconds(20);
      }
      decoded_ = true;
    }
    const int32_t progress = count_ != 0 ? static_cast<int32_t>((next_ + 1) * 1000ull / count_)
                                         : static_cast<int32_t>(next_);
    const ktChildResult r =
        ch_.Publish(rgba_.data(), static_cast<uint32_t>(rgba_.size()), static_cast<int32_t>(width_),
                    static_cast<int32_t>(height_), progress, 0);
    if (r == ktChildResult::kTimeout) return std::chrono::milliseconds(2);  // the ring is full
    decoded_ = false;
    ++next_;
    // Keep the pace without a burst after a stall.
    due_ = std::max(due_ + Interval(), now - Interval());
    if (count_ != 0 && next_ >= count_) {
      if (loop_) {
        next_ = 0;
      } else {
        playing_ = false;
        ch_.ReportFinished(1000);
      }
    }
    return std::chrono::milliseconds(0);
  }

 private:
  bool Open(const std::string& path, int32_t fps, int32_t patternFrames) {
    std::string error;
    std::unique_ptr<sample::VideoSource> source =
        sample::OpenSource(path, static_cast<uint32_t>(std::max(patternFrames, 0)), &error);
    if (!source) {
      std::fprintf(stderr, "cmdp_samplechild: cannot open \"%s\": %s\n", path.c_str(), error.c_str());
      return false;
    }
    if (!source->Warning().empty()) {
      std::fprintf(stderr, "cmdp_samplechild: \"%s\": %s\n", path.c_str(), source->Warning().c_str());
    }
    // A new frame size needs a new picture section; the host follows it by its generation.
    if (source->FrameBytes() != ch_.FrameSize() &&
        !ch_.SwitchGeneration(ch_.Generation() + 1, source->FrameBytes(), kSlots, &error)) {
      std::fprintf(stderr, "cmdp_samplechild: %s\n", error.c_str());
      return false;
    }
    source_ = std::move(source);
    width_ = source_->Width();
    height_ = source_->Height();
    count_ = source_->FrameCount();
    rgba_.assign(source_->FrameBytes(), 0);
    defaultFps_ = source_->Fps() > 0 ? source_->Fps() : kDefaultFps;
    fps_ = fps > 0 ? fps : defaultFps_;
    next_ = 0;
    playing_ = false;
    decoded_ = false;
    return true;
  }

  Clock::duration Interval() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
  }

  ktChildChannel& ch_;
  std::unique_ptr<sample::VideoSource> source_;
  std::vector<uint8_t> rgba_;
  uint32_t width_ = 0, height_ = 0, count_ = 0, next_ = 0;
  double fps_ = kDefaultFps, defaultFps_ = kDefaultFps;
  bool playing_ = false, loop_ = false, decoded_ = false;
  Clock::time_point due_;
};

}  // namespace

int main() {
  ktChildChannel ch;
  std::string error;
  // Room for the default pattern until a source says otherwise.
  if (!ch.Attach(&error) || !ch.CreatePicture(320 * 240 * 4, kSlots, &error)) {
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
