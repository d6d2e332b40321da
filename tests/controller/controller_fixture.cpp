/*
 * Collects what the controller's callbacks and its child processes report, and gives each test a
 * controller, child environment and log folder of its own. Evidence arrives by two paths:
 * callbacks append frames and statuses to one process-wide recorder behind a mutex, while children
 * write lines to a log file that is parsed afresh for each query. The wait helpers poll one or the
 * other until a count is reached. A test sets the child's environment and the frame size before it
 * starts the controller, since neither reaches back to what has already happened.
 */
#include "controller/controller_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cmdp::test {

namespace fs = std::filesystem;

// The callbacks are static and get no context pointer, so they find their state through this
// single instance.
Recorder& Recorder::Get() {
  static Recorder r;
  return r;
}

void Recorder::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  frameSize_ = 0;
  slowPiece_ = 0;
  slowPause_ = std::chrono::microseconds(0);
  statuses_.clear();
  frames_.clear();
  frameHook_ = nullptr;
  statusHook_ = nullptr;
}

// The callback is not told the frame's length: the copy takes the size given to SetFrameSize,
// which must not exceed the real frame. At 0, the value after Reset, the record has no bytes.
void Recorder::OnFrame(const void* frame, int32_t arg1, int32_t arg2, int32_t progress) {
  Recorder& r = Get();
  FrameRecord rec{{}, arg1, arg2, progress, Clock::now()};
  std::function<void(const FrameRecord&)> hook;
  uint32_t piece = 0;
  std::chrono::microseconds pause{0};
  {
    // Settings and hook are copied out and the lock dropped, so a slow copy or a long hook does
    // not block readers. A hook may also query the recorder, which would deadlock on this
    // non-recursive mutex if it were still held.
    std::lock_guard<std::mutex> hold(r.lock_);
    piece = r.slowPiece_;
    pause = r.slowPause_;
    const auto* p = static_cast<const uint8_t*>(frame);
    if (piece == 0) rec.bytes.assign(p, p + r.frameSize_);
    if (piece != 0) rec.bytes.resize(r.frameSize_);
    hook = r.frameHook_;
  }
  if (piece != 0) {
    const auto* p = static_cast<const uint8_t*>(frame);
    for (size_t at = 0; at < rec.bytes.size(); at += piece) {
      // The last piece may be shorter: 10 bytes in pieces of 4 are copied as 4, 4 and 2, with a
      // pause after each.
      const size_t n = std::min<size_t>(piece, rec.bytes.size() - at);
      std::memcpy(rec.bytes.data() + at, p + at, n);
      std::this_thread::sleep_for(pause);
    }
  }
  // The hook runs before the frame is stored, so FrameCount called inside it does not include this
  // frame, and a waiter sees the frame only once the hook has returned.
  if (hook) hook(rec);
  std::lock_guard<std::mutex> hold(r.lock_);
  r.frames_.push_back(std::move(rec));
}

void Recorder::OnStatus(int32_t value) {
  Recorder& r = Get();
  Clock::time_point at = Clock::now();
  std::function<void(int32_t)> hook;
  {
    std::lock_guard<std::mutex> hold(r.lock_);
    hook = r.statusHook_;
  }
  if (hook) hook(value);
  std::lock_guard<std::mutex> hold(r.lock_);
  r.statuses_.push_back({value, at});
}

void Recorder::SetFrameSize(uint32_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  frameSize_ = n;
}

void Recorder::SetSlowCopy(uint32_t piece, std::chrono::microseconds pause) {
  std::lock_guard<std::mutex> hold(lock_);
  slowPiece_ = piece;
  slowPause_ = pause;
}

// A callback already under way keeps its own copy of the previous hook, so whatever that hook
// captures must outlive the call.
void Recorder::SetFrameHook(std::function<void(const FrameRecord&)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  frameHook_ = std::move(hook);
}

void Recorder::SetStatusHook(std::function<void(int32_t)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  statusHook_ = std::move(hook);
}

std::vector<StatusRecord> Recorder::Statuses() {
  std::lock_guard<std::mutex> hold(lock_);
  return statuses_;
}

// Returns a copy, bytes included, that stays valid while callbacks add more; FrameCount is the
// cheaper one to poll.
std::vector<FrameRecord> Recorder::Frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

size_t Recorder::FrameCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size();
}

int Recorder::CountStatus(int32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  int n = 0;
  for (const auto& s : statuses_) n += s.value == value ? 1 : 0;
  return n;
}

// Keeps arrival order and repeats but leaves out other statuses, so a test can compare the whole
// sequence.
std::vector<int32_t> Recorder::Events() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<int32_t> out;
  for (const auto& s : statuses_) {
    if (s.value == STATUS_FINISHED || s.value == STATUS_READY || s.value == STATUS_LOST) {
      out.push_back(s.value);
    }
  }
  return out;
}

std::wstring TestChildPath() {
  // CMDP_TEST_CHILD puts another build's test child in place of this build's: on Windows, one of
  // the other bitness.
  const char* other = std::getenv("CMDP_TEST_CHILD");
  if (other != nullptr && *other != '\0') return Widen(NativePath(other));
  return Widen(NativePath(CMDP_TESTCHILD_PATH));
}

bool ProcessGone(uint32_t pid) {
  wchar_t name[260];
  if (platform::ProcessModuleBaseName(pid, name, 260)) return false;
#if defined(__linux__)
  // A zombie cannot be inspected either; the entry itself must be gone.
  std::error_code ec;
  return !fs::exists("/proc/" + std::to_string(pid), ec);
#else
  return true;
#endif
}

std::string ScratchDir() {
  std::error_code ec;
  // Process ids come back quickly (under Wine almost at once), and on Windows a folder whose log a
  // dying child still holds open may not have been removed: the clock's count keeps a later test
  // process with the same id from inheriting an earlier one's log, and what is left is cleared.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path dir = fs::temp_directory_path(ec) /
                 (UniqueName("cmdp_ctl") + "_" + std::to_string(static_cast<unsigned long long>(stamp) % 1000000007ull));
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir.string();
}

// The log path must be set before ChildEnv, which passes it on to the children.
void ControllerTest::SetUp() {
  Recorder::Get().Reset();
  scratch = ScratchDir();
  logPath = (fs::path(scratch) / "child.log").string();
  ChildEnv({});
  ctl = ktCmdProcess::Create();
  ASSERT_NE(ctl, nullptr);
  ctl->SetChildPath(TestChildPath().c_str());
  ctl->SetFrameCallback(&Recorder::OnFrame);
  ctl->SetStatusCallback(&Recorder::OnStatus);
  created = Clock::now();
}

// Release comes before the log is printed and the recorder, environment and folder are cleared,
// because the controller still uses them until then.
void ControllerTest::TearDown() {
  if (ctl != nullptr) ctl->Release();
  ctl = nullptr;
  if (HasFailure()) {
    // What the children saw is the first thing one wants to know about a failure.
    std::string all;
    for (auto& l : Log()) all += "  " + l.text + "\n";
    std::printf("test child log (%s):\n%s", logPath.c_str(), all.c_str());
  }
  Recorder::Get().Reset();
  env_.reset();
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// Replaces the whole set: variables from an earlier call are dropped unless given again. A child
// that is already running keeps the environment it started with.
void ControllerTest::ChildEnv(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> all = vars;
  all["CMDP_TC_LOG"] = logPath;
  // Ends the old scope before the new one is built; assignment alone would destroy the old object
  // after the new one had set its variables.
  env_.reset();
  env_ = std::make_unique<ScopedEnv>(all);
}

int64_t ControllerTest::ReleaseMs() {
  Clock::time_point t0 = Clock::now();
  ctl->Release();
  // Keeps TearDown from releasing the controller a second time.
  ctl = nullptr;
  return MsBetween(t0, Clock::now());
}

// The line "cmd 17 42" gives kind "cmd" and words "17" and "42". A path with spaces is split over
// several words, so only `text` keeps it whole. A log that does not exist yet gives no lines.
std::vector<LogLine> ControllerTest::Log() {
  std::vector<LogLine> out;
  std::ifstream in(logPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LogLine l;
    l.text = line;
    std::istringstream words(line);
    if (!(words >> l.kind)) continue;
    std::string w;
    while (words >> w) l.words.push_back(w);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::vector<std::string>> ControllerTest::Commands() {
  std::vector<std::vector<std::string>> out;
  for (auto& l : Log()) {
    if (l.kind == "cmd") out.push_back(l.words);
  }
  return out;
}

int ControllerTest::CountLines(const std::string& kind) {
  int n = 0;
  for (auto& l : Log()) n += l.kind == kind ? 1 : 0;
  return n;
}

std::vector<uint32_t> ControllerTest::ChildPids() {
  std::vector<uint32_t> out;
  for (auto& l : Log()) {
    if (l.kind == "start" && !l.words.empty()) {
      out.push_back(static_cast<uint32_t>(std::stoul(l.words[0])));
    }
  }
  return out;
}

// Counts from the last Reset, not from this call: to wait for a second READY, pass 2.
bool ControllerTest::WaitStatus(int32_t value, int n, uint32_t limitMs) {
  return WaitUntil([&] { return Recorder::Get().CountStatus(value) >= n; }, limitMs);
}

bool ControllerTest::WaitFrames(size_t n, uint32_t limitMs) {
  return WaitUntil([&] { return Recorder::Get().FrameCount() >= n; }, limitMs);
}

bool ControllerTest::WaitCommands(size_t n, uint32_t limitMs) {
  return WaitUntil([&] { return Commands().size() >= n; }, limitMs);
}

// Counts children ever started, including those that have since exited.
bool ControllerTest::WaitChildren(size_t n, uint32_t limitMs) {
  return WaitUntil([&] { return ChildPids().size() >= n; }, limitMs);
}

}  // namespace cmdp::test
