// What every controller test needs: a recorder behind the two plain-function callbacks, a
// controller pointed at the test child, the child's command log, and the conditions tests wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmdProcess.h"
#include "support/probe.h"  // the resource probes the suites measure with
#include "support/test_support.h"

namespace cmdp::test {

using Clock = std::chrono::steady_clock;

inline int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

struct StatusRecord {
  int32_t value;
  Clock::time_point at;
};

struct FrameRecord {
  std::vector<uint8_t> bytes;
  int32_t arg1;
  int32_t arg2;
  int32_t progress;
  Clock::time_point at;
};

// Callbacks are plain function pointers, so what they see goes into one recorder per process
// (ctest runs each test in a process of its own). Hooks run on the worker thread, outside the
// recorder's lock, before the call is recorded.
class Recorder {
 public:
  static Recorder& Get();
  void Reset();

  static void OnFrame(const void* frame, int32_t arg1, int32_t arg2, int32_t progress);
  static void OnStatus(int32_t value);

  // The frame callback copies this many bytes of each frame (the size the child was asked for).
  void SetFrameSize(uint32_t n);
  void SetFrameHook(std::function<void(const FrameRecord&)> hook);
  // The frame callback copies the frame in pieces of `piece` bytes, pausing `pause` after each:
  // a host that reads slowly out of what it was given (0: one plain copy).
  void SetSlowCopy(uint32_t piece, std::chrono::microseconds pause);
  void SetStatusHook(std::function<void(int32_t)> hook);

  std::vector<StatusRecord> Statuses();
  std::vector<FrameRecord> Frames();
  size_t FrameCount();
  int CountStatus(int32_t value);
  // Statuses that are events (STATUS_FINISHED, STATUS_READY, STATUS_LOST), in order.
  std::vector<int32_t> Events();

 private:
  std::mutex lock_;
  uint32_t frameSize_ = 0;
  uint32_t slowPiece_ = 0;
  std::chrono::microseconds slowPause_{0};
  std::vector<StatusRecord> statuses_;
  std::vector<FrameRecord> frames_;
  std::function<void(const FrameRecord&)> frameHook_;
  std::function<void(int32_t)> statusHook_;
};

// One line of the test child's log: "start <pid>", "cmd <code> <value> ...", "ack <code>",
// "exit <why>", "finished", ...
struct LogLine {
  std::string kind;                // the first word
  std::vector<std::string> words;  // the words after it
  std::string text;                // the whole line
};

// The test child's path as the OS under test spells it (CMDP_TEST_CHILD, when set, instead).
std::wstring TestChildPath();
// True once no process of that id can be inspected any more (ended and, on Linux, reaped).
bool ProcessGone(uint32_t pid);
// A fresh, empty scratch folder for this test (removed by the fixture).
std::string ScratchDir();

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets the test child's behaviour (environment variables) for every child launched from now
  // on; the command log variable is always included.
  void ChildEnv(const std::map<std::string, std::string>& vars);
  // Releases the controller and returns how long Release took.
  int64_t ReleaseMs();

  std::vector<LogLine> Log();
  // The commands the children received, in order, each as its words (code, value, ...).
  std::vector<std::vector<std::string>> Commands();
  // Lines of that kind.
  int CountLines(const std::string& kind);
  // Process ids of the children that have attached, in order.
  std::vector<uint32_t> ChildPids();

  // Waits until the status callback has seen `value` at least `n` times.
  bool WaitStatus(int32_t value, int n, uint32_t limitMs);
  bool WaitFrames(size_t n, uint32_t limitMs);
  bool WaitCommands(size_t n, uint32_t limitMs);
  // Waits until `n` children have logged their start. STATUS_READY comes a second after a
  // launch whatever the child has done by then, so on a loaded machine a child's first line may
  // come after it.
  bool WaitChildren(size_t n, uint32_t limitMs);

  ktCmdProcess* ctl = nullptr;
  std::string scratch;
  std::string logPath;
  Clock::time_point created;

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace cmdp::test
