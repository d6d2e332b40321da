// What both subcommands of the cmdprocess tool share: one controller, its callbacks feeding a
// thread-safe event log, line output that never interleaves, and frame saving.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cmdProcess.h"

namespace cmdtool {

// How many bytes a delivered frame holds. The callback is not told, so the tool needs a rule:
// RGBA of frameArg1 x frameArg2 (the sample child), frameArg2 bytes, or a fixed count.
struct FrameSizeRule {
  enum Kind { kRgba, kArg2, kFixed, kUnknown } kind = kRgba;
  uint32_t fixed = 0;
  static bool Parse(const std::string& text, FrameSizeRule* out);
  // 0 when unknown or implausible.
  uint64_t SizeOf(int32_t arg1, int32_t arg2) const;
};

struct Frame {
  uint64_t number = 0;  // 1-based count of frames received
  int32_t arg1 = 0, arg2 = 0, progress = 0;
  std::vector<uint8_t> bytes;  // empty unless the frame was wanted
};

// State the callbacks write (on the worker thread) and the main thread reads.
struct HostState {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int32_t> lastProgress{0};
  std::atomic<int32_t> lastArg1{0}, lastArg2{0};
  std::atomic<uint64_t> readyCount{0}, lostCount{0}, finishedCount{0};
  std::atomic<bool> printFrames{false};  // one summary line per frame
  std::atomic<bool> printStatus{false};  // one line per status callback, as it comes
  FrameSizeRule sizeRule;

  // Frames the main thread asked to keep (by number, or all of them).
  std::atomic<uint64_t> keepFrame{0};
  std::atomic<bool> keepAll{false};
  std::mutex keptLock;
  std::deque<Frame> kept;

  // Status events in order, for the main thread to report and react to.
  std::mutex eventLock;
  std::deque<int32_t> events;
};

HostState& State();

// Prints one whole line to stdout (or stderr) under a lock.
void PrintLine(const std::string& line, bool toStderr = false);

// A controller for `childPath` with the tool's callbacks installed, or null after printing why
// (`*exitCode`: 2 for a missing child, 1 otherwise).
ktCmdProcess* MakeController(const std::string& childPath, int* exitCode);
const char* StatusName(int32_t value);  // "ready", "lost", "finished" or null for progress

// Writes an RGBA frame as a PNG. False (with `error`) when it cannot.
bool WriteRgbaPng(const std::string& path, const Frame& frame, std::string* error);

// Kills every child process of this process that runs `childPath` (by base name), from outside
// the library, as a crash would. Returns how many were killed.
int KillChildrenOf(const std::wstring& childPath);

// Paths: the folder of this executable, and conversions.
std::string SelfDirectory();
std::wstring Widen(const std::string& s);
bool FileExists(const std::string& path);
bool StdoutIsTerminal();

}  // namespace cmdtool
