// The benchmark's child: a real child on the child library that publishes frames as fast as the
// ring takes them (or at a set rate), answers every command at once, and crashes on request.
// Run with one argument it is instead the far end of the pipe baselines.
//
// Its behaviour comes from the environment the runner sets before each launch:
//   CMDP_BENCH_FRAME   frame size in bytes (0: no frames, an idle child)
//   CMDP_BENCH_SLOTS   ring slots (default 4)
//   CMDP_BENCH_FPS     frames per second (0: as fast as the ring allows)
// Each frame starts with its sequence number and the moment it was published (microseconds on
// the steady clock, which both processes share), so that the host can measure latency.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ktChildChannel.h"
#include "platform/clock.h"
#include "support/pipe.h"
#include "platform/process.h"

namespace {

// Asks the child to leave without a word, as a crash would.
constexpr int32_t kCrashValue = -999;

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// "stream:<size>:<count>[:<fps>]": writes count frames of size bytes to standard output, as fast
// as the pipe takes them or fps a second.
// "pong": answers every 4-byte word on standard input with the same word.
int PipeMode(const std::string& mode) {
  using namespace cmdp::platform;
  if (mode == "pong") {
    uint32_t word = 0;
    while (PipeReadAll(StandardInput(), &word, sizeof(word))) {
      if (!PipeWriteAll(StandardOutput(), &word, sizeof(word))) return 1;
    }
    return 0;
  }
  unsigned long size = 0, count = 0, fps = 0;
  const int fields = std::sscanf(mode.c_str(), "stream:%lu:%lu:%lu", &size, &count, &fps);
  if (fields < 2 || size < 16) return 2;
  std::vector<uint8_t> frame(size, 0x5a);
  const uint64_t periodUs = fps != 0 ? 1000000u / fps : 0;
  uint64_t next = NowMicros();
  for (unsigned long i = 0; i < count; ++i) {
    if (periodUs != 0) {
      // At a set rate, as the channel's child below publishes with CMDP_BENCH_FPS.
      const uint64_t now = NowMicros();
      if (now < next) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
      next += periodUs;
    }
    // A ready frame handed over, as the channel's child hands its frame to Publish.
    std::memcpy(frame.data(), &i, sizeof(uint32_t));
    if (!PipeWriteAll(StandardOutput(), frame.data(), size)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return PipeMode(argv[1]);

  const uint32_t frameSize = EnvNumber("CMDP_BENCH_FRAME", 0);
  const uint32_t slots = EnvNumber("CMDP_BENCH_SLOTS", 4);
  const uint32_t fps = EnvNumber("CMDP_BENCH_FPS", 0);

  ktChildChannel ch;
  std::string error;
  if (!ch.Attach(&error)) return 1;
  // The benchmark measures the fastest a child can publish: large frames copied outside the
  // picture mutex (CMDP_BENCH_LOCKED_COPY=1 measures the default, fully locked copy).
  const char* locked = std::getenv("CMDP_BENCH_LOCKED_COPY");
  ch.SetCopyOutsideLock(locked == nullptr || std::strcmp(locked, "1") != 0);
  if (!ch.CreatePicture(frameSize != 0 ? frameSize : 16, slots, &error)) return 1;
  // The host learns who we are (for our CPU time) from the progress value.
  const int32_t self = static_cast<int32_t>(cmdp::platform::CurrentProcessId());
  ch.SetProgress(self);

  std::vector<uint8_t> frame(frameSize != 0 ? frameSize : 16, 0x11);
  uint32_t seq = 0;
  const uint64_t periodUs = fps != 0 ? 1000000u / fps : 0;
  uint64_t next = NowMicros();
  uint32_t lastHostCheck = cmdp::platform::TickCount();
  for (;;) {
    ktChildCommand cmd;
    // Streaming children only look for a command between frames; idle ones sleep in the wait.
    const uint32_t waitMs = frameSize == 0 ? 500 : 0;
    if (ch.WaitCommand(waitMs, &cmd) == ktChildResult::kOk) {
      ch.Acknowledge(cmd.code);
      // Open, Run and Stop set the host's progress to 0: say who we are again.
      ch.SetProgress(self);
      if (cmd.code == CMD_SET_VALUE && cmd.value == kCrashValue) std::_Exit(3);
    }
    // The host check reads the host's module name, which costs about a millisecond under
    // Wine: twice a second is enough to follow a host that died.
    const uint32_t now = cmdp::platform::TickCount();
    if (now - lastHostCheck >= 500) {
      lastHostCheck = now;
      if (!ch.HostAlive()) {
        ch.ReportExit();
        return 0;
      }
    }
    if (frameSize == 0) continue;
    if (periodUs != 0) {
      uint64_t now = NowMicros();
      if (now < next) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(next - now, 2000)));
        continue;
      }
      next += periodUs;
    }
    const uint64_t t = NowMicros();
    std::memcpy(frame.data(), &seq, sizeof(seq));
    std::memcpy(frame.data() + 8, &t, sizeof(t));
    if (ch.Publish(frame.data(), frameSize, static_cast<int32_t>(seq), 0, self, 50) ==
        ktChildResult::kOk) {
      ++seq;
    }
  }
}
