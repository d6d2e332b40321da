// .y4m reading, YUV to RGBA conversion and the built-in pattern.
#include "video.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

namespace sample {
namespace {

constexpr uint32_t kMaxSide = 16384;
// 64 MiB of RGBA: a ring of such frames still fits a 32-bit process.
constexpr uint64_t kMaxPixels = 16ull << 20;
constexpr uint32_t kDefaultPatternWidth = 320;
constexpr uint32_t kDefaultPatternHeight = 240;
// Longest header line accepted, not counting its '\n', for the stream header and the frame headers
// alike.
constexpr size_t kMaxHeaderLine = 4096;

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Strict decimal: digits only, no sign, no overflow past kMaxSide-sized numbers.
bool ParseCount(const std::string& s, uint32_t* out) {
  // Nine digits reach at most 999999999, which fits 32 bits, so strtoul cannot overflow. Longer
  // input is refused even if it is only leading zeros.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

// Size of one chroma plane. Halved sides round up so that an odd last column or row still has a
// sample: a 5x3 picture in 4:2:0 has 3x2 chroma planes. Mono gives 0x0, which makes the plane
// arithmetic elsewhere work without a special case.
void ChromaSize(const Y4mHeader& h, uint32_t* cw, uint32_t* ch) {
  switch (h.chroma) {
    case Chroma::k420: *cw = (h.width + 1) / 2; *ch = (h.height + 1) / 2; break;
    case Chroma::k422: *cw = (h.width + 1) / 2; *ch = h.height; break;
    case Chroma::k444: *cw = h.width; *ch = h.height; break;
    case Chroma::kMono: *cw = 0; *ch = 0; break;
  }
}

// Reads up to '\n' (dropped); false at the end of the file or past `limit` bytes.
bool ReadLine(std::istream& in, size_t limit, std::string* line) {
  line->clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    if (line->size() >= limit) return false;
    line->push_back(c);
  }
  return false;
}

// A .y4m file. Frame headers may carry parameters ("FRAME Ixyz"), so a frame's place cannot be
// computed: each header line is read in turn, through a window of the file so that small frames
// cost a read for many of them, not one each.
class Y4mFile final : public VideoSource {
 public:
  bool Open(const std::string& path, std::string* error) {
    in_.open(path, std::ios::binary);
    if (!in_) {
      *error = "cannot open the file";
      return false;
    }
    std::string line;
    if (!ReadLine(in_, kMaxHeaderLine, &line)) {
      *error = "no YUV4MPEG2 header line";
      return false;
    }
    if (!ParseY4mHeader(line, &h_, error)) return false;
    frameBytes_ = Y4mFrameBytes(h_);
    // ReadLine has just consumed the '\n', so this is where the first frame's header line begins.
    scanAt_ = static_cast<uint64_t>(in_.tellg());
    in_.seekg(0, std::ios::end);
    fileSize_ = static_cast<uint64_t>(in_.tellg());
    in_.clear();
    // Small frames: a window holds many; large ones: just a header line each.
    window_.resize(frameBytes_ < kSmallFrameBytes ? kWindowBytes : kMaxHeaderLine + 1);
    // Index does not look at the clock before kIndexStepFrames frames, so the first frame has been
    // judged when this returns. An empty offsets_ therefore means that no frame is usable, not
    // that time ran out.
    Index(kOpenIndexMs);
    // A truncated first frame sets only warning_, which then serves as the reason for the failure.
    if (offsets_.empty()) {
      *error = !error_.empty() ? error_ : !warning_.empty() ? warning_ : "the file holds no frame";
      return false;
    }
    // The size limits in ParseY4mHeader keep this to 48 MiB at most, the 4:4:4 case with three
    // full planes.
    planes_.resize(static_cast<size_t>(frameBytes_));
    return true;
  }

  uint32_t Width() const override { return h_.width; }
  uint32_t Height() const override { return h_.height; }
  double Fps() const override {
    // The denominator cannot be 0 here, as ParseY4mHeader refuses that. A stated rate of 0 counts
    // as not stated.
    return h_.fpsNum == 0 ? 0.0 : static_cast<double>(h_.fpsNum) / h_.fpsDen;
  }
  uint32_t FrameCount() const override { return static_cast<uint32_t>(offsets_.size()); }
  bool Indexed() const override { return indexed_; }
  std::string Warning() const override { return warning_; }

  bool Index(uint32_t budgetMs) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    // The budget is checked only after each full step of frames, so even a budget of 0 makes
    // progress and the clock is not read for every header.
    for (uint32_t n = 1; !indexed_; ++n) {
      IndexOne();
      if (n % kIndexStepFrames == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    return indexed_;
  }

  int32_t Progress(uint32_t n) const override {
    // The frame count is not final until the file is indexed, so progress is taken from bytes
    // until then: planes that begin at byte 200000 and are 50000 long, in a file of 1000000 bytes,
    // give 250 per mille. Afterwards the base class counts frames, so the value for the same frame
    // may shift a little.
    if (indexed_ || n >= offsets_.size() || fileSize_ == 0) return VideoSource::Progress(n);
    return static_cast<int32_t>((offsets_[n] + frameBytes_) * KT_PROGRESS_FULL / fileSize_);
  }

  bool ReadFrame(uint32_t n, uint8_t* rgba, std::string* error) override {
    while (n >= offsets_.size() && !indexed_) IndexOne();
    if (n >= offsets_.size()) {
      *error = "no frame " + std::to_string(n);
      return false;
    }
    // An earlier read that hit the end of the file leaves the stream in a failed state, in which
    // seekg does nothing. Indexing shares this stream, but Fill seeks for itself, so reading a
    // frame between two slices does not disturb the scan.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offsets_[n]));
    in_.read(reinterpret_cast<char*>(planes_.data()), static_cast<std::streamsize>(planes_.size()));
    if (in_.gcount() != static_cast<std::streamsize>(planes_.size())) {
      *error = "frame " + std::to_string(n) + " is truncated (the file changed?)";
      return false;
    }
    PlanesToRgba(h_, planes_.data(), rgba);
    return true;
  }

 private:
  static constexpr size_t kWindowBytes = 64 * 1024;
  static constexpr uint64_t kSmallFrameBytes = 16 * 1024;

  // Names the frame being looked at, not the last one found: with frames 0 to 4 in offsets_, it
  // gives "frame 5".
  std::string FrameName() const { return "frame " + std::to_string(offsets_.size()); }

  // The end of the index. A broken first frame makes the file unusable; a broken later one ends
  // the source there.
  void Broken(const std::string& what) {
    if (offsets_.empty()) {
      error_ = what;
    } else {
      warning_ = what + "; the frames before it are played";
    }
    indexed_ = true;
  }

  // Looks at the header line of the next frame, at scanAt_.
  void IndexOne() {
    if (indexed_) return;
    // The file ends exactly where a frame's planes do, which is the regular end and gives no
    // warning.
    if (scanAt_ >= fileSize_) {
      indexed_ = true;
      return;
    }
    if (offsets_.size() >= kMaxFileFrames) {
      warning_ = "the file has more than " + std::to_string(kMaxFileFrames) +
                 " frames; the rest is left out";
      indexed_ = true;
      return;
    }
    // The line and its '\n' fit in kMaxHeaderLine + 1 bytes, or in what is left of the file.
    const uint64_t want = std::min<uint64_t>(kMaxHeaderLine + 1, fileSize_ - scanAt_);
    // Refills unless a header line of the greatest length would lie wholly inside the window. With
    // 64x64 frames in 4:2:0 and bare FRAME lines, a frame takes 6150 bytes, so one 64 KiB window
    // serves ten headers before the next read.
    if (scanAt_ < windowAt_ || scanAt_ + want > windowAt_ + windowLength_) Fill(scanAt_);
    const size_t offset = static_cast<size_t>(scanAt_ - windowAt_);
    // Fill may have read less than asked if the file shrank, so the search is limited to the bytes
    // that are there.
    const size_t have = static_cast<size_t>(std::min<uint64_t>(want, windowLength_ - offset));
    const char* line = window_.data() + offset;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', have));
    if (end == nullptr) {
      // A full kMaxHeaderLine + 1 bytes were searched without finding a '\n', so the line itself
      // is at fault and not the end of the file.
      if (have > kMaxHeaderLine) {
        Broken(FrameName() + " has a header line that is too long");
      } else {
        // The file ends (or, read just now, ended) inside the line.
        warning_ = "the file ends inside the header of " + FrameName();
        indexed_ = true;
      }
      return;
    }
    const size_t length = static_cast<size_t>(end - line);
    // "FRAME" and "FRAME Ixyz" pass, while "FRAMES" does not: after the word only a space or the
    // end of the line may follow.
    if (length < 5 || std::memcmp(line, "FRAME", 5) != 0 || (length > 5 && line[5] != ' ')) {
      Broken(FrameName() + " does not start with FRAME");
      return;
    }
    const uint64_t data = scanAt_ + length + 1;
    // The subtraction cannot wrap: the '\n' was found within the file size, so data is at most
    // fileSize_.
    if (fileSize_ - data < frameBytes_) {
      warning_ = FrameName() + " is truncated (" + std::to_string(fileSize_ - data) + " of " +
                 std::to_string(frameBytes_) + " bytes); it is left out";
      indexed_ = true;
      return;
    }
    try {
      offsets_.push_back(data);
    } catch (const std::bad_alloc&) {
      warning_ = "no memory to index beyond " + FrameName() + "; the rest is left out";
      indexed_ = true;
      return;
    }
    // Steps over the planes without reading them; only ReadFrame loads them.
    scanAt_ = data + frameBytes_;
  }

  // Reads the window from `at` on (less at the end of the file, or when it has shrunk).
  void Fill(uint64_t at) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(window_.data(), static_cast<std::streamsize>(window_.size()));
    windowAt_ = at;
    // A failed or empty read leaves a length of 0, which IndexOne then treats as the file ending
    // inside a header.
    windowLength_ = in_.gcount() > 0 ? static_cast<size_t>(in_.gcount()) : 0;
    // Asking for a whole window near the end of the file sets the end and fail bits as a matter of
    // course; they must not outlast this call.
    in_.clear();
  }

  std::ifstream in_;
  Y4mHeader h_;
  uint64_t frameBytes_ = 0;
  // Measured once in Open; the index relies on it even if the file changes later, and ReadFrame
  // checks what it really got.
  uint64_t fileSize_ = 0;
  uint64_t scanAt_ = 0;   // where the next frame's header line begins
  bool indexed_ = false;
  std::string error_;     // the first frame is broken
  std::deque<uint64_t> offsets_;  // where each frame's planes begin; no large block to allocate
  std::vector<char> window_;
  // window_ holds windowLength_ valid bytes of the file from windowAt_ on. The initial length of 0
  // forces a Fill at the first look.
  uint64_t windowAt_ = 0;
  size_t windowLength_ = 0;
  std::vector<uint8_t> planes_;
  std::string warning_;
};

// Frames computed on demand, with nothing to index, so the base class's Indexed and Index serve as
// they are. A count of 0 means endless. ReadFrame does not compare n with the count, so stopping
// at the end is up to the caller.
class Pattern final : public VideoSource {
 public:
  Pattern(uint32_t w, uint32_t h, uint32_t frames) : w_(w), h_(h), frames_(frames) {}
  uint32_t Width() const override { return w_; }
  uint32_t Height() const override { return h_; }
  double Fps() const override { return 0.0; }
  uint32_t FrameCount() const override { return frames_; }
  bool ReadFrame(uint32_t n, uint8_t* rgba, std::string*) override {
    PatternFrame(w_, h_, n, rgba);
    return true;
  }

 private:
  uint32_t w_, h_, frames_;
};

}  // namespace

// Reads the tags in whatever order they come into a local header, which is copied to *out only at
// the end, so a failure leaves *out as it was. When a tag is repeated, the last one counts.
bool ParseY4mHeader(const std::string& line, Y4mHeader* out, std::string* error) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word != "YUV4MPEG2") {
    *error = "not a YUV4MPEG2 file (the header must start with \"YUV4MPEG2 \")";
    return false;
  }
  Y4mHeader h;
  bool haveW = false, haveH = false;
  while (words >> word) {
    // Words read with >> are never empty, so word[0] exists. A lone "W" gives an empty value,
    // which ParseCount refuses.
    const std::string value = word.substr(1);
    switch (word[0]) {
      case 'W':
        haveW = ParseCount(value, &h.width);
        if (!haveW) { *error = "bad width \"" + value + "\""; return false; }
        break;
      case 'H':
        haveH = ParseCount(value, &h.height);
        if (!haveH) { *error = "bad height \"" + value + "\""; return false; }
        break;
      case 'F': {
        size_t colon = value.find(':');
        // The rate is a fraction: F30000:1001 is about 29.97 frames a second. "F30" without a
        // colon is refused.
        if (colon == std::string::npos || !ParseCount(value.substr(0, colon), &h.fpsNum) ||
            !ParseCount(value.substr(colon + 1), &h.fpsDen) || h.fpsDen == 0) {
          *error = "bad frame rate \"" + value + "\"";
          return false;
        }
        break;
      }
      case 'C':
        // The names are matched whole, so a deeper format such as C420p10 ends in the refusal
        // below instead of being read as one byte per sample.
        if (value.compare(0, 3, "420") == 0 &&
            (value == "420" || value == "420jpeg" || value == "420paldv" || value == "420mpeg2")) {
          h.chroma = Chroma::k420;
        } else if (value == "422") {
          h.chroma = Chroma::k422;
        } else if (value == "444") {
          h.chroma = Chroma::k444;
        } else if (value == "mono") {
          h.chroma = Chroma::kMono;
        } else {
          *error = "unsupported colour space C" + value +
                   " (8-bit C420, C420jpeg, C420paldv, C420mpeg2, C422, C444 and Cmono are read)";
          return false;
        }
        break;
      default:
        break;  // interlacing, aspect, comments (X...): nothing to do with them here
    }
  }
  if (!haveW || !haveH) {
    *error = "the header has no W and H";
    return false;
  }
  // Both limits are needed: the sides alone would let through 16384x16384. 16384x1024 is exactly
  // kMaxPixels and passes, and one more row is refused. The product is taken in 64 bits.
  if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide ||
      static_cast<uint64_t>(h.width) * h.height > kMaxPixels) {
    *error = "a size of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
             " is out of range (sides of 1 to " + std::to_string(kMaxSide) + ", at most " +
             std::to_string(kMaxPixels) + " pixels)";
    return false;
  }
  *out = h;
  return true;
}

// Luma plus two chroma planes: 320x240 in 4:2:0 gives 76800 + 2 * 160 * 120 = 115200 bytes, and a
// mono frame is its luma alone.
uint64_t Y4mFrameBytes(const Y4mHeader& h) {
  uint32_t cw = 0, ch = 0;
  ChromaSize(h, &cw, &ch);
  return static_cast<uint64_t>(h.width) * h.height + 2ull * cw * ch;
}

// Adding 128 before the shift rounds to nearest. With neutral chroma, Y 16 gives 0 and Y 235 gives
// (298 * 219 + 128) >> 8 = 255. Y outside 16 to 235 overshoots and is what Clamp catches, as do
// strong colours.
void YuvToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb) {
  const int c = y - 16, d = cb - 128, e = cr - 128;
  rgb[0] = Clamp((298 * c + 409 * e + 128) >> 8);
  rgb[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
  rgb[2] = Clamp((298 * c + 516 * d + 128) >> 8);
}

void PlanesToRgba(const Y4mHeader& h, const uint8_t* planes, uint8_t* rgba) {
  uint32_t cw = 0, ch = 0;
  ChromaSize(h, &cw, &ch);
  const uint8_t* yp = planes;
  const uint8_t* up = yp + static_cast<size_t>(h.width) * h.height;
  const uint8_t* vp = up + static_cast<size_t>(cw) * ch;
  for (uint32_t y = 0; y < h.height; ++y) {
    // Only 4:2:0 halves the rows; 4:2:2 halves just the columns. In an 8-pixel-wide 4:2:0 picture,
    // pixel (5, 3) uses chroma column 2 of row 1, which is index 1 * 4 + 2 = 6.
    const uint32_t cy = h.chroma == Chroma::k420 ? y / 2 : y;
    for (uint32_t x = 0; x < h.width; ++x) {
      const uint32_t cx = h.chroma == Chroma::k444 ? x : x / 2;
      const size_t ci = static_cast<size_t>(cy) * cw + cx;
      uint8_t* px = rgba + (static_cast<size_t>(y) * h.width + x) * 4;
      // Mono has no chroma planes, so up and vp must not be read. 128 is the neutral value and
      // gives equal R, G and B.
      if (h.chroma == Chroma::kMono) {
        YuvToRgb(yp[static_cast<size_t>(y) * h.width + x], 128, 128, px);
      } else {
        YuvToRgb(yp[static_cast<size_t>(y) * h.width + x], up[ci], vp[ci], px);
      }
      px[3] = 255;
    }
  }
}

// Only the prefix is checked, so a malformed "pattern:abc" still counts as a pattern and fails in
// ParsePatternSource rather than being looked for as a file.
bool IsPatternSource(const std::string& path) {
  return path.empty() || path.compare(0, 8, "pattern:") == 0;
}

bool ParsePatternSource(const std::string& path, uint32_t* width, uint32_t* height,
                        std::string* error) {
  if (path.empty()) {
    *width = kDefaultPatternWidth;
    *height = kDefaultPatternHeight;
    return true;
  }
  // A path without the prefix leaves size empty, which has no 'x' and so takes the error branch.
  const std::string size = path.compare(0, 8, "pattern:") == 0 ? path.substr(8) : "";
  const size_t x = size.find('x');
  uint32_t w = 0, h = 0;
  // The split is at the first 'x', so "320x240x2" leaves "240x2" as the height, which ParseCount
  // refuses.
  if (x == std::string::npos || !ParseCount(size.substr(0, x), &w) ||
      !ParseCount(size.substr(x + 1), &h) || w == 0 || h == 0 || w > kMaxSide || h > kMaxSide ||
      static_cast<uint64_t>(w) * h > kMaxPixels) {
    *error = "a pattern is \"pattern:WIDTHxHEIGHT\", sides of 1 to " + std::to_string(kMaxSide) +
             " and at most " + std::to_string(kMaxPixels) + " pixels (got \"" + path + "\")";
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

void PatternFrame(uint32_t width, uint32_t height, uint32_t n, uint8_t* rgba) {
  // White, yellow, cyan, green, magenta, red, blue, black.
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  // The product is 64-bit so that a high frame number in an endless pattern does not wrap and make
  // the bars jump. The width must not be 0.
  const uint64_t shift = static_cast<uint64_t>(kPatternStep) * n % width;
  for (uint32_t x = 0; x < width; ++x) {
    const uint64_t at = (x + shift) % width;
    // at is below width, so the index stays within 0 to 7. At width 320 each bar is 40 pixels
    // wide; in frame 10 the shift is 40, so column 0 shows bar 1, yellow.
    const uint8_t* c = kBars[at * 8 / width];
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* px = rgba + (static_cast<size_t>(y) * width + x) * 4;
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = 255;
    }
  }
}

int32_t VideoSource::Progress(uint32_t n) const {
  const uint32_t count = FrameCount();
  if (count == 0) return static_cast<int32_t>(n);
  // n + 1 because progress marks where the frame ends: the first of 4 frames gives a quarter of
  // KT_PROGRESS_FULL and the last gives all of it.
  return static_cast<int32_t>((static_cast<uint64_t>(n) + 1) * KT_PROGRESS_FULL / count);
}

std::unique_ptr<VideoSource> OpenSource(const std::string& path, uint32_t patternFrames,
                                        std::string* error) {
  if (IsPatternSource(path)) {
    uint32_t w = 0, h = 0;
    if (!ParsePatternSource(path, &w, &h, error)) return nullptr;
    return std::unique_ptr<VideoSource>(new Pattern(w, h, patternFrames));
  }
  // patternFrames has no effect on a file. When Open fails, the half-opened object is destroyed on
  // return and only the reason in error remains.
  std::unique_ptr<Y4mFile> file(new Y4mFile);
  if (!file->Open(path, error)) return nullptr;
  return file;
}

}  // namespace sample
