// cmdp_avchild: a child that decodes any video FFmpeg's libraries read into the ring, written on
// the child library and those libraries alone. A decoder may crash on a damaged file; this one
// runs in its own process so that only it does.
//
//   Open(path, value1, value2)  path: any file with a video stream; value1: frames per second
//                               (0: the file's, or 25; below 0: as fast as the host takes them);
//                               value2: 1 after a crash on this file: decode on one thread and
//                               let the host take each frame before the next is decoded, so that
//                               a crash comes with every frame before it delivered and a host
//                               knows which frame it came on (slower; 0: the usual way). Not
//                               acknowledged when the file cannot be read
//                               (the reason goes to stderr). Answered once the file's header and
//                               decoder are open; its frames are indexed afterwards, between
//                               commands
//   Run / Pause / Stop          play on at the frame rate / hold / hold and rewind; at the end
//                               Run finishes again at once (Stop or Seek first plays it again)
//   Seek(n)                     frame n exactly, in display order (past the last: the end, and
//                               Run finishes at once); answered at once, done while playing
//   SetFlag(b)                  loop at the end or not
//   SetValue(fps)               change the rate, as value1      Probe    answered at once
// Frames follow ktFrameConvention.h (RGBA, width, height, per mille), each with the trailer that
// gives its number in the file. CHILD_FINISHED at the end of a file that does not loop;
// CHILD_EXIT when the host is gone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "ktChildChannel.h"

#if defined(CMDP_AVCHILD_TEST_HOOKS)
#include <set>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kDefaultFps = 25;
constexpr uint32_t kSlots = 4;
constexpr auto kHostCheck = std::chrono::milliseconds(250);
// Opening gets at most this share of the open command's limit; a file whose header takes longer
// to read is refused.
constexpr uint32_t kOpenBudgetMs = ACK_LIMIT_OPEN_MS / 2;
// Work done between two looks for a command: far below the shortest command limit (100 ms).
constexpr uint32_t kIndexSliceMs = 5;
constexpr uint32_t kDecodeSliceMs = 20;
// How long a frame waits for room in the ring; a command cuts the wait short.
constexpr uint32_t kPublishWaitMs = 10;
// How long the answer to the first command after CHILD_FINISHED waits for the host to take the
// finish (an answer written over it would replace it unread); half the shortest command limit.
constexpr uint32_t kFinishTakenMs = 50;

#if defined(CMDP_AVCHILD_TEST_HOOKS)
// For the tests of a host's recovery: CMDP_AVCHILD_CRASH_AT="10,20-21" makes the child abort just
// before it publishes one of those frames, as a decoder that crashes on them would; with
// CMDP_AVCHILD_CRASH_ONCE=DIR only the first time for each frame (a mark is left in DIR).
class CrashHook {
 public:
  CrashHook() {
    const char* at = std::getenv("CMDP_AVCHILD_CRASH_AT");
    for (const char* p = at; p != nullptr && *p != '\0';) {
      char* end = nullptr;
      const unsigned long first = std::strtoul(p, &end, 10);
      unsigned long last = first;
      if (*end == '-') last = std::strtoul(end + 1, &end, 10);
      for (unsigned long n = first; n <= last && n - first < 100000; ++n) {
        frames_.insert(static_cast<uint32_t>(n));
      }
      if (*end != ',') break;
      p = end + 1;
    }
    const char* once = std::getenv("CMDP_AVCHILD_CRASH_ONCE");
    if (once != nullptr) onceDir_ = once;
  }
  void Before(uint32_t n) const {
    if (frames_.count(n) == 0) return;
    if (!onceDir_.empty()) {
      const std::string mark = onceDir_ + "/crashed-" + std::to_string(n);
      if (FILE* f = std::fopen(mark.c_str(), "r")) {
        std::fclose(f);
        return;
      }
      if (FILE* f = std::fopen(mark.c_str(), "w")) std::fclose(f);
    }
    std::fprintf(stderr, "cmdp_avchild: test hook: crashing on frame %u\n", n);
    std::abort();
  }

 private:
  std::set<uint32_t> frames_;
  std::string onceDir_;
};
#endif

class Player {
 public:
  explicit Player(ktChildChannel& ch) : ch_(ch) {}

  void Serve(const ktChildCommand& cmd) {
    switch (cmd.code) {
      case CMD_OPEN:
        if (!Open(cmd.path, cmd.value1, cmd.value2 == 1)) return;  // not acknowledged
        break;
      case CMD_RUN:
        // Goes on from where playback stands; at the end, that is the end again, reported once
        // more. A host that holds the child around its last frame (Pause, then Run) must not get
        // the file a second time, nor wait for an end whose report an answer replaced.
        playing_ = decoder_ != nullptr;
        due_ = Clock::now();
        break;
      case CMD_PAUSE: playing_ = false; break;
      case CMD_STOP:
        playing_ = false;
        if (decoder_) SeekTo(0);
        break;
      case CMD_SEEK:
        if (decoder_) SeekTo(static_cast<uint32_t>(std::max(cmd.value, 0)));
        break;
      case CMD_SET_FLAG: loop_ = cmd.value != 0; break;
      case CMD_SET_VALUE: SetRate(cmd.value); break;
      default: break;  // CMD_PROBE and anything new: just answer
    }
    ch_.Acknowledge(cmd.code, finishUnread_ ? kFinishTakenMs : 0);
    finishUnread_ = false;
  }

  // How long the caller may wait for a command before there is more to do.
  std::chrono::milliseconds Step() {
    bool busy = false;
    if (decoder_ && !decoder_->Indexed()) busy = !decoder_->Index(kIndexSliceMs);
    const std::chrono::milliseconds idle(busy ? 0 : 20);
    if (!playing_) return idle;
    if (!decoded_) {
      // Carefully: nothing more is decoded while a frame waits in the ring.
      if (careful_ && ch_.Pending() > 0) return std::chrono::milliseconds(1);
      uint32_t n = 0;
      switch (decoder_->Next(kDecodeSliceMs, rgba_.data(), &n)) {
        case avchild::Decoder::Result::kBusy: return std::chrono::milliseconds(0);
        case avchild::Decoder::Result::kEnd:
          EndOfSource();
          return playing_ ? std::chrono::milliseconds(0) : idle;
        case avchild::Decoder::Result::kFrame: break;
      }
      decoded_ = true;
      number_ = n;
      ktWriteFrameTrailer(n, rgba_.data() + picture_);
    }
    const Clock::time_point now = Clock::now();
    if (fps_ > 0 && now < due_) {
      return std::min(idle, std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now));
    }
#if defined(CMDP_AVCHILD_TEST_HOOKS)
    crash_.Before(number_);
#endif
    const ktChildResult r = ch_.Publish(rgba_.data(), static_cast<uint32_t>(rgba_.size()),
                                        static_cast<int32_t>(decoder_->Width()),
                                        static_cast<int32_t>(decoder_->Height()),
                                        decoder_->Progress(number_), kPublishWaitMs);
    if (r == ktChildResult::kTimeout) return std::chrono::milliseconds(2);  // the ring is full
    decoded_ = false;
    if (fps_ > 0) due_ = std::max(due_ + Interval(), now - Interval());  // no burst after a stall
    return std::chrono::milliseconds(0);
  }

 private:
  void SeekTo(uint32_t n) {
    decoder_->SeekTo(n);
    decoded_ = false;
  }

  void EndOfSource() {
    if (loop_) {
      SeekTo(0);
      return;
    }
    playing_ = false;
    ch_.ReportFinished(1000);
    finishUnread_ = true;
  }

  void SetRate(int32_t value) {
    fps_ = value > 0 ? value : value < 0 ? 0 : defaultFps_;  // 0 here: as fast as taken
  }

  bool Open(const std::string& path, int32_t fps, bool careful) {
    std::string error;
    std::unique_ptr<avchild::Decoder> decoder(new avchild::Decoder);
    if (!decoder->Open(path, kOpenBudgetMs, careful, &error)) {
      std::fprintf(stderr, "cmdp_avchild: cannot open \"%s\": %s\n", path.c_str(), error.c_str());
      return false;
    }
    const uint64_t picture = ktRgbaFrameBytes(decoder->Width(), decoder->Height());
    const uint64_t bytes = picture + KT_FRAME_TRAILER_BYTES;
    if (bytes * kSlots > (1ull << 30)) {
      std::fprintf(stderr, "cmdp_avchild: cannot open \"%s\": its pictures (%ux%u) are too big\n",
                   path.c_str(), decoder->Width(), decoder->Height());
      return false;
    }
    // A new frame size needs a new picture section; the host follows it by its generation.
    if (bytes != ch_.FrameSize() &&
        !ch_.SwitchGeneration(ch_.Generation() + 1, static_cast<uint32_t>(bytes), kSlots, &error)) {
      std::fprintf(stderr, "cmdp_avchild: %s\n", error.c_str());
      return false;
    }
    decoder_ = std::move(decoder);
    picture_ = static_cast<size_t>(picture);
    rgba_.assign(static_cast<size_t>(bytes), 0);
    defaultFps_ = decoder_->Fps() > 0 ? decoder_->Fps() : kDefaultFps;
    SetRate(fps);
    careful_ = careful;
    playing_ = decoded_ = false;
    return true;
  }

  Clock::duration Interval() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
  }

  ktChildChannel& ch_;
  std::unique_ptr<avchild::Decoder> decoder_;
  std::vector<uint8_t> rgba_;  // the picture, then the trailer
  size_t picture_ = 0;
  uint32_t number_ = 0;  // of the frame in rgba_
  double fps_ = kDefaultFps, defaultFps_ = kDefaultFps;  // fps_ 0: as fast as taken
  bool playing_ = false, loop_ = false, decoded_ = false;
  bool careful_ = false;  // one frame at a time (value2 of Open)
  bool finishUnread_ = false;  // CHILD_FINISHED is the last report, perhaps not taken yet
  Clock::time_point due_;
#if defined(CMDP_AVCHILD_TEST_HOOKS)
  CrashHook crash_;
#endif
};

}  // namespace

int main() {
  avchild::QuietLibraryLog();
  ktChildChannel ch;
  std::string error;
  if (!ch.Attach(&error)) {
    std::fprintf(stderr, "cmdp_avchild: %s\n", error.c_str());
    return CHILD_EXIT_NO_CHANNEL;
  }
  // A small section until a file says how big its pictures are.
  if (!ch.CreatePicture(64 * 64 * 4 + KT_FRAME_TRAILER_BYTES, kSlots, &error)) {
    std::fprintf(stderr, "cmdp_avchild: %s\n", error.c_str());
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
        std::fprintf(stderr, "cmdp_avchild: refused a command: %s\n", error.c_str());
        break;
      case ktChildResult::kFailed:
        std::fprintf(stderr, "cmdp_avchild: %s\n", error.c_str());
        ch.ReportExit();
        return 1;
    }
  }
  ch.ReportExit();
  return 0;
}
