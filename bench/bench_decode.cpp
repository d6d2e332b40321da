// The decoding benchmark: a 1920x1080 H.264 file decoded by the decoding child and delivered to
// the host as RGBA frames, against ffmpeg decoding the same file to nowhere in the same run.
//
//   cmdp_bench_decode [--quick] [--file PATH]
//
// The file is made with ffmpeg (libx264, B-frames, a key frame every 2 s) unless --file names
// one. Each figure is the median of three runs; the child's runs count from Run to the end
// reported (its start and the file's opening are left out, as ffmpeg's start is not: a few
// milliseconds). Prints the table of cmdp_bench's form.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmdProcess.h"
#include "ktFrameConvention.h"

#ifndef CMDP_AVCHILD_PATH
#error "CMake passes the decoding child's path and ffmpeg's"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> gFrames{0};
std::atomic<uint64_t> gOutOfOrder{0};
std::atomic<bool> gFinished{false};
std::atomic<int64_t> gLastFrameNs{0};
ktCmdProcess* gController = nullptr;

void OnFrame(const void* frame, int32_t w, int32_t h, int32_t) {
  // The number the frame carries: every frame, in order, from 0.
  const uint64_t n = gFrames.load();
  const int32_t delivered = gController->GetFrameSize();
  uint32_t number = 0;
  if (delivered <= 0 || !ktFrameNumber(frame, static_cast<uint64_t>(delivered), w, h, &number) ||
      number != n) {
    gOutOfOrder.fetch_add(1);
  }
  gLastFrameNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         Clock::now().time_since_epoch()).count());
  gFrames.store(n + 1);
}

void OnStatus(int32_t value) {
  if (value == STATUS_FINISHED) gFinished.store(true);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Shell(const std::string& cmd) {
  std::fflush(nullptr);
  return std::system(cmd.c_str()) == 0;
}

// Seconds ffmpeg takes to decode the file (with `args` before the null output), or 0.
double FfmpegSeconds(const std::string& file, const std::string& args) {
  const Clock::time_point t0 = Clock::now();
  if (!Shell(std::string(CMDP_FFMPEG_PATH) + " -hide_banner -loglevel error -nostdin -i '" + file +
             "' " + args + " -f null -")) {
    return 0;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint32_t FrameCount(const std::string& file) {
  const std::string cmd = std::string(CMDP_FFMPEG_PATH) + " -hide_banner -nostdin -i '" + file +
                          "' -map 0:v:0 -c copy -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[4096];
  uint32_t frames = 0;
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    // The last progress line says "frame=  600 ...", possibly after carriage returns.
    for (const char* at = std::strstr(line, "frame="); at != nullptr; at = std::strstr(at + 1, "frame=")) {
      frames = static_cast<uint32_t>(std::strtoul(at + 6, nullptr, 10));
    }
  }
  pclose(p);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) file = argv[++i];
  }
  if (file.empty()) {
    const int frames = quick ? 120 : 600;
    file = "bench-1080p-h264-" + std::to_string(frames) + ".mp4";
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f != nullptr) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "making %s with ffmpeg\n", file.c_str());
      if (!Shell(std::string(CMDP_FFMPEG_PATH) +
                 " -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30"
                 " -frames:v " + std::to_string(frames) +
                 " -c:v libx264 -preset fast -bf 3 -g 60 -pix_fmt yuv420p '" + file + ".part.mp4'") ||
          std::rename((file + ".part.mp4").c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "cmdp_bench_decode: ffmpeg could not make %s\n", file.c_str());
        return 1;
      }
    }
  }
  const uint32_t frames = FrameCount(file);
  if (frames == 0) {
    std::fprintf(stderr, "cmdp_bench_decode: ffmpeg finds no frames in %s\n", file.c_str());
    return 1;
  }
  const int reps = 3;

  std::vector<double> nullRuns, rgbaRuns, childRuns;
  for (int r = 0; r < reps; ++r) {
    nullRuns.push_back(FfmpegSeconds(file, ""));
    rgbaRuns.push_back(FfmpegSeconds(file, "-pix_fmt rgba"));
  }

  ktCmdProcess* c = ktCmdProcess::Create();
  gController = c;
  std::wstring childPath;
  for (const char* p = CMDP_AVCHILD_PATH; *p != '\0'; ++p) childPath += static_cast<wchar_t>(*p);
  std::wstring wfile(file.begin(), file.end());
  c->SetChildPath(childPath.c_str());
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  // -1: as fast as the host takes the frames.
  if (c->Open(wfile.c_str(), -1, 0, 0, 0) != 1) {
    std::fprintf(stderr, "cmdp_bench_decode: the decoding child did not open %s\n", file.c_str());
    c->Release();
    return 1;
  }
  uint64_t outOfOrder = 0;
  for (int r = 0; r < reps; ++r) {
    gFrames.store(0);
    gOutOfOrder.store(0);
    gFinished.store(false);
    const Clock::time_point t0 = Clock::now();
    if (!c->Run()) break;
    // The end is reported as soon as the last frame is in the ring, before the frames still
    // there are delivered: the run ends with the last frame's arrival.
    Clock::time_point finishedAt = Clock::time_point::max();
    while (gFrames.load() < frames && Clock::now() - t0 < std::chrono::minutes(5)) {
      if (gFinished.load() && finishedAt == Clock::time_point::max()) finishedAt = Clock::now();
      if (Clock::now() - finishedAt > std::chrono::milliseconds(500)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took =
        std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(gLastFrameNs.load())) - t0)
            .count();
    if (gFrames.load() != frames) {
      std::fprintf(stderr, "cmdp_bench_decode: run %d delivered %llu of %u frames\n", r,
                   static_cast<unsigned long long>(gFrames.load()), frames);
    }
    outOfOrder += gOutOfOrder.load();
    childRuns.push_back(gFrames.load() / took);
    c->Stop();  // back to the start for the next run
  }
  c->Release();
  if (childRuns.size() != static_cast<size_t>(reps)) {
    std::fprintf(stderr, "cmdp_bench_decode: the child did not run\n");
    return 1;
  }

  const double child = Median(childRuns);
  const double ffNull = frames / Median(nullRuns);
  const double ffRgba = frames / Median(rgbaRuns);
  char v[64], b1[96], b2[96], r1[16], r2[16];
  std::snprintf(v, sizeof(v), "%.0f fr/s", child);
  std::snprintf(b1, sizeof(b1), "ffmpeg -f null: %.0f fr/s", ffNull);
  std::snprintf(b2, sizeof(b2), "ffmpeg -pix_fmt rgba -f null: %.0f fr/s", ffRgba);
  std::snprintf(r1, sizeof(r1), "%.2fx", child / ffNull);
  std::snprintf(r2, sizeof(r2), "%.2fx", child / ffRgba);
  std::printf("| figure | value | baseline | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| 1920x1080 H.264 (%u frames) decoded by the child, delivered as RGBA | %s | %s | %s |  |  |\n",
              frames, v, b1, r1);
  std::printf("| the same, against a decode that converts to RGBA too | %s | %s | %s |  |  |\n", v, b2, r2);
  if (outOfOrder != 0) {
    std::printf("\n%llu frame(s) came without their number or out of order\n",
                static_cast<unsigned long long>(outOfOrder));
  }
  return 0;
}
