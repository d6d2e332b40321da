// Decoding with FFmpeg's libraries: libavformat reads the file (twice: one reader decodes, the
// other indexes), libavcodec decodes, libswscale converts to RGBA.
#include "decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace avchild {
namespace {

using Clock = std::chrono::steady_clock;

// A frame's rank is final once packets this far on in decoding order all have later time stamps:
// decoders reorder far less (H.264 at most 16 frames).
constexpr size_t kReorderWindow = 32;
// Past this many frames the index stops: its memory would not fit a 32-bit child. At 25 frames a
// second that is more than a week.
constexpr size_t kMaxFrames = 1u << 24;
// Errors in a row after which a reader or the decoder is taken to have nothing more to give.
constexpr int kMaxErrorsInARow = 64;
// A single read may take this long past the budget before it is cut short (and retried later):
// so that a command is never kept waiting near its limit by a read.
constexpr auto kReadGrace = std::chrono::milliseconds(300);
// Seeks tried again from an earlier key frame when the decoder's first frame came after the
// frame sought (a container whose index of key frames is off).
constexpr int kSeekRetries = 3;

std::atomic<int> gMessages{0};

void LogLine(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  const int n = gMessages.fetch_add(1);
  if (n > kMaxLibraryMessages) return;
  if (n == kMaxLibraryMessages) {
    std::fputs("cmdp_avchild: (further messages of the decoder are not shown)\n", stderr);
    return;
  }
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &prefix);
  std::fprintf(stderr, "cmdp_avchild: %s", line);
}

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  static int Passed(void* self) {
    return Clock::now() > static_cast<Deadline*>(self)->at ? 1 : 0;
  }
};

// A reader of the file whose reads can be cut short at a deadline.
bool OpenReader(const std::string& path, Deadline* deadline, AVFormatContext** out, std::string* error) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (fmt == nullptr) {
    *error = "out of memory";
    return false;
  }
  fmt->interrupt_callback.callback = &Deadline::Passed;
  fmt->interrupt_callback.opaque = deadline;
  const int r = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);  // frees fmt on failure
  if (r < 0) {
    *error = r == AVERROR_EXIT ? "reading the file took too long" : AvError(r);
    return false;
  }
  *out = fmt;
  return true;
}

int64_t PtsOf(const AVPacket* p) { return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts; }

}  // namespace

void QuietLibraryLog() {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(&LogLine);
}

struct Decoder::Impl {
  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_packet_free(&idxPkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    avformat_close_input(&idx);
  }

  std::string path;
  Deadline readDeadline, idxDeadline;
  AVFormatContext* fmt = nullptr;  // the decoding reader
  AVFormatContext* idx = nullptr;  // the indexing reader
  int stream = -1;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVPacket* idxPkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> padded;  // rows with room after them, for a width the converters cut
  uint32_t width = 0, height = 0;
  double fps = 0;
  int64_t startPts = 0, duration = 0;  // in the stream's time base; duration 0: not stated

  // The index: every time stamp found, sorted; the key frames in decoding order; the time stamps
  // of the last kReorderWindow packets.
  std::vector<int64_t> sorted;
  struct Key { int64_t pts, dts; };
  std::vector<Key> keys;
  std::deque<int64_t> recent;
  bool indexed = false;
  bool idxFailed = false;
  int idxErrors = 0;

  // Decoding: the next frame delivered is the first with a time stamp of at least wantPts.
  bool seekPending = false;
  uint32_t seekIndex = 0;
  int seekTries = 0;
  size_t seekKey = SIZE_MAX;  // the key frame the last seek went to
  bool checkLanding = false;  // the next frame is the first after a seek
  int64_t wantPts = INT64_MIN;
  uint32_t nextIndex = 0;  // for frames without a time stamp
  bool frameHeld = false;  // `frame` is decoded and waits for the index to rank it
  bool flushing = false, ended = false;
  int readErrors = 0, decodeErrors = 0;

  // True once packets found later cannot come before `pts`.
  bool Settled(int64_t pts) const {
    if (indexed) return true;
    if (recent.size() < kReorderWindow) return false;
    return pts < *std::min_element(recent.begin(), recent.end());
  }

  uint32_t Rank(int64_t pts) const {
    return static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), pts) - sorted.begin());
  }

  void Note(const AVPacket* p) {
    const int64_t pts = PtsOf(p);
    if (pts == AV_NOPTS_VALUE) return;
    auto at = std::lower_bound(sorted.begin(), sorted.end(), pts);
    if (at == sorted.end() || *at != pts) sorted.insert(at, pts);
    if ((p->flags & AV_PKT_FLAG_KEY) != 0) keys.push_back({pts, p->dts});
    recent.push_back(pts);
    if (recent.size() > kReorderWindow) recent.pop_front();
    if (sorted.size() >= kMaxFrames) indexed = true;
  }

  bool OpenIndexReader() {
    std::string error;
    idxDeadline.at = Clock::now() + std::chrono::seconds(2);
    if (!OpenReader(path, &idxDeadline, &idx, &error)) return false;
    // Streams named in the file's header come in the same order whoever reads it; a format whose
    // streams are found by probing is probed as the decoding reader was.
    if (stream >= static_cast<int>(idx->nb_streams) ||
        idx->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
      if (avformat_find_stream_info(idx, nullptr) < 0 || stream >= static_cast<int>(idx->nb_streams)) {
        return false;
      }
    }
    for (unsigned i = 0; i < idx->nb_streams; ++i) {
      if (static_cast<int>(i) != stream) idx->streams[i]->discard = AVDISCARD_ALL;
    }
    return true;
  }

  bool IndexFor(Clock::time_point until) {
    if (indexed) return true;
    if (idx == nullptr && !idxFailed && !OpenIndexReader()) idxFailed = true;
    if (idxFailed) {
      // Without an index the frames are numbered as they come, and nothing can be sought.
      indexed = true;
      return true;
    }
    idxDeadline.at = until + kReadGrace;
    while (!indexed && Clock::now() < until) {
      const int r = av_read_frame(idx, idxPkt);
      if (r == AVERROR_EXIT) break;  // cut short: again next time
      if (r < 0) {
        if (r == AVERROR_EOF || ++idxErrors >= kMaxErrorsInARow) indexed = true;
        continue;
      }
      idxErrors = 0;
      if (idxPkt->stream_index == stream) Note(idxPkt);
      av_packet_unref(idxPkt);
    }
    if (indexed) avformat_close_input(&idx);
    return indexed;
  }

  void SeekReader(int64_t ts) {
    int r = av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = avformat_seek_file(fmt, stream, INT64_MIN, ts, ts, 0);
    if (r < 0) av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    avcodec_flush_buffers(dec);
    frameHeld = false;
    flushing = false;
    ended = false;
    readErrors = decodeErrors = 0;
  }

  // Goes to the key frame `k` (SIZE_MAX: the start) for frame seekIndex.
  void SeekToKey(size_t k) {
    seekKey = k;
    int64_t ts = startPts;
    if (k != SIZE_MAX) {
      ts = keys[k].pts;
      if (keys[k].dts != AV_NOPTS_VALUE) ts = std::min(ts, keys[k].dts);
    }
    SeekReader(ts);
    checkLanding = true;
  }

  // The latest key frame (by time stamp) before `pts`, strictly before when `strict`.
  size_t KeyBefore(int64_t pts, bool strict) const {
    size_t best = SIZE_MAX;
    for (size_t k = 0; k < keys.size(); ++k) {
      const bool before = strict ? keys[k].pts < pts : keys[k].pts <= pts;
      if (before && (best == SIZE_MAX || keys[k].pts > keys[best].pts)) best = k;
    }
    return best;
  }

  // kFrame: the seek is under way; kBusy: the index must get further first; kEnd: past the end.
  Result SettleSeek(Clock::time_point until) {
    for (;;) {
      const bool known = seekIndex < sorted.size() && Settled(sorted[seekIndex]);
      if (known || indexed) break;
      IndexFor(until);
      if (!indexed && Clock::now() >= until) return Result::kBusy;
    }
    seekPending = false;
    if (sorted.empty() && seekIndex == 0) {
      // No index: the start is all that can be found.
      SeekToKey(SIZE_MAX);
      wantPts = INT64_MIN;
      nextIndex = 0;
      checkLanding = false;
      return Result::kFrame;
    }
    if (seekIndex >= sorted.size()) {
      ended = true;
      return Result::kEnd;
    }
    wantPts = sorted[seekIndex];
    nextIndex = seekIndex;
    seekTries = 0;
    SeekToKey(KeyBefore(wantPts, false));
    return Result::kFrame;
  }

  // The first frame after a seek: true when it came later than the frame sought and an earlier
  // key frame has been gone to instead.
  bool Overshot(int64_t pts) {
    if (!checkLanding) return false;
    checkLanding = false;
    if (pts == AV_NOPTS_VALUE || pts <= wantPts || seekTries >= kSeekRetries) return false;
    if (seekKey == SIZE_MAX) return false;  // from the start already
    ++seekTries;
    SeekToKey(KeyBefore(keys[seekKey].pts, true));
    return true;
  }

  void Convert(uint8_t* rgba) {
    const AVPixelFormat src = static_cast<AVPixelFormat>(frame->format);
    sws = sws_getCachedContext(sws, frame->width, frame->height, src, static_cast<int>(width),
                               static_cast<int>(height), AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr,
                               nullptr, nullptr);
    if (sws == nullptr) {
      std::fill(rgba, rgba + static_cast<size_t>(width) * height * 4, 0);
      return;
    }
    // The frame's own colour matrix and range, as FFmpeg's own tools convert it.
    const int space = frame->colorspace >= 0 && frame->colorspace <= AVCOL_SPC_SMPTE240M
                          ? frame->colorspace
                          : SWS_CS_DEFAULT;
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    int *inv, *table, srcRange, dstRange, brightness, contrast, saturation;
    if (sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      sws_setColorspaceDetails(sws, sws_getCoefficients(space), fullRange || srcRange, table,
                               dstRange, brightness, contrast, saturation);
    }
    // libswscale's fast converters write whole blocks of 8 pixels, and leave out the last pixels
    // of a row that is not a multiple of 8 wide when the rows have no room after them: such a
    // picture is converted into rows with room, then copied.
    const size_t row = static_cast<size_t>(width) * 4;
    const bool direct = width % 8 == 0;
    const size_t stride = direct ? row : (row + 32 + 63) / 64 * 64;
    if (!direct) padded.resize(stride * height);
    uint8_t* dst[4] = {direct ? rgba : padded.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    if (!direct) {
      for (uint32_t y = 0; y < height; ++y) std::memcpy(rgba + y * row, padded.data() + y * stride, row);
    }
  }

  // Gives the decoder its next packet, or the end. False when the budget ran out in a read.
  bool Feed(Clock::time_point until) {
    readDeadline.at = until + kReadGrace;
    for (;;) {
      const int r = av_read_frame(fmt, pkt);
      if (r == AVERROR_EXIT) return false;
      if (r < 0) {
        if (r != AVERROR_EOF && ++readErrors < kMaxErrorsInARow) continue;
        avcodec_send_packet(dec, nullptr);
        flushing = true;
        return true;
      }
      readErrors = 0;
      if (pkt->stream_index != stream) {
        av_packet_unref(pkt);
        continue;
      }
      const int s = avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      if (s < 0 && s != AVERROR(EAGAIN)) ++decodeErrors;  // a damaged packet: on to the next
      return true;
    }
  }
};

Decoder::Decoder() : impl_(new Impl) {}
Decoder::~Decoder() = default;

bool Decoder::Open(const std::string& path, uint32_t budgetMs, bool oneThread, std::string* error) {
  Impl& d = *impl_;
  gMessages.store(0);
  d.path = path;
  d.readDeadline.at = Clock::now() + std::chrono::milliseconds(budgetMs);
  if (!OpenReader(path, &d.readDeadline, &d.fmt, error)) return false;
  int r = avformat_find_stream_info(d.fmt, nullptr);
  if (r < 0) {
    *error = r == AVERROR_EXIT ? "probing the file took too long" : "cannot read its streams: " + AvError(r);
    return false;
  }
  const AVCodec* codec = nullptr;
  d.stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d.stream < 0) {
    *error = d.stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video" : "it has no video stream";
    return false;
  }
  AVStream* st = d.fmt->streams[d.stream];
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != d.stream) d.fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  d.dec = avcodec_alloc_context3(codec);
  d.pkt = av_packet_alloc();
  d.idxPkt = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.dec == nullptr || d.pkt == nullptr || d.idxPkt == nullptr || d.frame == nullptr) {
    *error = "out of memory";
    return false;
  }
  if ((r = avcodec_parameters_to_context(d.dec, st->codecpar)) < 0) {
    *error = AvError(r);
    return false;
  }
  d.dec->pkt_timebase = st->time_base;
  d.dec->thread_count = oneThread ? 1 : 0;  // 0: as many as FFmpeg finds useful
#if defined(__SANITIZE_THREAD__)
  // FFmpeg's threads share pictures by reference counts kept with atomics in libavutil, which
  // ThreadSanitizer does not see and reports as races there; under it this child decodes on its
  // own thread alone.
  d.dec->thread_count = 1;
#endif
  if ((r = avcodec_open2(d.dec, codec, nullptr)) < 0) {
    *error = "cannot open its decoder: " + AvError(r);
    return false;
  }
  if (d.dec->width <= 0 || d.dec->height <= 0) {
    *error = "its video has no picture size";
    return false;
  }
  d.width = static_cast<uint32_t>(d.dec->width);
  d.height = static_cast<uint32_t>(d.dec->height);
  const AVRational rate = av_guess_frame_rate(d.fmt, st, nullptr);
  d.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  d.startPts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  if (st->duration > 0) {
    d.duration = st->duration;
  } else if (d.fmt->duration > 0) {
    d.duration = av_rescale_q(d.fmt->duration, AVRational{1, AV_TIME_BASE}, st->time_base);
  }
  d.readDeadline.at = Clock::time_point::max();
  return true;
}

uint32_t Decoder::Width() const { return impl_->width; }
uint32_t Decoder::Height() const { return impl_->height; }
double Decoder::Fps() const { return impl_->fps; }

bool Decoder::Index(uint32_t budgetMs) {
  return impl_->IndexFor(Clock::now() + std::chrono::milliseconds(budgetMs));
}
bool Decoder::Indexed() const { return impl_->indexed; }
uint32_t Decoder::FrameCount() const { return static_cast<uint32_t>(impl_->sorted.size()); }

void Decoder::SeekTo(uint32_t n) {
  impl_->seekPending = true;
  impl_->seekIndex = n;
  impl_->frameHeld = false;
  impl_->ended = false;
}

Decoder::Result Decoder::Next(uint32_t budgetMs, uint8_t* rgba, uint32_t* index) {
  Impl& d = *impl_;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(budgetMs);
  if (d.seekPending) {
    const Result r = d.SettleSeek(until);
    if (r != Result::kFrame) return r;
  }
  for (;;) {
    if (d.ended) return Result::kEnd;
    if (!d.frameHeld) {
      if (Clock::now() >= until) return Result::kBusy;
      const int r = avcodec_receive_frame(d.dec, d.frame);
      if (r == AVERROR(EAGAIN)) {
        if (d.flushing) {
          d.ended = true;
        } else if (!d.Feed(until)) {
          return Result::kBusy;
        }
        continue;
      }
      if (r == AVERROR_EOF) {
        d.ended = true;
        continue;
      }
      if (r < 0) {
        if (++d.decodeErrors >= kMaxErrorsInARow && d.flushing) d.ended = true;
        continue;
      }
      const int64_t pts = d.frame->best_effort_timestamp;
      if (d.Overshot(pts)) continue;
      if (pts != AV_NOPTS_VALUE && pts < d.wantPts) {
        av_frame_unref(d.frame);  // before the frame wanted: decoded only to get there
        continue;
      }
      d.frameHeld = true;
    }
    const int64_t pts = d.frame->best_effort_timestamp;
    uint32_t n = d.nextIndex;
    if (pts != AV_NOPTS_VALUE && !d.sorted.empty()) {
      while (!d.Settled(pts)) {
        d.IndexFor(until);
        if (!d.indexed && Clock::now() >= until) return Result::kBusy;
      }
      n = std::max(d.Rank(pts), d.nextIndex);
    }
    d.Convert(rgba);
    av_frame_unref(d.frame);
    d.frameHeld = false;
    if (pts != AV_NOPTS_VALUE) d.wantPts = pts + 1;
    d.nextIndex = n + 1;
    *index = n;
    return Result::kFrame;
  }
}

int32_t Decoder::Progress(uint32_t n) const {
  const Impl& d = *impl_;
  if (d.indexed && !d.sorted.empty()) {
    const uint64_t count = d.sorted.size();
    return static_cast<int32_t>(std::min<uint64_t>(1000, (static_cast<uint64_t>(n) + 1) * 1000 / count));
  }
  if (d.duration <= 0 || n >= d.sorted.size()) return 0;
  const int64_t into = d.sorted[n] - d.startPts;
  return static_cast<int32_t>(std::min<int64_t>(999, std::max<int64_t>(0, into * 1000 / d.duration)));
}

}  // namespace avchild
