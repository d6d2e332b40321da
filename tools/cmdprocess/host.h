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
#include "ktFrameConvention.h"

namespace cmdtool {

// How many bytes of a delivered frame the tool takes as the frame: RGBA of frameArg1 x frameArg2
// (ktFrameConvention.h), frameArg2 bytes, or a fixed count. The arguments are the child's word; the
// library's GetFrameSize says how many bytes were delivered, and the tool never takes more.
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

// Frames waiting to be written may take this much memory: 64 MiB, or 8 frames when frames are
// bigger than 8 MiB. A frame that would go past it is not kept; a frame arriving at an empty
// queue always is. The writer asks the child to pause once a sixteenth of it waits (4 MiB, or a
// frame): what comes before the pause is acknowledged, a child's ring (4 slots in the sample
// child) and a few frames more at a fast child's rate, still fits in below the limit.
constexpr uint64_t kKeptLimitBytes = 64ull << 20;
constexpr uint64_t kKeptLimitFrames = 8;
inline uint64_t KeptLimit(uint64_t frameSize) {
  return frameSize * kKeptLimitFrames > kKeptLimitBytes ? frameSize * kKeptLimitFrames : kKeptLimitBytes;
}
inline uint64_t KeptPauseAt(uint64_t frameSize) { return KeptLimit(frameSize) / 16; }

// State the callbacks write (on the worker thread) and the main thread reads.
struct HostState {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int32_t> lastProgress{0};
  std::atomic<int32_t> lastArg1{0}, lastArg2{0};
  // The number in the source of the last frame, from its trailer (ktFrameConvention.h); -1 while
  // no frame since the last reset had one.
  std::atomic<int64_t> lastNumber{-1};
  std::atomic<uint64_t> readyCount{0}, lostCount{0}, finishedCount{0};
  std::atomic<bool> printFrames{false};  // one summary line per frame
  std::atomic<bool> printStatus{false};  // one line per status callback, as it comes
  FrameSizeRule sizeRule;
  // The tool's one controller, asked in the frame callback how big the frame is.
  std::atomic<ktCmdProcess*> controller{nullptr};
  std::atomic<bool> sandboxed{false};  // the controller's children are launched in the sandbox

  // Frames the main thread asked to keep (by number, or all of them up to keepUpTo when that is
  // not 0), held within KeptLimit; keptBytes and keptFrameSize are written under keptLock.
  std::atomic<uint64_t> keepFrame{0};
  std::atomic<bool> keepAll{false};
  std::atomic<uint64_t> keepUpTo{0};
  std::mutex keptLock;
  std::deque<Frame> kept;
  std::atomic<uint64_t> keptBytes{0};
  std::atomic<uint64_t> keptFrameSize{0};
  std::atomic<uint64_t> dropped{0};  // wanted, but past the limit

  // How each child that ended was seen to end ("exit status 70"), in the order they were found;
  // filled in when a child is lost and when the main thread asks (NoteEndedChildren).
  std::mutex endLock;
  std::vector<std::string> ends;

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
const char* StatusName(int32_t value);

// Puts the children of `c` in the library's sandbox (SANDBOX_ON), granting `grants` for reading.
// False after printing why (a path that is not there).
bool ApplySandbox(ktCmdProcess* c, const std::vector<std::string>& grants);
// The names of ktSandboxLayer bits, comma separated ("none" for 0).
std::string SandboxLayerNames(int32_t layers);
// What the last launch of `c` got: "sandbox: <layers>", with "; refused: <layers>" when the
// system refused some; empty while there is no sandbox.
std::string SandboxSummary(ktCmdProcess* c);  // "ready", "lost", "finished" or null for progress

// Writes an RGBA frame as a PNG. False (with `error`) when it cannot.
bool WriteRgbaPng(const std::string& path, const Frame& frame, std::string* error);

// Looks for children of this process that have ended and were not seen before, and appends how
// each ended to State().ends. Returns how many it found. Where the platform cannot tell, nothing.
size_t NoteEndedChildren();
// How the children noted from index `from` on ended, as "exit status 70" or, when they differ,
// "exit statuses 70, 0"; empty when none was noted.
std::string EndsSince(size_t from);
// How the first child noted from index `from` on ended, or "".
std::string FirstEndSince(size_t from);
size_t EndCount();

// Kills every child process of this process that runs `childPath` (by base name), from outside
// the library, as a crash would. Returns how many were killed.
int KillChildrenOf(const std::wstring& childPath);

// Paths: the folder of this executable, and conversions.
std::string SelfDirectory();
std::wstring Widen(const std::string& s);
bool FileExists(const std::string& path);
bool StdoutIsTerminal();

// Why `path` cannot be started as a program, or "" when it can (or the platform cannot tell
// before trying).
std::string NotExecutableReason(const std::string& path);

// How children of this process ended, learnt as any host could: on POSIX from the system, which
// keeps an ended child until it is reaped (the library reaps at its next launch or at release),
// looked at without reaping; on Windows from a job object the tool joins before the first launch,
// whose children join it too. WatchChildExits sets that up (false when the platform refuses);
// call it before any child starts. Only this process's own children count.
struct EndedChild {
  uint64_t id = 0;
  std::string how;  // "exit status 70", "killed by signal 9"
};
bool WatchChildExits();
// POSIX: every ended child not reaped yet, each time. Windows: each end once, as it was reported.
std::vector<EndedChild> EndedChildren();
// True where an ended child is seen the moment it has ended (POSIX); on Windows its end is
// reported a moment later.
bool EndedChildrenVisible();

}  // namespace cmdtool
