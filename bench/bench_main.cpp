// The benchmark runner: measures the library end to end through its exported interface, and in
// the same run the baselines a user would compare it with (memcpy, a pipe between two
// processes, a lean reader of the same ring), then prints one table with the ratios.
//
//   cmdp_bench [--quick] [--plot FILE]
//   cmdp_bench --stream SIZE [--lean]   frames of SIZE bytes for 5 s and nothing else (to profile)
//   cmdp_bench --idle SECONDS            a controller with an idle child, nothing else
//   cmdp_bench --commands SIZE SECONDS   SetValue and Seek in turn while frames of SIZE stream
//   cmdp_bench --scale                   the scale rows alone, with the count of 1920x1080 streams
//                                        at 60 fr/s the machine carries (run under taskset for
//                                        fewer cores)
//   cmdp_bench --part commands|launch|frames   the command rows, the launch rows (Open,
//                                        Release) or the throughput rows, alone
//   cmdp_bench --sandbox                 the sandbox rows alone (frames and launch, on against off)
//
// --quick shortens every window (a smoke run); --plot writes throughput against frame size as
// columns for a plotting tool. CMDP_BENCH_EXTRA_STAT names a /proc stat file whose CPU time is
// added to the idle figure (the Wine server's, when the runner runs under Wine); a schedstat
// file is read as nanoseconds of run time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#endif

#include "bench_reader.h"
#include "cmdProcess.h"
#include "cmdp.h"
#include "support/pipe.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/thread.h"

#ifndef CMDP_BENCH_CHILD_PATH
#error "CMake passes the benchmark child's path"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch())
                                   .count());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool g_quick = false;
int Reps() { return g_quick ? 1 : 3; }
double WindowS() { return g_quick ? 0.3 : 1.0; }

std::wstring ChildPath() {
  std::string p = CMDP_BENCH_CHILD_PATH;
  std::wstring w(p.begin(), p.end());
#if defined(_WIN32)
  // CMake gives the host's path; under Wine the same file is reached through drive Z:.
  if (!w.empty() && w[0] == L'/') {
    w = L"Z:" + w;
    std::replace(w.begin(), w.end(), L'/', L'\\');
  }
#endif
  return w;
}

void SetChildEnv(uint32_t frame, uint32_t slots, uint32_t fps) {
  using cmdp::platform::SetEnvironmentVar;
  SetEnvironmentVar("CMDP_BENCH_FRAME", std::to_string(frame).c_str());
  SetEnvironmentVar("CMDP_BENCH_SLOTS", std::to_string(slots).c_str());
  SetEnvironmentVar("CMDP_BENCH_FPS", std::to_string(fps).c_str());
}

// --- What the callbacks see. The callbacks carry no context of their own, so each controller's
// frames are told apart by the child's process id, which the child sends as the progress value.

constexpr int kMaxTracked = 128;  // the most controllers a row runs at once
// One cache line each: the workers of several controllers count at once, and a shared line
// would tie their rates together. The ids every frame callback looks through lie apart from the
// counts, so that no worker reads a line another one keeps writing.
struct alignas(64) Track {
  std::atomic<uint64_t> frames{0};
};
Track g_tracks[kMaxTracked];
std::atomic<int32_t> g_trackPids[kMaxTracked];
std::atomic<int> g_trackCount{0};

// Latency samples of the controller in g_tracks[0] while g_sampling is set.
constexpr size_t kMaxSamples = 1 << 16;
double g_latencyUs[kMaxSamples];
std::atomic<size_t> g_samples{0};
std::atomic<bool> g_sampling{false};

std::atomic<int> g_ready{0};
std::atomic<uint64_t> g_readyAtUs{0};

void OnFrame(const void* frame, int32_t, int32_t, int32_t progress) {
  const int n = g_trackCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_trackPids[i].load(std::memory_order_relaxed) != progress) continue;
    g_tracks[i].frames.fetch_add(1, std::memory_order_relaxed);
    if (i == 0 && g_sampling.load(std::memory_order_relaxed)) {
      uint64_t sent = 0;
      std::memcpy(&sent, static_cast<const uint8_t*>(frame) + 8, sizeof(sent));
      size_t k = g_samples.fetch_add(1, std::memory_order_relaxed);
      if (k < kMaxSamples) g_latencyUs[k] = static_cast<double>(NowMicros() - sent);
    }
    return;
  }
}

void OnStatus(int32_t value) {
  if (value == STATUS_READY) {
    g_readyAtUs.store(NowMicros());
    g_ready.fetch_add(1);
  }
}

void ResetTracks() {
  for (auto& t : g_tracks) t.frames.store(0);
  for (auto& pid : g_trackPids) pid.store(0);
  g_trackCount.store(0);
}

// Registers the child of a started controller, found by the progress value it reports.
int TrackChild(ktCmdProcess* c) {
  if (g_trackCount.load() >= kMaxTracked) std::abort();  // a row asked for more than it can count
  int32_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    pid = c->GetProgress();
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int k = g_trackCount.load();
  g_trackPids[k].store(pid);
  g_trackCount.store(k + 1, std::memory_order_release);
  return k;
}

// The sandbox of the controllers made from here on (SANDBOX_OFF: none).
int32_t g_sandbox = SANDBOX_OFF;

struct Controller {
  ktCmdProcess* c = nullptr;
  Controller() : c(ktCmdProcess::Create()) {
    std::wstring path = ChildPath();
    ktSandboxSettings sandbox = {sizeof(sandbox), g_sandbox, 0, 0, 0, 0, 0, nullptr};
    c->SetSandbox(&sandbox);
    c->SetChildPath(path.c_str());
    c->SetFrameCallback(&OnFrame);
    c->SetStatusCallback(&OnStatus);
  }
  ~Controller() { c->Release(); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
};

// --- The table.

struct Row {
  std::string figure, value, baseline, ratio, target, met;
};
std::vector<Row> g_rows;

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof(b), f, v);
  return b;
}

void AddRow(const std::string& figure, const std::string& value, const std::string& baseline,
            double ratio, const std::string& target, int met /* -1: no target */) {
  g_rows.push_back({figure, value, baseline, ratio > 0 ? Fmt("%.2fx", ratio) : "", target,
                    met < 0 ? "" : (met ? "yes" : "NO")});
  std::fprintf(stderr, "  %s: %s  (%s)\n", figure.c_str(), value.c_str(), baseline.c_str());
}

std::string SizeName(uint32_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n >> 10) + " KiB";
}

// --- Baselines.

// One cold copy: source and destination rotate through buffers far larger than the caches.
double MemcpyRate(uint32_t size) {
  const size_t pool = std::max<size_t>(size_t{64} << 20, size_t{size} * 4);
  std::vector<uint8_t> src(pool, 1), dst(pool, 2);
  const size_t count = pool / size;
  std::vector<double> rates;
  for (int r = 0; r < Reps(); ++r) {
    uint64_t frames = 0;
    auto t0 = Clock::now();
    do {
      for (size_t i = 0; i < count; ++i) {
        // Different offsets on each side, so that no copy finds its source in the cache.
        std::memcpy(dst.data() + ((i + count / 2) % count) * size, src.data() + i * size, size);
      }
      frames += count;
    } while (Seconds(t0, Clock::now()) < WindowS() / 2);
    rates.push_back(static_cast<double>(frames) / Seconds(t0, Clock::now()));
  }
  return Median(rates);
}

double PipeRate(uint32_t size) {
  std::vector<double> rates;
  std::vector<uint8_t> buf(size);
  const uint64_t bytes = g_quick ? (uint64_t{64} << 20) : (uint64_t{512} << 20);
  const unsigned long count = static_cast<unsigned long>(std::max<uint64_t>(16, bytes / size));
  const std::wstring path = ChildPath();
  for (int r = 0; r < Reps(); ++r) {
    cmdp::platform::PipeChild child;
    std::string arg = "stream:" + std::to_string(size) + ":" + std::to_string(count);
    if (!cmdp::platform::PipeChildLaunch(path.c_str(), arg.c_str(), &child)) return 0;
    // The first frame starts the clock, so that the launch is not counted.
    if (!cmdp::platform::PipeReadAll(child.fromChild, buf.data(), size)) return 0;
    auto t0 = Clock::now();
    for (unsigned long i = 1; i < count; ++i) {
      if (!cmdp::platform::PipeReadAll(child.fromChild, buf.data(), size)) return 0;
    }
    rates.push_back(static_cast<double>(count - 1) / Seconds(t0, Clock::now()));
    cmdp::platform::PipeChildClose(&child, 5000);
  }
  return Median(rates);
}

// Round trips of one word, in microseconds.
std::vector<double> PipePingPong() {
  std::vector<double> us;
  cmdp::platform::PipeChild child;
  const std::wstring path = ChildPath();
  if (!cmdp::platform::PipeChildLaunch(path.c_str(), "pong", &child)) return us;
  const int n = g_quick ? 200 : 2000;
  for (int i = 0; i < n + 20; ++i) {
    uint32_t w = static_cast<uint32_t>(i), back = 0;
    auto t0 = Clock::now();
    if (!cmdp::platform::PipeWriteAll(child.toChild, &w, sizeof(w)) ||
        !cmdp::platform::PipeReadAll(child.fromChild, &back, sizeof(back))) {
      break;
    }
    if (i >= 20) us.push_back(Seconds(t0, Clock::now()) * 1e6);
  }
  cmdp::platform::PipeChildClose(&child, 5000);
  return us;
}

// --- The library.

// Frames per second through the frame callback, median of the windows.
double LibraryRate(uint32_t size, uint32_t slots) {
  ResetTracks();
  SetChildEnv(size, slots, 0);
  Controller ctl;
  if (!ctl.c->Start()) return 0;
  int k = TrackChild(ctl.c);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> rates;
  for (int r = 0; r < Reps(); ++r) {
    uint64_t f0 = g_tracks[k].frames.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(WindowS()));
    uint64_t f1 = g_tracks[k].frames.load();
    rates.push_back(static_cast<double>(f1 - f0) / Seconds(t0, Clock::now()));
  }
  return Median(rates);
}

// The same stream through the C interface (cmdp.h): each frame copied out of the channel under
// its lock and handed to the host by the delivery thread, with the default queue.
void CMDP_CALL CountCFrame(void* user, const void*, size_t, int32_t, int32_t, int32_t) {
  static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1, std::memory_order_relaxed);
}

double CInterfaceRate(uint32_t size, uint32_t slots, uint64_t* dropped) {
  SetChildEnv(size, slots, 0);
  std::atomic<uint64_t> frames{0};
  cmdp_controller* c = cmdp_create();
  if (c == nullptr) return 0;
  const std::wstring wide = ChildPath();
  const std::string path(wide.begin(), wide.end());  // the bench's paths are ASCII
  std::vector<double> rates;
  cmdp_frame_counts before{}, after{};
  if (cmdp_set_child_path(c, path.c_str()) == CMDP_OK &&
      cmdp_set_frame_callback(c, &CountCFrame, &frames) == CMDP_OK && cmdp_start(c) == CMDP_OK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cmdp_frame_stats(c, &before);
    for (int r = 0; r < Reps(); ++r) {
      uint64_t f0 = frames.load();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(WindowS()));
      uint64_t f1 = frames.load();
      rates.push_back(static_cast<double>(f1 - f0) / Seconds(t0, Clock::now()));
    }
    cmdp_frame_stats(c, &after);
  }
  cmdp_release(c);
  *dropped = after.dropped - before.dropped;
  return rates.empty() ? 0 : Median(rates);
}

double LeanRate(uint32_t size, uint32_t slots) {
  SetChildEnv(size, slots, 0);
  std::vector<double> rates;
  const std::wstring path = ChildPath();
  cmdp::bench::LeanReader reader;
  if (!reader.Start(path.c_str())) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int r = 0; r < Reps(); ++r) {
    uint64_t f0 = reader.Frames();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(WindowS()));
    uint64_t f1 = reader.Frames();
    rates.push_back(static_cast<double>(f1 - f0) / Seconds(t0, Clock::now()));
  }
  reader.Stop();
  return Median(rates);
}

void Latency(uint32_t fps, double* median, double* p99) {
  ResetTracks();
  SetChildEnv(64 << 10, 4, fps);
  Controller ctl;
  *median = *p99 = 0;
  if (!ctl.c->Start()) return;
  TrackChild(ctl.c);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_samples.store(0);
  g_sampling.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(g_quick ? 0.5 : 3.0));
  g_sampling.store(false);
  size_t n = std::min(g_samples.load(), kMaxSamples);
  std::vector<double> v(g_latencyUs, g_latencyUs + n);
  *median = Median(v);
  *p99 = Percentile(v, 0.99);
}

struct Timing {
  double median = 0, p99 = 0;
};

Timing TimeCalls(const std::function<bool()>& call, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bool ok = call();
    double t = Seconds(t0, Clock::now()) * 1e6;
    if (ok) us.push_back(t);
  }
  return {Median(us), Percentile(us, 0.99)};
}

// Commands while frames of `size` stream for `seconds`: SetValue and Seek in turn, each timed
// from call to return. A call that returns 0 ran into its limit: the child answers every command.
struct StreamedCommands {
  Timing setValue, seek;
  double setMax = 0, seekMax = 0;
  int calls = 0, missed = 0;
};

StreamedCommands CommandsWhileStreaming(uint32_t size, double seconds) {
  StreamedCommands out;
  ResetTracks();
  SetChildEnv(size, 4, 0);
  Controller ctl;
  if (!ctl.c->Run()) return out;
  TrackChild(ctl.c);
  std::vector<double> set, seek;
  int32_t i = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int which = 0; which < 2; ++which) {
      auto t0 = Clock::now();
      const bool ok = which == 0 ? ctl.c->SetValue(++i) == 1 : ctl.c->Seek(++i, 0) == 1;
      const double us = Seconds(t0, Clock::now()) * 1e6;
      ++out.calls;
      if (!ok) {
        ++out.missed;
        continue;
      }
      (which == 0 ? set : seek).push_back(us);
    }
  }
  out.setValue = {Median(set), Percentile(set, 0.99)};
  out.seek = {Median(seek), Percentile(seek, 0.99)};
  out.setMax = set.empty() ? 0 : *std::max_element(set.begin(), set.end());
  out.seekMax = seek.empty() ? 0 : *std::max_element(seek.begin(), seek.end());
  return out;
}

// The wait every command starts with: whether the watchdog thread has ended, asked with a
// 1 ms limit, which a live watchdog always runs out. Microseconds per wait.
std::atomic<bool> g_parkedStop{false};
uint32_t Parked(void*) {
  while (!g_parkedStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

Timing WatchdogWaitFloor() {
  g_parkedStop.store(false);
  cmdp::platform::ThreadHandle h = cmdp::platform::ThreadCreateSuspended(&Parked, nullptr);
  if (h == nullptr) return {};
  cmdp::platform::ThreadResume(h);
  Timing t = TimeCalls(
      [&] { return cmdp::platform::ThreadWait(h, 0) == cmdp::platform::WaitResult::kTimeout; },
      g_quick ? 50 : 300);
  g_parkedStop.store(true);
  cmdp::platform::ThreadWait(h, 5000);
  cmdp::platform::ThreadClose(h);
  return t;
}

// A user-space block of memory touched page by page, so that it is resident.
struct Ballast {
  std::vector<uint8_t> bytes;
  explicit Ballast(size_t n) : bytes(n) {
    for (size_t i = 0; i < n; i += 4096) bytes[i] = static_cast<uint8_t>(i);
  }
};

// Launch to exec through the platform layer the controller uses, in microseconds (in the
// sandbox g_sandbox asks for).
double LaunchMicros() {
  std::vector<double> us;
  const std::wstring path = ChildPath();
  SetChildEnv(0, 4, 0);
  cmdp::platform::SandboxSpec spec;
  spec.mode = static_cast<cmdp::platform::SandboxMode>(g_sandbox);
  for (int i = 0; i < (g_quick ? 5 : 20); ++i) {
    cmdp::platform::LaunchedProcess p;
    auto t0 = Clock::now();
    if (!cmdp::platform::ProcessLaunchSandboxed(path.c_str(), spec, &p, nullptr)) return 0;
    bool resumed = cmdp::platform::ProcessResume(p.process);
    double t = Seconds(t0, Clock::now()) * 1e6;
    // No channel exists for it: the child fails to attach and leaves at once.
    cmdp::platform::ProcessWait(p.process, 5000, nullptr);
    cmdp::platform::ProcessClose(p.process);
    if (resumed) us.push_back(t);
  }
  return Median(us);
}

double CreateToStartMs() {
  SetChildEnv(0, 4, 0);
  std::vector<double> ms;
  for (int r = 0; r < Reps(); ++r) {
    auto t0 = Clock::now();
    Controller ctl;
    bool ok = ctl.c->Start();
    double t = Seconds(t0, Clock::now()) * 1e3;
    if (ok) ms.push_back(t);
  }
  return Median(ms);
}

// Open on a fresh controller: from STATUS_READY to Open returning, in milliseconds (`ready`),
// and Release of the same controller once idle (`release`). Medians.
void OpenAndRelease(double* ready, double* release) {
  SetChildEnv(0, 4, 0);
  std::vector<double> afterReady, releaseMs;
  for (int r = 0; r < Reps() * 3; ++r) {
    const int before = g_ready.load();
    ktCmdProcess* c = ktCmdProcess::Create();
    const std::wstring path = ChildPath();
    c->SetChildPath(path.c_str());
    c->SetFrameCallback(&OnFrame);
    c->SetStatusCallback(&OnStatus);
    const int32_t opened = c->Open(L"bench", 0, 0, 0, 0);
    const uint64_t returned = NowMicros();
    if (opened == 1 && g_ready.load() != before) {
      afterReady.push_back((returned - g_readyAtUs.load()) / 1e3);
    }
    const auto t0 = Clock::now();
    c->Release();
    releaseMs.push_back(Seconds(t0, Clock::now()) * 1e3);
  }
  *ready = Median(afterReady);
  *release = Median(releaseMs);
}

uint64_t ExtraCpuMicros() {
  const char* stat = std::getenv("CMDP_BENCH_EXTRA_STAT");
  if (stat == nullptr || *stat == '\0') return 0;
  std::ifstream f(stat);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string name(stat);
  if (name.size() >= 9 && name.compare(name.size() - 9, 9, "schedstat") == 0) {
    // A schedstat file: run time in nanoseconds first.
    return std::strtoull(text.c_str(), nullptr, 10) / 1000u;
  }
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // USER_HZ, which Linux fixes at 100 for what /proc shows.
  return (utime + stime) * 10000ull;
}

// What a frame costs in calls to the system's arbiter. Under Wine: the requests the Wine server
// reads (each mutex, event and wait call of either side is one; from the read count in its /proc
// io file, next to the stat file CMDP_BENCH_EXTRA_STAT names). Natively, where a mutex or event
// call that need not wait costs no system call at all: the times host and child went to sleep
// or were put off the processor (context switches of all their threads). 0 when unknown.
uint64_t ArbiterCount(int32_t childPid) {
#if defined(_WIN32)
  (void)childPid;
  const char* stat = std::getenv("CMDP_BENCH_EXTRA_STAT");
  if (stat == nullptr || *stat == '\0') return 0;
  std::string path(stat);
  const size_t cut = path.rfind("schedstat");
  if (cut == std::string::npos) return 0;
  path = path.substr(0, cut) + "io";
  std::ifstream f(path);
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
#else
  uint64_t total = 0;
  for (const std::string& pid : {std::string("self"), std::to_string(childPid)}) {
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (line.find("ctxt_switches:") == std::string::npos) continue;
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    closedir(dir);
  }
  return total;
#endif
}

// Frames of `size` streaming flat out: arbiter calls (ArbiterCount) per frame delivered.
double ArbiterCallsPerFrame(uint32_t size) {
  ResetTracks();
  SetChildEnv(size, 4, 0);
  Controller ctl;
  if (!ctl.c->Start()) return 0;
  const int k = TrackChild(ctl.c);
  const int32_t childPid = g_trackPids[k].load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t f0 = g_tracks[k].frames.load(), a0 = ArbiterCount(childPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(WindowS()));
  const uint64_t f1 = g_tracks[k].frames.load(), a1 = ArbiterCount(childPid);
  if (f1 == f0 || a0 == 0 || a1 < a0) return 0;
  return static_cast<double>(a1 - a0) / static_cast<double>(f1 - f0);
}

// Controllers streaming 64 KiB frames at once: their total rate, and the slowest one's over the
// fastest one's.
void PrintTable() {
  std::printf("| figure | value | baseline | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : g_rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(),
                r.baseline.c_str(), r.ratio.c_str(), r.target.c_str(), r.met.c_str());
  }
}

// --- The sections of the table, in the order they are printed.

// 1. Throughput against memcpy, a pipe and the lean reader; returns the plot's columns.
std::string ThroughputRows(bool wine) {
  const uint32_t sizes[] = {4u << 10, 64u << 10, 1u << 20, 8u << 20};
  std::string plot = "# frame_bytes library_GBps pipe_GBps memcpy_GBps\n";
  for (uint32_t size : sizes) {
    std::fprintf(stderr, "frames of %s\n", SizeName(size).c_str());
    const double mem = MemcpyRate(size);
    const double pipe = PipeRate(size);
    const double lib = LibraryRate(size, 4);
    const double gb = static_cast<double>(size) / 1e9;
    plot += std::to_string(size) + " " + Fmt("%.4f", lib * gb) + " " + Fmt("%.4f", pipe * gb) +
            " " + Fmt("%.4f", mem * gb) + "\n";
    const std::string v = Fmt("%.0f fr/s", lib) + Fmt(", %.2f GB/s", lib * gb);
    AddRow("frames " + SizeName(size) + " vs memcpy", v, Fmt("%.0f fr/s", mem), lib / mem,
           size == (8u << 20) ? ">= 0.8x" : "", size == (8u << 20) ? lib >= 0.8 * mem : -1);
    const double pipeTarget = size == (8u << 20) ? 2.5 : size == (64u << 10) ? 1.3
                              : size == (4u << 10) ? 1.0 : 0;
    AddRow("frames " + SizeName(size) + " vs pipe", v, Fmt("%.0f fr/s", pipe), lib / pipe,
           pipeTarget > 0 ? Fmt(">= %.1fx", pipeTarget) : "",
           pipeTarget > 0 ? lib >= pipeTarget * pipe : -1);
  }
  for (uint32_t size : {4u << 10, 64u << 10, 8u << 20}) {
    const double calls = ArbiterCallsPerFrame(size);
    AddRow("frames " + SizeName(size) +
               (wine ? ": Wine server reads per frame" :
                       ": context switches per frame, host + child"),
           calls > 0 ? Fmt("%.1f", calls) : "unknown", "", 0, "", -1);
  }
  {
    const double lib = LibraryRate(64u << 10, 4);
    const double lean = LeanRate(64u << 10, 4);
    AddRow("frames 64 KiB vs lean reader", Fmt("%.0f fr/s", lib), Fmt("%.0f fr/s", lean),
           lib / lean, wine ? ">= 0.8x" : "", wine ? lib >= 0.8 * lean : -1);
  }
  // The C interface's copy and hand-over, per frame: what it adds to the C++ callback's time.
  for (uint32_t size : {64u << 10, 1u << 20}) {
    const double lib = LibraryRate(size, 4);
    uint64_t dropped = 0;
    const double c = CInterfaceRate(size, 4, &dropped);
    const double addedUs = c > 0 && lib > 0 ? 1e6 / c - 1e6 / lib : 0;
    AddRow("frames " + SizeName(size) + " through cmdp.h vs the C++ callback",
           Fmt("%.0f fr/s", c) + Fmt(", %+.1f us a frame", addedUs) +
               Fmt(", %.0f dropped", static_cast<double>(dropped)),
           Fmt("%.0f fr/s", lib), lib > 0 ? c / lib : 0, "", -1);
  }
  return plot;
}

// 2. Latency.
void LatencyRows() {
  double med = 0, p99 = 0;
  Latency(60, &med, &p99);
  AddRow("latency 64 KiB at 60 fr/s, median / p99", Fmt("%.0f us", med) + Fmt(" / %.0f us", p99),
         "", 0, "", -1);
  Latency(0, &med, &p99);
  AddRow("latency 64 KiB full speed, median / p99", Fmt("%.0f us", med) + Fmt(" / %.0f us", p99),
         "", 0, "", -1);
}

// 3. Commands, with the result event clear and while frames stream.
void CommandRows() {
  std::vector<double> pp = PipePingPong();
  const double ppMed = Median(pp), ppP99 = Percentile(pp, 0.99);
  const int n = g_quick ? 50 : 300;
  ResetTracks();
  SetChildEnv(0, 4, 0);
  {
    Controller ctl;
    ctl.c->Run();
    int32_t i = 0;
    Timing set = TimeCalls([&] { return ctl.c->SetValue(++i) == 1; }, n);
    AddRow("SetValue, result event clear, median / p99",
           Fmt("%.1f us", set.median) + Fmt(" / %.1f us", set.p99),
           Fmt("pipe ping-pong %.1f us", ppMed) + Fmt(" / %.1f us", ppP99), set.median / ppMed,
           "<= 1.5x", set.median <= 1.5 * ppMed);
    const Timing floor = WatchdogWaitFloor();
    AddRow("  of which: the look at the live watchdog",
           Fmt("%.1f us", floor.median) + Fmt(" / %.1f us", floor.p99), "", 0, "", -1);
    Timing pair = TimeCalls([&] { return ctl.c->Run() && ctl.c->Pause(); }, n / 2);
    AddRow("Run + Pause pair, median / p99",
           Fmt("%.1f us", pair.median) + Fmt(" / %.1f us", pair.p99),
           Fmt("2 ping-pongs %.1f us", 2 * ppMed), pair.median / (2 * ppMed), "", -1);
  }
  // Commands while frames stream, against the same commands with the result event clear.
  const StreamedCommands clear = CommandsWhileStreaming(0, g_quick ? 2 : 10);
  int calls = 0, missed = 0;
  double streamedS = 0;
  for (uint32_t size : {64u << 10, 8u << 20}) {
    const double window = g_quick ? 2 : 30;
    const StreamedCommands r = CommandsWhileStreaming(size, window);
    calls += r.calls;
    missed += r.missed;
    streamedS += window;
    const struct {
      const char* name;
      const Timing& t;
      double max;
      const Timing& ref;
    } rows[] = {{"SetValue", r.setValue, r.setMax, clear.setValue},
                {"Seek", r.seek, r.seekMax, clear.seek}};
    for (const auto& row : rows) {
      AddRow(std::string(row.name) + " while " + SizeName(size) +
                 " frames stream, median / p99 / max",
             Fmt("%.1f us", row.t.median) + Fmt(" / %.1f us", row.t.p99) +
                 Fmt(" / %.1f us", row.max),
             Fmt("event clear: p99 %.1f us", row.ref.p99), row.t.p99 / row.ref.p99,
             "p99 <= 3.0x", row.t.p99 > 0 && row.t.p99 <= 3.0 * row.ref.p99);
    }
  }
  AddRow("commands while frames stream that ran into their limit",
         Fmt("%.0f", missed) + Fmt(" of %.0f", calls) + Fmt(" in %.0f s", streamedS), "", 0,
         "0", calls > 0 && missed == 0);
}

// 4. Relaunch and launch.
void LaunchRows() {
  ResetTracks();
  SetChildEnv(0, 4, 0);
  std::vector<double> relaunch;
  {
    Controller ctl;
    ctl.c->Run();
    for (int r = 0; r < Reps(); ++r) {
      const int before = g_ready.load();
      if (ctl.c->SetValue(-999) != 1) continue;
      const uint64_t crashed = NowMicros();
      for (int w = 0; w < 1000 && g_ready.load() == before; ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (g_ready.load() != before) relaunch.push_back((g_readyAtUs.load() - crashed) / 1e3);
    }
  }
  const double rl = Median(relaunch);
  AddRow("relaunch, crash to STATUS_READY", Fmt("%.0f ms", rl), "protocol: 1000 ms",
         rl / 1000.0, "<= 1.15x", rl > 0 && rl <= 1150);
  const double cs = CreateToStartMs();
  AddRow("Create to Start returning", Fmt("%.0f ms", cs), "protocol: 1000 ms", cs / 1000.0, "",
         -1);
  double readyToOpen = 0, release = 0;
  OpenAndRelease(&readyToOpen, &release);
  AddRow("Open on a fresh controller: STATUS_READY to Open returning", Fmt("%.1f ms", readyToOpen),
         "", 0, "<= 5 ms", readyToOpen <= 5);
  AddRow("Release of an idle controller", Fmt("%.1f ms", release), "", 0, "<= 20 ms",
         release <= 20);
  const double small = LaunchMicros();
  double big = 0, startBig = 0;
  {
    Ballast ballast(size_t{512} << 20);
    big = LaunchMicros();
    startBig = CreateToStartMs();
  }
  AddRow("launch to exec, host holding 512 MiB", Fmt("%.0f us", big),
         Fmt("small host %.0f us", small), big / small, "<= +2 ms", big - small <= 2000);
  AddRow("Create to Start, host holding 512 MiB", Fmt("%.0f ms", startBig),
         Fmt("small host %.0f ms", cs), startBig / cs, "", -1);
}

// 4b. The sandbox: frames and launch with it on against off, in the same run (off and on taken
// in turn, so that a change in the machine's load falls on both).
void SandboxRows() {
  // Whether this system gives every layer at all.
  {
    g_sandbox = SANDBOX_ON;
    Controller probe;
    const bool up = probe.c->Start();
    int32_t refused = 0;
    probe.c->GetSandboxLayers(&refused);
    g_sandbox = SANDBOX_OFF;
    if (!up || refused != 0) {
      AddRow("sandbox", "not available here", Fmt("refused layers %#x", refused), 0, "", -1);
      return;
    }
  }
  for (uint32_t size : {64u << 10, 1u << 20}) {
    std::vector<double> off, on;
    for (int turn = 0; turn < 2; ++turn) {
      g_sandbox = SANDBOX_OFF;
      off.push_back(LibraryRate(size, 4));
      g_sandbox = SANDBOX_ON;
      on.push_back(LibraryRate(size, 4));
    }
    g_sandbox = SANDBOX_OFF;
    const double a = Median(off), b = Median(on);
    AddRow("frames " + SizeName(size) + ", sandbox on vs off", Fmt("%.0f fr/s", b),
           Fmt("off %.0f fr/s", a), a > 0 ? b / a : 0, ">= 0.90x", a > 0 && b >= 0.9 * a);
  }
  g_sandbox = SANDBOX_OFF;
  const double launchOff = LaunchMicros();
  const double startOff = CreateToStartMs();
  g_sandbox = SANDBOX_ON;
  const double launchOn = LaunchMicros();
  const double startOn = CreateToStartMs();
  g_sandbox = SANDBOX_OFF;
  AddRow("launch to exec, sandbox on vs off", Fmt("%.0f us", launchOn),
         Fmt("off %.0f us", launchOff), launchOff > 0 ? launchOn / launchOff : 0, "", -1);
  AddRow("Create to Start, sandbox on vs off", Fmt("%.0f ms", startOn),
         Fmt("off %.0f ms", startOff), startOff > 0 ? startOn / startOff : 0, "", -1);
}

// 5. Idle cost and memory.
void IdleRows(bool wine) {
  ResetTracks();
  SetChildEnv(0, 4, 0);
  const uint64_t rss0 = cmdp::platform::ResidentBytes();
  Controller ctl;
  ctl.c->Run();
  int32_t childPid = 0;
  for (int i = 0; i < 1000 && childPid == 0; ++i) {
    childPid = ctl.c->GetProgress();
    if (childPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t rss1 = cmdp::platform::ResidentBytes();
  const double windowS = g_quick ? 2.0 : 10.0;
  const uint64_t h0 = cmdp::platform::ProcessCpuMicros(0);
  const uint64_t c0 = cmdp::platform::ProcessCpuMicros(static_cast<uint32_t>(childPid));
  const uint64_t x0 = ExtraCpuMicros();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowS));
  const double el = Seconds(t0, Clock::now());
  const uint64_t h1 = cmdp::platform::ProcessCpuMicros(0);
  const uint64_t c1 = cmdp::platform::ProcessCpuMicros(static_cast<uint32_t>(childPid));
  const uint64_t x1 = ExtraCpuMicros();
  // A child that could not be found counts as the whole window: never as free.
  const double host = (h1 - h0) / 1e6 / el * 100,
               child = childPid > 0 && c0 != 0 ? (c1 - c0) / 1e6 / el * 100 : 100,
               extra = (x1 - x0) / 1e6 / el * 100;
  const double total = host + child + extra;
  const double limit = wine ? 1.5 : 0.3;
  std::string parts = Fmt("host %.2f%%", host) + Fmt(", child %.2f%%", child);
  if (wine) parts += Fmt(", wineserver %.2f%%", extra);
  AddRow("idle CPU over " + Fmt("%.0f s", windowS) + ", share of one core",
         Fmt("%.2f%%", total), parts, 0, Fmt("< %.1f%%", limit), total < limit);
  // What the worker's per-pass check cost when every pass made the full look.
  wchar_t name[260];
  Timing look = TimeCalls(
      [&] {
        return cmdp::platform::ProcessModuleBaseName(static_cast<uint32_t>(childPid), name, 260);
      },
      g_quick ? 50 : 300);
  AddRow("one full module-name look (open, image name)",
         Fmt("%.1f us", look.median) + Fmt(" / %.1f us", look.p99), "", 0, "", -1);
  AddRow("host memory per controller (idle child)",
         Fmt("%.0f KiB", (static_cast<double>(rss1) - static_cast<double>(rss0)) / 1024), "",
         0, "", -1);
}

// 6. Scale: several controllers at once.

// `count` controllers whose children publish frames of `size` at `fps` each (0: flat out) into
// rings of `slots`, delivered in place or copied; the rate of each over one window.
std::vector<double> StreamRates(int count, uint32_t size, uint32_t fps, uint32_t slots,
                                bool inPlace, double windowS) {
  ResetTracks();
  SetChildEnv(size, slots, fps);
  std::vector<std::unique_ptr<Controller>> ctls;
  for (int i = 0; i < count; ++i) {
    ctls.push_back(std::make_unique<Controller>());
    ctls.back()->c->SetFrameInPlace(inPlace);
  }
  std::vector<std::thread> starters;
  for (auto& c : ctls) starters.emplace_back([&c] { c->c->Start(); });
  for (auto& t : starters) t.join();
  for (auto& c : ctls) TrackChild(c->c);
  // Past the first frames, and for a set rate past a second of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(fps != 0 ? 1000 : 200));
  std::vector<uint64_t> f0;
  for (int i = 0; i < count; ++i) f0.push_back(g_tracks[i].frames.load());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowS));
  const double el = Seconds(t0, Clock::now());
  std::vector<double> rates;
  for (int i = 0; i < count; ++i) rates.push_back((g_tracks[i].frames.load() - f0[i]) / el);
  return rates;
}

// The same through pipes: `count` pipe children writing frames of `size` at `fps`, one reading
// thread each.
std::vector<double> PipeStreamRates(int count, uint32_t size, uint32_t fps, double windowS) {
  const std::wstring path = ChildPath();
  std::vector<cmdp::platform::PipeChild> children(count);
  std::vector<Track> counts(count);
  std::atomic<bool> run{true};
  std::vector<std::thread> readers;
  const std::string arg = "stream:" + std::to_string(size) + ":4000000000:" + std::to_string(fps);
  for (int i = 0; i < count; ++i) {
    if (!cmdp::platform::PipeChildLaunch(path.c_str(), arg.c_str(), &children[i])) break;
    readers.emplace_back([&, i] {
      std::vector<uint8_t> buf(size);
      while (run.load(std::memory_order_relaxed) &&
             cmdp::platform::PipeReadAll(children[i].fromChild, buf.data(), size)) {
        counts[i].frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::vector<uint64_t> f0;
  for (int i = 0; i < count; ++i) f0.push_back(counts[i].frames.load());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowS));
  const double el = Seconds(t0, Clock::now());
  std::vector<double> rates;
  for (int i = 0; i < count; ++i) rates.push_back((counts[i].frames.load() - f0[i]) / el);
  // Each reader ends with the frame it is reading (the children go on writing); then the pipes
  // close, which ends the children.
  run.store(false);
  for (auto& t : readers) t.join();
  for (auto& c : children) cmdp::platform::PipeChildClose(&c, 5000);
  return rates;
}

double MinOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

constexpr uint32_t k1080pBytes = 1920u * 1080u * 4u;  // RGBA

// The cores this process may run on: CMDP_BENCH_CORES when set (scripts/bench.sh passes what
// nproc says under the same taskset; under Wine nothing else tells the runner), else its
// Cpus_allowed_list (Linux), else the processor count.
unsigned AllowedCores() {
  const char* given = std::getenv("CMDP_BENCH_CORES");
  if (given != nullptr && std::atoi(given) > 0) return static_cast<unsigned>(std::atoi(given));
#if !defined(_WIN32)
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
    unsigned count = 0;
    std::istringstream in(line.substr(line.find(':') + 1));
    std::string range;
    while (std::getline(in, range, ',')) {
      unsigned lo = 0, hi = 0;
      const int got = std::sscanf(range.c_str(), "%u-%u", &lo, &hi);
      if (got == 1) count += 1;
      if (got == 2 && hi >= lo) count += hi - lo + 1;
    }
    if (count > 0) return count;
  }
#endif
  return std::thread::hardware_concurrency();
}

// The most streams of 1920x1080 at 60 frames a second that all hold at least 0.99 of that rate,
// looked for in steps of `step` (the first count that fails ends the search).
template <typename Rates>
int StreamsHolding60(Rates rates, int step, int most) {
  int held = 0;
  for (int n = step; n <= most; n += step) {
    const double lo = MinOf(rates(n));
    std::fprintf(stderr, "    %d streams: slowest %.1f fr/s\n", n, lo);
    if (lo < 0.99 * 60) break;
    held = n;
  }
  return held;
}

void ScaleRows(bool wine, bool search) {
  const double windowS = g_quick ? 0.6 : 4.0;
  double saturated16 = 0;
  for (int count : {1, 4, 16}) {
    const std::vector<double> rates = StreamRates(count, 64u << 10, 0, 4, false, windowS);
    double total = 0, hi = 0;
    for (int i = 0; i < count; ++i) {
      std::fprintf(stderr, "    controller %d: %.0f fr/s\n", i, rates[i]);
      total += rates[i];
      hi = std::max(hi, rates[i]);
    }
    if (count == 16) saturated16 = total;
    // How the scheduler splits an overloaded machine: information, not a target.
    AddRow(std::to_string(count) + " controllers, 64 KiB frames flat out: total / min/max",
           Fmt("%.0f fr/s", total) + Fmt(", min/max %.2f", hi > 0 ? MinOf(rates) / hi : 0), "",
           0, "", -1);
  }
  // What users meet: a set rate for every child. 64 KiB at 75% of the saturated total, shared.
  const uint32_t fps64 = static_cast<uint32_t>(0.75 * saturated16 / 16);
  if (fps64 > 0) {
    const double lo = MinOf(StreamRates(16, 64u << 10, fps64, 4, false, windowS));
    AddRow("16 controllers, 64 KiB at " + Fmt("%.0f fr/s", fps64) +
               " each (75% of the flat-out total): slowest / asked",
           Fmt("%.0f fr/s", lo), Fmt("asked %.0f fr/s", fps64), lo / fps64, ">= 0.99x",
           lo >= 0.99 * fps64);
  }
  {
    const double lo = MinOf(StreamRates(16, k1080pBytes, 60, 4, false, windowS));
    AddRow("16 controllers, 1920x1080 RGBA at 60 fr/s each: slowest / asked", Fmt("%.1f fr/s", lo),
           "asked 60 fr/s", lo / 60, ">= 0.99x", lo >= 0.99 * 60);
  }
  if (!search) return;
  // Streams a machine of these cores carries at 1920x1080, 60 frames a second (run under
  // taskset for a given number of cores); two slots a ring, as a player would keep.
  const unsigned cores = AllowedCores();
  const int most = g_quick ? 16 : std::min(96, kMaxTracked);
  const int step = g_quick ? 8 : 4;
  const double w = g_quick ? 0.6 : 2.0;
  const int copied = StreamsHolding60(
      [&](int n) { return StreamRates(n, k1080pBytes, 60, 2, false, w); }, step, most);
  const int inPlace = StreamsHolding60(
      [&](int n) { return StreamRates(n, k1080pBytes, 60, 2, true, w); }, step, most);
  const int piped = StreamsHolding60(
      [&](int n) { return PipeStreamRates(n, k1080pBytes, 60, w); }, step, most);
  const std::string on = Fmt(" on %.0f cores", cores);
  AddRow("1920x1080 streams at 60 fr/s that hold it" + on + ", copied delivery",
         std::to_string(copied), "pipe: " + std::to_string(piped), piped > 0 ? 1.0 * copied / piped : 0,
         wine ? ">= 40" : ">= 40", copied >= 40);
  AddRow("1920x1080 streams at 60 fr/s that hold it" + on + ", delivered in place",
         std::to_string(inPlace), "pipe: " + std::to_string(piped),
         piped > 0 ? 1.0 * inPlace / piped : 0, wine ? "" : ">= 60", wine ? -1 : inPlace >= 60);
}

// --- The runs of one figure alone (see the usage above).

// --commands: SetValue and Seek in turn while frames of `size` bytes stream for `seconds`.
void CommandsOnly(uint32_t size, double seconds) {
  const StreamedCommands r = CommandsWhileStreaming(size, seconds);
  std::printf("frames of %u bytes: %d calls, %d ran into their limit\n", size, r.calls, r.missed);
  std::printf("  SetValue median / p99 / max: %.1f / %.1f / %.1f us\n", r.setValue.median,
              r.setValue.p99, r.setMax);
  std::printf("  Seek     median / p99 / max: %.1f / %.1f / %.1f us\n", r.seek.median,
              r.seek.p99, r.seekMax);
}

// --idle: a controller with an idle child for `seconds`.
void IdleOnly(double seconds) {
  SetChildEnv(0, 4, 0);
  Controller ctl;
  ctl.c->Run();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// --stream: frames of `size` bytes for the full window, through the library or the lean reader.
void StreamOnly(uint32_t size, bool lean) {
  g_quick = false;
  const double rate = lean ? LeanRate(size, 4) : LibraryRate(size, 4);
  std::printf("%s, frames of %u bytes: %.0f fr/s\n", lean ? "lean reader" : "library", size,
              rate);
}

}  // namespace

int main(int argc, char** argv) {
  const char* plotFile = nullptr;
  uint32_t streamOnly = 0;
  bool lean = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
    if (std::strcmp(argv[i], "--lean") == 0) lean = true;
    if (std::strcmp(argv[i], "--plot") == 0 && i + 1 < argc) plotFile = argv[++i];
    if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
      streamOnly = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    }
  }
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--commands") != 0) continue;
    CommandsOnly(static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)),
                 std::atof(argv[i + 2]));
    return 0;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") != 0) continue;
    IdleOnly(std::atof(argv[i + 1]));
    return 0;
  }
  if (streamOnly != 0) {
    StreamOnly(streamOnly, lean);
    return 0;
  }
#if defined(_WIN32)
  const bool wine = true;
#else
  const bool wine = false;
#endif
  std::fprintf(stderr, "cores: %u\n", std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") != 0) continue;
    SandboxRows();
    PrintTable();
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") != 0) continue;
    ScaleRows(wine, true);
    PrintTable();
    return 0;
  }
  // --part commands|launch: those rows alone.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--part") != 0) continue;
    if (std::strcmp(argv[i + 1], "commands") == 0) CommandRows();
    if (std::strcmp(argv[i + 1], "launch") == 0) LaunchRows();
    if (std::strcmp(argv[i + 1], "frames") == 0) ThroughputRows(wine);
    PrintTable();
    return 0;
  }

  const std::string plot = ThroughputRows(wine);
  LatencyRows();
  CommandRows();
  LaunchRows();
  SandboxRows();
  IdleRows(wine);
  ScaleRows(wine, false);

  PrintTable();
  if (plotFile != nullptr) {
    std::ofstream out(plotFile);
    out << plot;
  }
  return 0;
}

