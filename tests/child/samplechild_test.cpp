// The sample child: its .y4m reader and colour conversion called directly, and the binary played
// through a fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child/child_run.h"
#include "child/fake_host.h"
#include "ktChildChannel.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "video.h"

namespace cmdp::test {
namespace {

using Frame = FakeHost::Frame;

struct Yuv {
  uint8_t y, cb, cr;
};
struct Rgb {
  int r, g, b;
};

// BT.601 limited-range codes of the standard colours and the RGB they stand for.
constexpr Yuv kBlack{16, 128, 128}, kWhite{235, 128, 128}, kRed{81, 90, 240}, kBlue{41, 240, 110};

// A file this test removes when it ends.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) : path_(UniqueName("y4m") + ".y4m") {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a test opens it. Binary mode keeps the line ends as single bytes on Windows, where
    // text mode would lengthen them.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One 4:2:0 frame of a single colour.
std::string Solid420(uint32_t w, uint32_t h, Yuv c) {
  // Chroma sizes round up, so an odd last row or column still has a sample: 3x3 has 2x2 chroma,
  // and its planes take 9 + 4 + 4 = 17 bytes.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  return "FRAME\n" + std::string(w * h, static_cast<char>(c.y)) +
         std::string(cw * ch, static_cast<char>(c.cb)) + std::string(cw * ch, static_cast<char>(c.cr));
}

// One 4:4:4 frame of a single colour.
std::string Solid444(uint32_t w, uint32_t h, Yuv c) {
  return "FRAME\n" + std::string(w * h, static_cast<char>(c.y)) +
         std::string(w * h, static_cast<char>(c.cb)) + std::string(w * h, static_cast<char>(c.cr));
}

void ExpectPixel(const uint8_t* rgba, uint32_t width, uint32_t x, uint32_t y, Rgb want) {
  // Rows are packed with no padding, four bytes a pixel: in a picture 3 wide, pixel (2,1) starts
  // at byte (1 * 3 + 2) * 4 = 20. The colours may be off by one for rounding, but alpha must be
  // exactly 255.
  const uint8_t* p = rgba + (y * width + x) * 4;
  EXPECT_NEAR(p[0], want.r, 1) << "pixel " << x << "," << y;
  EXPECT_NEAR(p[1], want.g, 1) << "pixel " << x << "," << y;
  EXPECT_NEAR(p[2], want.b, 1) << "pixel " << x << "," << y;
  EXPECT_EQ(p[3], 255) << "pixel " << x << "," << y;
}

TEST(SampleVideo, ConvertsStandardColoursBt601LimitedRange) {
  struct Case {
    Yuv in;
    Rgb out;
  };
  // Luma 16 to 235 is stretched over 0 to 255, and chroma 128 means no colour. So luma 126 gives
  // (126 - 16) * 255 / 219, about 128, in all three channels.
  const Case cases[] = {
      {kBlack, {0, 0, 0}},           {kWhite, {255, 255, 255}},      {{126, 128, 128}, {128, 128, 128}},
      {kRed, {255, 0, 0}},           {{145, 54, 34}, {0, 255, 0}},   {kBlue, {0, 0, 255}},
      {{210, 16, 146}, {255, 255, 0}}, {{170, 166, 16}, {0, 255, 255}},
      // Codes outside the studio range clamp.
      {{0, 128, 128}, {0, 0, 0}},    {{255, 128, 128}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    uint8_t rgb[3];
    sample::YuvToRgb(c.in.y, c.in.cb, c.in.cr, rgb);
    EXPECT_NEAR(rgb[0], c.out.r, 1) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
    EXPECT_NEAR(rgb[1], c.out.g, 1) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
    EXPECT_NEAR(rgb[2], c.out.b, 1) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
  }
}

TEST(SampleVideo, EachPixelTakesItsNearestChromaSample) {
  // 3x3 in 4:2:0: chroma is 2x2; the odd last row and column use the last sample.
  {
    // A pixel (x, y) takes chroma sample (x / 2, y / 2). The four top left pixels share sample 0,
    // which is red; (2,0) and (2,1) take sample 1 and (0,2) takes sample 2, both blue; (2,2) takes
    // sample 3, which is neutral and leaves white.
    sample::Y4mHeader h;
    h.width = 3;
    h.height = 3;
    h.chroma = sample::Chroma::k420;
    std::vector<uint8_t> planes = {81, 81, 41, 81, 81, 41, 41, 41, 235,  // Y
                                   90, 240, 240, 128,                    // Cb
                                   240, 110, 110, 128};                  // Cr
    // The sizes must agree before the conversion runs, as it gets bare pointers and could read
    // past a vector that is too short.
    ASSERT_EQ(planes.size(), sample::Y4mFrameBytes(h));
    std::vector<uint8_t> rgba(3 * 3 * 4);
    sample::PlanesToRgba(h, planes.data(), rgba.data());
    for (uint32_t i : {0u, 1u}) {
      for (uint32_t j : {0u, 1u}) ExpectPixel(rgba.data(), 3, i, j, {255, 0, 0});
    }
    ExpectPixel(rgba.data(), 3, 2, 0, {0, 0, 255});
    ExpectPixel(rgba.data(), 3, 2, 1, {0, 0, 255});
    ExpectPixel(rgba.data(), 3, 0, 2, {0, 0, 255});
    ExpectPixel(rgba.data(), 3, 2, 2, {255, 255, 255});
  }
  struct Case {
    sample::Chroma chroma;
    std::vector<uint8_t> planes;  // 4x1
    std::vector<Rgb> pixels;
  };
  // For 4x1, 4:4:4 has 4 + 4 + 4 bytes and 4:2:2 has 4 + 2 + 2, so there pixels 0 and 1 share one
  // chroma pair and pixels 2 and 3 the other. Mono has the 4 luma bytes alone; its last one, 255,
  // lies above the studio range and clamps to white.
  const Case cases[] = {
      {sample::Chroma::k444, {81, 41, 235, 16, 90, 240, 128, 128, 240, 110, 128, 128},
       {{255, 0, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}}},
      {sample::Chroma::k422, {81, 81, 41, 41, 90, 240, 240, 110},
       {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255}}},
      {sample::Chroma::kMono, {16, 126, 235, 255}, {{0, 0, 0}, {128, 128, 128}, {255, 255, 255}, {255, 255, 255}}},
  };
  for (const Case& c : cases) {
    sample::Y4mHeader h;
    h.width = 4;
    h.height = 1;
    h.chroma = c.chroma;
    ASSERT_EQ(c.planes.size(), sample::Y4mFrameBytes(h));
    std::vector<uint8_t> rgba(16);
    sample::PlanesToRgba(h, c.planes.data(), rgba.data());
    for (uint32_t x = 0; x < 4; ++x) ExpectPixel(rgba.data(), 4, x, 0, c.pixels[x]);
  }
}

TEST(SampleVideo, ParsesTheStreamHeader) {
  sample::Y4mHeader h;
  std::string error;
  ASSERT_TRUE(sample::ParseY4mHeader("YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C444 XYSCSS=444", &h, &error))
      << error;
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 480u);
  EXPECT_EQ(h.fpsNum, 30000u);
  EXPECT_EQ(h.fpsDen, 1001u);
  EXPECT_EQ(h.chroma, sample::Chroma::k444);
  // The same header object is parsed into again, still holding 4:4:4 and 30000 from the line
  // before. The checks below therefore show that absent tags are reset to their defaults, 4:2:0
  // and a rate of 0, and that height may come before width.
  ASSERT_TRUE(sample::ParseY4mHeader("YUV4MPEG2 H2 W4", &h, &error)) << error;
  EXPECT_EQ(h.chroma, sample::Chroma::k420);
  EXPECT_EQ(h.fpsNum, 0u);
  // These 4:2:0 variants differ in where the chroma samples sit, which the reader does not tell
  // apart.
  for (const char* c : {"C420", "C420jpeg", "C420paldv", "C420mpeg2"}) {
    ASSERT_TRUE(sample::ParseY4mHeader(std::string("YUV4MPEG2 W4 H2 ") + c, &h, &error)) << c;
    EXPECT_EQ(h.chroma, sample::Chroma::k420) << c;
  }

  // Besides a wrong signature and missing sizes, the list covers numbers with a sign or trailing
  // letters, a zero or absent rate denominator, and colour spaces whose names merely begin like a
  // supported one. The 16384x16384 frame would need 1 GiB as RGBA.
  const char* malformed[] = {
      "",
      "YUV4MPEG W4 H2",
      "YUV4MPEG2",
      "YUV4MPEG2 H2",
      "YUV4MPEG2 W0 H2",
      "YUV4MPEG2 W-4 H2",
      "YUV4MPEG2 W4x H2",
      "YUV4MPEG2 W99999 H2",
      "YUV4MPEG2 W16384 H16384",
      "YUV4MPEG2 W4 H2 F30:0",
      "YUV4MPEG2 W4 H2 F30",
      "YUV4MPEG2 W4 H2 C420p10",
      "YUV4MPEG2 W4 H2 C444alpha",
  };
  for (const char* line : malformed) {
    // Cleared for each line, so that a message left by the previous one cannot pass for this
    // one's.
    error.clear();
    EXPECT_FALSE(sample::ParseY4mHeader(line, &h, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(SampleVideo, ReadsFramesOfAFileAndRefusesBrokenOnes) {
  const std::string header = "YUV4MPEG2 W4 H2 F25:1 C420jpeg\n";
  {
    // Cutting the 6 bytes of "FRAME" and its line end off the second frame leaves its planes,
    // which then follow a frame header with a parameter.
    TempFile file(header + Solid420(4, 2, kRed) + "FRAME Ixyz\n" + Solid420(4, 2, kBlue).substr(6));
    std::string error;
    auto source = sample::OpenSource(file.Path(), 0, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->FrameCount(), 2u);
    EXPECT_DOUBLE_EQ(source->Fps(), 25.0);
    EXPECT_EQ(source->Warning(), "");
    std::vector<uint8_t> rgba(source->FrameBytes());
    // Frame 1 is read before frame 0 to show that reading goes by number, not by the order of
    // calls. Number 2 is one past the end and must fail.
    ASSERT_TRUE(source->ReadFrame(1, rgba.data(), &error)) << error;
    ExpectPixel(rgba.data(), 4, 3, 1, {0, 0, 255});
    ASSERT_TRUE(source->ReadFrame(0, rgba.data(), &error)) << error;
    ExpectPixel(rgba.data(), 4, 0, 0, {255, 0, 0});
    EXPECT_FALSE(source->ReadFrame(2, rgba.data(), &error));
  }
  {
    // A truncated last frame is reported and left out.
    TempFile file(header + Solid420(4, 2, kRed) + Solid420(4, 2, kBlue).substr(0, 10));
    std::string error;
    auto source = sample::OpenSource(file.Path(), 0, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->FrameCount(), 1u);
    EXPECT_NE(source->Warning().find("truncated"), std::string::npos) << source->Warning();
  }
  struct Broken {
    const char* what;
    std::string bytes;
  };
  // None of these holds a usable first frame, so opening fails outright. In the bad marker case
  // the 12 plane bytes are complete, which leaves the marker as the one thing wrong. The last case
  // has no line end for the reader to find in over 10000 bytes.
  const Broken broken[] = {
      {"not y4m", "RIFF....WAVEfmt "},
      {"no frame", header},
      {"only a truncated frame", header + Solid420(4, 2, kRed).substr(0, 12)},
      {"bad frame marker", header + "FRAMX\n" + std::string(12, '\x10')},
      {"unsupported colour space", "YUV4MPEG2 W4 H2 C420p16\n" + Solid420(4, 2, kRed)},
      {"no header line end", "YUV4MPEG2 W4 H2 " + std::string(10000, 'X')},
  };
  for (const Broken& b : broken) {
    TempFile file(b.bytes);
    std::string error;
    EXPECT_EQ(sample::OpenSource(file.Path(), 0, &error), nullptr) << b.what;
    EXPECT_FALSE(error.empty()) << b.what;
  }
  std::string error;
  EXPECT_EQ(sample::OpenSource("no such file.y4m", 0, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(SampleVideo, ThePatternMoves) {
  struct PatternSourceCase {
    const char* path;
    bool ok;
    uint32_t w, h;
  };
  // An empty path selects the pattern at its default size of 320x240. The refused sizes lack a
  // number, are zero, negative or too large, or have something after the height.
  const PatternSourceCase sources[] = {
      {"", true, 320, 240},         {"pattern:8x4", true, 8, 4},   {"pattern:8x", false, 0, 0},
      {"pattern:x4", false, 0, 0},  {"pattern:0x4", false, 0, 0},  {"pattern:8x4x", false, 0, 0},
      {"pattern:-8x4", false, 0, 0}, {"pattern:99999x1", false, 0, 0}};
  for (const PatternSourceCase& s : sources) {
    uint32_t w = 0, h = 0;
    std::string error;
    EXPECT_EQ(sample::ParsePatternSource(s.path, &w, &h, &error), s.ok) << s.path;
    if (s.ok) {
      EXPECT_EQ(w, s.w);
      EXPECT_EQ(h, s.h);
    } else {
      EXPECT_FALSE(error.empty()) << s.path;
    }
  }
  constexpr uint32_t kW = 64, kH = 3;
  std::vector<uint8_t> first(kW * kH * 4), later(kW * kH * 4);
  sample::PatternFrame(kW, kH, 0, first.data());
  sample::PatternFrame(kW, kH, 5, later.data());
  // Needed beside the loop below: a shift by a whole number of widths would satisfy the loop even
  // if the picture stood still.
  EXPECT_NE(first, later);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // Pixel x of frame 5 must equal the pixel 5 steps further right in frame 0, wrapping at the
      // row's end, so the pattern moves left by kPatternStep pixels a frame.
      const uint8_t* a = &later[(y * kW + x) * 4];
      const uint8_t* b = &first[(y * kW + (x + 5 * sample::kPatternStep) % kW) * 4];
      ASSERT_EQ(std::vector<uint8_t>(a, a + 4), std::vector<uint8_t>(b, b + 4)) << x << "," << y;
    }
  }
}

// --- A long file of small frames --------------------------------------------------------------

// A 2x1 mono file of `frames` frames, each of its own: Y0 = 16 + k % 220, Y1 = 16 + (k / 220) % 220
// (both inside the studio range, so that the grey levels stay apart). The frame headers differ
// in length, so that no frame's place can be computed from its number.
class LongY4m {
 public:
  explicit LongY4m(uint32_t frames) : path_(UniqueName("long") + ".y4m") {
    std::ofstream out(path_, std::ios::binary);
    std::string chunk = "YUV4MPEG2 W2 H1 F25:1 Cmono\n";
    for (uint32_t k = 0; k < frames; ++k) {
      // With their 2 luma bytes the three kinds of frame take 8, 11 and 18 bytes, so every three
      // frames add 37 bytes, and four million come to about 49 MB.
      chunk += k % 3 == 0 ? "FRAME\n" : k % 3 == 1 ? "FRAME Ip\n" : "FRAME Xlonger=1\n";
      chunk += static_cast<char>(16 + k % 220);
      chunk += static_cast<char>(16 + (k / 220) % 220);
      // Frames are gathered into pieces of about 1 MiB, which spares millions of tiny writes
      // without holding the whole file in memory. The write after the loop puts out what is left.
      if (chunk.size() >= (1u << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
  }
  ~LongY4m() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

  // The RGBA bytes of frame k.
  static std::vector<uint8_t> Frame(uint32_t k) {
    // The expected bytes come from the same YuvToRgb, with neutral chroma since the file is mono,
    // so callers can compare for equality without a tolerance. Frame 221 has luma 17 and 17. The
    // pair repeats after 220 * 220 = 48400 frames, so it tells apart frames less than that far
    // from one another.
    std::vector<uint8_t> rgba(8);
    sample::YuvToRgb(static_cast<uint8_t>(16 + k % 220), 128, 128, &rgba[0]);
    sample::YuvToRgb(static_cast<uint8_t>(16 + (k / 220) % 220), 128, 128, &rgba[4]);
    rgba[3] = rgba[7] = 255;
    return rgba;
  }

 private:
  std::string path_;
};

// As many frames as took a whole indexing pass in Open past its limit under AddressSanitizer.
constexpr uint32_t kLongFrames = 4000000;

TEST(SampleVideo, ALongFileOpensAtOnceAndReadsEachFrameExactly) {
  LongY4m file(kLongFrames);
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  auto source = sample::OpenSource(file.Path(), 0, &error);
  const auto openMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(source, nullptr) << error;
  // The limit is tied to the indexing time and not to the file's length: a scan of the whole file
  // inside Open is what this must catch.
  EXPECT_LT(openMs, ScaledMs(10 * sample::kOpenIndexMs));
  // Frames far beyond what Open indexed, in no order.
  std::vector<uint8_t> rgba(source->FrameBytes());
  // Starting with the last frame makes the source go through the headers in between, as their
  // lengths vary; the later numbers lie behind it. In frame 48401 the second luma has wrapped
  // round: 48401 / 220 is 220, and 220 % 220 is 0, giving luma 17 and 16.
  for (uint32_t k : {kLongFrames - 1, 1234567u, 0u, 2999998u, 220u * 220u + 1}) {
    ASSERT_TRUE(source->ReadFrame(k, rgba.data(), &error)) << k << ": " << error;
    EXPECT_EQ(rgba, LongY4m::Frame(k)) << k;
  }
  EXPECT_FALSE(source->ReadFrame(kLongFrames, rgba.data(), &error));
  // No wait is needed before these checks: reaching the last frame and then asking for one past it
  // has taken the index to the file's end.
  EXPECT_TRUE(source->Indexed());
  EXPECT_EQ(source->FrameCount(), kLongFrames);
  EXPECT_EQ(source->Warning(), "");
  // Progress is in thousandths and counts the frame named as played, so the last frame gives a
  // full 1000.
  EXPECT_EQ(source->Progress(kLongFrames - 1), 1000);
}

TEST(SampleVideo, AFrameHeaderBrokenAfterTheFirstEndsTheSource) {
  const std::string header = "YUV4MPEG2 W4 H2 C420\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* warning;
  };
  // Both cases begin with one good frame. The source then opens and ends before the broken one
  // with a warning, whereas a broken first frame makes opening fail.
  const Case cases[] = {
      {"bad marker", header + Solid420(4, 2, kRed) + "FRAMX\n" + std::string(12, '\x10'),
       "frame 1 does not start with FRAME"},
      {"header line too long", header + Solid420(4, 2, kRed) + "FRAME " + std::string(5000, 'X'),
       "frame 1 has a header line that is too long"},
  };
  for (const Case& c : cases) {
    TempFile file(c.bytes);
    std::string error;
    auto source = sample::OpenSource(file.Path(), 0, &error);
    ASSERT_NE(source, nullptr) << c.what << ": " << error;
    EXPECT_TRUE(source->Indexed()) << c.what;
    EXPECT_EQ(source->FrameCount(), 1u) << c.what;
    // A search that may match at position 0 alone is a test for a prefix, so the warning may go on
    // after the expected words.
    EXPECT_EQ(source->Warning().rfind(c.warning, 0), 0u) << c.what << ": " << source->Warning();
  }
}

#if defined(CMDP_SAMPLECHILD_PATH)

TEST(SampleChild, PlaysAY4mFileIntoTheRing) {
  TempFile file("YUV4MPEG2 W4 H2 F25:1 C420\n" + Solid420(4, 2, kRed) + Solid420(4, 2, kBlue) +
                Solid420(4, 2, kWhite));
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  ASSERT_TRUE(run.Host().SendOpen(file.Path(), 200, 0));
  // Answers share the one status field, where a later one replaces an earlier one. Each answer is
  // therefore taken before the next command goes out.
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  const Rgb colours[] = {{255, 0, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int k = 0; k < 3; ++k) {
    Frame f;
    ASSERT_TRUE(run.Host().TakeFrame(&f, 5000)) << k;
    ASSERT_EQ(f.data.size(), 4u * 2 * 4);
    EXPECT_EQ(f.arg1, 4);
    EXPECT_EQ(f.arg2, 2);
    // The frame size changed from the start-up one: a new generation.
    EXPECT_NE(f.generation, 0u);
    for (uint32_t i = 0; i < 8; ++i) ExpectPixel(f.data.data(), 4, i % 4, i / 4, colours[k]);
    // The lower bounds are 333, 666 and 1000. The value may be higher, as the child can have put
    // further frames into the ring before this one is taken.
    EXPECT_GE(f.progress, (k + 1) * 1000 / 3);  // the header's progress is the latest frame's
  }
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
  EXPECT_EQ(run.Host().Header().progress, 1000);
}

TEST(SampleChild, SeeksLoopsAndRewinds) {
  TempFile file("YUV4MPEG2 W2 H2 C444\n" + Solid444(2, 2, kRed) + Solid444(2, 2, kBlue) +
                Solid444(2, 2, kWhite));
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  // The order matters: the seek and the flag must be in place before Run, so that the first frame
  // out is the one sought and the end of the file leads back to frame 0.
  const std::vector<std::pair<int32_t, int32_t>> commands = {
      {CMD_SEEK, 2}, {CMD_SET_FLAG, 1}, {CMD_RUN, 0}};
  ASSERT_TRUE(run.Host().SendOpen(file.Path(), 200, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  for (const auto& c : commands) {
    ASSERT_TRUE(run.Host().Send(c.first, c.second));
    ASSERT_TRUE(run.Host().TakeAck(c.first, 5000)) << c.first;
  }
  // Folds the first pixel's red and blue into one number that differs for the three colours. A 2x2
  // frame has 16 bytes; another size gives -1, which matches none of them.
  const auto colourOf = [](const Frame& f) { return f.data.size() == 16 ? f.data[0] + 2 * f.data[2] : -1; };
  // Red is 255 + 0, blue 0 + 510, white 255 + 510.
  const int red = 255, blue = 510, white = 765;
  // From the frame sought, round the end of the file and on.
  for (int want : {white, red, blue, white, red}) {
    Frame f;
    ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
    EXPECT_EQ(colourOf(f), want);
  }
  ASSERT_TRUE(run.Host().Send(CMD_STOP, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_STOP, 5000));
  Frame f;
  // Empties the ring of frames the child put there before it stopped. A leftover would otherwise
  // be taken for the first frame after the next Run. The loop ends once no frame has come within
  // the limit.
  while (run.Host().TakeFrame(&f, 300)) {
  }
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  // Stop has rewound to frame 0: playback resumes neither where it stopped nor at the frame sought
  // earlier, which was white.
  EXPECT_EQ(colourOf(f), red);
}

TEST(SampleChild, PlaysAFinitePatternAndRefusesABadFile) {
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  TempFile bad("YUV4MPEG2 W4 H2 C411\n" + Solid420(4, 2, kRed));
  ASSERT_TRUE(run.Host().SendOpen(bad.Path(), 0, 0));
  // A refused file shows as the absence of an answer to Open, so this call waits out its whole
  // limit. The probe after it shows that the child still serves commands, and the same child then
  // opens a good source.
  EXPECT_FALSE(run.Host().TakeAck(CMD_OPEN, 1000));
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  EXPECT_TRUE(run.Host().TakeAck(CMD_PROBE, 2000));
  EXPECT_TRUE(run.Alive());

  // For a pattern the second value is the number of frames: 2 here, after which the child reports
  // its end.
  ASSERT_TRUE(run.Host().SendOpen("pattern:8x4", 200, 2));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  std::vector<uint8_t> want(8 * 4 * 4);
  for (uint32_t n = 0; n < 2; ++n) {
    Frame f;
    ASSERT_TRUE(run.Host().TakeFrame(&f, 5000)) << n;
    EXPECT_EQ(f.arg1, 8);
    EXPECT_EQ(f.arg2, 4);
    sample::PatternFrame(8, 4, n, want.data());
    // Both sides come from PatternFrame, so the bytes must match exactly. That also shows that
    // frames arrive in order from number 0.
    EXPECT_EQ(f.data, want) << n;
  }
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
}

// The end is reported once the host has taken every frame, never while one is still in the ring:
// the controller hands its host an end found in the same pass as a frame before that frame.
TEST(SampleChild, ReportsTheEndOnlyOnceEveryFrameIsTaken) {
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  ASSERT_TRUE(run.Host().SendOpen("pattern:8x4", 200, 2));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  // Header copies without taking a frame, so both stay pending. Waiting for the count of 2 makes
  // sure the child has nothing left to play before the silence is tested.
  ASSERT_TRUE(WaitUntil([&] { return run.Host().Header().pendingCount == 2; }, ScaledMs(5000)));
  // Both frames wait in the ring: the end stays unsaid however long the host leaves them there.
  platform::SleepMs(300);
  // A status of 0 means that no report is waiting; the answer to Run was cleared when it was taken
  // above.
  EXPECT_EQ(run.Host().Header().status, 0);
  Frame f;
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  platform::SleepMs(100);
  EXPECT_EQ(run.Host().Header().status, 0) << "the end was reported with a frame still in the ring";
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
}

// A host that holds the child around its end (Pause, then Run, as a writer that falls behind
// does) gets no frame twice, and hears of the end again even though it never read the first
// report: the answer to Pause, written over it, replaced it. Stop, then Run, plays it again.
TEST(SampleChild, AHoldAtTheEndPlaysNothingAgainAndReportsTheEndAgain) {
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  ASSERT_TRUE(run.Host().SendOpen("pattern:8x4", 200, 2));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  Frame f;
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(run.Host().TakeFrame(&f, 5000)) << n;
  // The report is looked at through Header and not through TakeAck, which would clear it. It has
  // to stay unread so that the answer to Pause overwrites it.
  ASSERT_TRUE(WaitUntil([&] { return run.Host().Header().status == CHILD_FINISHED; }, ScaledMs(5000)));
  ASSERT_TRUE(run.Host().Send(CMD_PAUSE, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_PAUSE, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
  EXPECT_FALSE(run.Host().TakeFrame(&f, 500)) << "a Run at the end played the pattern again";

  // Stop rewinds where Pause does not, so the Run that follows must begin with frame 0. Nothing
  // needs draining first, as the check above found the ring empty.
  ASSERT_TRUE(run.Host().Send(CMD_STOP, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_STOP, 5000));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
  ASSERT_TRUE(run.Host().TakeFrame(&f, 5000));
  std::vector<uint8_t> first(8 * 4 * 4);
  sample::PatternFrame(8, 4, 0, first.data());
  EXPECT_EQ(f.data, first);
}

// --- A long file through the child ----------------------------------------------------------

TEST(SampleChild, AnswersOpenOfALongFileWithinItsLimitAndSeeksExactly) {
  LongY4m file(kLongFrames);
  ChildRun run;
  ASSERT_TRUE(run.StartSampleChild());
  // The controller's limit for Open, which no build scales: past it, the child is terminated.
  constexpr int64_t kOpenLimitMs = 5000;
  // The clock starts before the command is sent, so the time measured includes sending it as well
  // as the child's work and the polling.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Host().SendOpen(file.Path(), 1000, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, 5000));
  const auto ackMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0).count();
  // TakeAck scales its limit in slow builds and may then wait longer than 5000 ms, so the unscaled
  // limit is checked separately here.
  EXPECT_LT(ackMs, kOpenLimitMs);
  // Commands are served while the rest of the file is indexed.
  ASSERT_TRUE(run.Host().Send(CMD_PROBE, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_PROBE, 1000));
  // Seek answers at once, wherever the index is, and lands exactly; past the end means the last.
  const std::pair<int32_t, uint32_t> seeks[] = {{int32_t(kLongFrames - 2), kLongFrames - 2},
                                                {1234567, 1234567},
                                                {int32_t(kLongFrames + 10), kLongFrames - 1}};
  for (const auto& seek : seeks) {
    // Seeking to frame 4000010 must land on 3999999. This case has to stay last in the list,
    // because the child reaches its end there and the loop stops without pausing it.
    const bool last = seek.second == kLongFrames - 1;
    ASSERT_TRUE(run.Host().Send(CMD_SEEK, seek.first));
    ASSERT_TRUE(run.Host().TakeAck(CMD_SEEK, 5000)) << seek.first;
    ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
    ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, 5000));
    Frame f;
    // The limit is longer than the others because the answer to a seek does not wait for the
    // index, while the frame itself may have to.
    ASSERT_TRUE(run.Host().TakeFrame(&f, 20000)) << seek.first;
    EXPECT_EQ(f.data, LongY4m::Frame(seek.second)) << seek.first;
    if (last) {
      // The last frame went out: the end of the file.
      EXPECT_EQ(f.progress, 1000);
      EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, 5000));
      break;
    }
    ASSERT_TRUE(run.Host().Send(CMD_PAUSE, 0));
    ASSERT_TRUE(run.Host().TakeAck(CMD_PAUSE, 5000));
    // Takes the frames played from this position before the pause took hold, so that the next
    // round's first frame comes from the next seek.
    while (run.Host().TakeFrame(&f, 300)) {
    }
  }
}

#endif  // CMDP_SAMPLECHILD_PATH

}  // namespace
}  // namespace cmdp::test
