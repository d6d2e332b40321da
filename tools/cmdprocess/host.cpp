/*
 * Connects one child-process controller to a shared, thread-safe record of what its child does.
 * MakeController checks the child path, creates the controller and installs two callbacks. OnFrame
 * measures, prints, keeps and counts each frame; OnStatus counts, prints and queues each status
 * value. Both write into the single HostState that State() returns, where the main thread reads
 * counters, kept frames, events and child endings. The size rule has to be set before frames
 * arrive, and ApplySandbox needs a controller that already exists. The remaining functions turn
 * recorded endings, sandbox layers and kept frames into text or PNG files.
 */
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace cmdtool {

// Accepts the three words, or a decimal byte count from 1 to 1073741824 (2^30). On false, `out` is
// left untouched.
bool FrameSizeRule::Parse(const std::string& text, FrameSizeRule* out) {
  if (text == "rgba") {
    out->kind = kRgba;
  } else if (text == "arg2") {
    out->kind = kArg2;
  } else if (text == "none") {
    out->kind = kUnknown;
  } else {
    char* end = nullptr;
    unsigned long n = std::strtoul(text.c_str(), &end, 10);
    // `*end` catches trailing text, so "4096" passes and "12x" does not. A count of 0 is refused
    // because SizeOf uses 0 for "unknown".
    if (text.empty() || *end != '\0' || n == 0 || n > (1ul << 30)) return false;
    out->kind = kFixed;
    out->fixed = static_cast<uint32_t>(n);
  }
  return true;
}

uint64_t FrameSizeRule::SizeOf(int32_t arg1, int32_t arg2) const {
  // Past this the arguments are taken for nonsense (the frame delivered bounds what is read).
  constexpr uint64_t kMax = 1ull << 28;
  // Stays 0 for kUnknown and for an arg2 of zero or less, so callers need to test just one value
  // for "no usable size".
  uint64_t n = 0;
  switch (kind) {
    case kRgba:
      n = ktRgbaFrameBytes(arg1, arg2);
      break;
    case kArg2:
      if (arg2 > 0) n = static_cast<uint64_t>(arg2);
      break;
    case kFixed:
      n = fixed;
      break;
    case kUnknown:
      break;
  }
  // The limit itself still counts: with kArg2, 268435456 is returned as it is, while 268435457
  // gives 0.
  return n <= kMax ? n : 0;
}

// Built on the first call, which the language makes thread-safe, so the worker and the main thread
// share one object.
HostState& State() {
  static HostState state;
  return state;
}

// Text, newline and flush happen under one lock, so lines from the worker and the main thread stay
// whole, and a reader on a pipe gets each line at once.
void PrintLine(const std::string& line, bool toStderr) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  FILE* f = toStderr ? stderr : stdout;
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Null marks a value that is not one of the three states; OnStatus then treats it as progress.
const char* StatusName(int32_t value) {
  switch (value) {
    case STATUS_READY: return "ready";
    case STATUS_LOST: return "lost";
    case STATUS_FINISHED: return "finished";
    default: return nullptr;
  }
}

namespace {

// Runs once per delivered frame. Reading the count here and storing it at the end is not one
// atomic step, so the numbering relies on frames being delivered one at a time.
void OnFrame(const void* frame, int32_t arg1, int32_t arg2, int32_t progress) {
  HostState& s = State();
  uint64_t number = s.frames.load() + 1;
  // Whatever the arguments claim, nothing past the bytes delivered is read.
  ktCmdProcess* c = s.controller.load();
  const int32_t delivered = c != nullptr ? c->GetFrameSize() : 0;
  // The smaller of claim and delivery wins: a claim of 1228800 bytes with 1000000 delivered gives
  // 1000000. A negative delivery has to become 0 before the unsigned comparison, or it would turn
  // into a huge number.
  uint64_t size = std::min<uint64_t>(s.sizeRule.SizeOf(arg1, arg2), delivered > 0 ? delivered : 0);
  s.bytes.fetch_add(size);
  s.lastProgress.store(progress);
  s.lastArg1.store(arg1);
  s.lastArg2.store(arg2);
  uint32_t n = 0;
  // The search for the trailer gets the whole delivery, not `size`, which may cover the picture
  // alone. A frame without a number leaves lastNumber as it was.
  if (delivered > 0 && ktFrameNumber(frame, static_cast<uint64_t>(delivered), arg1, arg2, &n)) {
    s.lastNumber.store(n);
  }
  if (s.printFrames.load()) {
    char line[160];
    int len = std::snprintf(line, sizeof(line),
                            "frame %llu size=%llu delivered=%d arg1=%d arg2=%d progress=%d",
                            static_cast<unsigned long long>(number),
                            static_cast<unsigned long long>(size), delivered, arg1, arg2, progress);
    std::string text(line, len > 0 ? static_cast<size_t>(len) : 0);
    if (size > 0) {
      text += " first=";
      const uint8_t* b = static_cast<const uint8_t*>(frame);
      // Up to eight leading bytes are shown in hex; a shorter frame shows what it has.
      for (uint64_t i = 0; i < size && i < 8; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", b[i]);
        text += hex;
      }
    }
    PrintLine(text);
  }
  const uint64_t upTo = s.keepUpTo.load();
  // Numbers start at 1, so a keepFrame of 0 matches no frame. With keepAll set and keepUpTo at 10,
  // frame 10 is kept and frame 11 is not, unless keepFrame names it.
  if (size > 0 && ((s.keepAll.load() && (upTo == 0 || number <= upTo)) || s.keepFrame.load() == number)) {
    std::lock_guard<std::mutex> hold(s.keptLock);
    // Checked before the copy, so that a writer that falls behind never costs more than the limit.
    if (!s.kept.empty() && s.keptBytes.load() + size > KeptLimit(size)) {
      s.dropped.fetch_add(1);
    } else {
      Frame f;
      f.number = number;
      f.arg1 = arg1;
      f.arg2 = arg2;
      f.progress = progress;
      const uint8_t* b = static_cast<const uint8_t*>(frame);
      // The bytes are copied so that the kept frame does not depend on the callback's pointer; the
      // later move avoids a second copy.
      f.bytes.assign(b, b + size);
      s.kept.push_back(std::move(f));
      s.keptBytes.fetch_add(size);
      s.keptFrameSize.store(size);
    }
  }
  // Counted last, so that a reader who sees the count also finds the frame kept.
  s.frames.store(number);
}

void OnStatus(int32_t value) {
  HostState& s = State();
  if (value == STATUS_READY) s.readyCount.fetch_add(1);
  if (value == STATUS_LOST) {
    // Before the count: a reader who sees the loss finds how the child ended, if it can be told.
    // The worker has not let go of the lost child yet, so it is still there to be looked at.
    NoteEndedChildren();
    s.lostCount.fetch_add(1);
  }
  if (value == STATUS_FINISHED) s.finishedCount.fetch_add(1);
  // A plain progress value goes to the same field that OnFrame fills, so the latest of either is
  // what a reader sees.
  if (StatusName(value) == nullptr) s.lastProgress.store(value);
  if (s.printStatus.load()) {
    const char* name = StatusName(value);
    PrintLine(name != nullptr ? std::string("status ") + name
                              : "status progress " + std::to_string(value));
  }
  // Queued after the counters are updated, so whoever takes the event finds its count already
  // raised. Printing is done before the lock is taken.
  std::lock_guard<std::mutex> hold(s.eventLock);
  s.events.push_back(value);
}

}  // namespace

size_t NoteEndedChildren() {
  // Ids of ended children already noted; one that is gone from the system is forgotten, since
  // its id may come back with a later child.
  static std::set<uint64_t> seen;  // under endLock
  HostState& s = State();
  std::vector<EndedChild> ended = EndedChildren();
  std::lock_guard<std::mutex> hold(s.endLock);
  std::set<uint64_t> now;
  size_t added = 0;
  for (const EndedChild& e : ended) {
    now.insert(e.id);
    if (seen.count(e.id) != 0) continue;
    s.ends.push_back(e.how);
    ++added;
  }
  // If one call finds ids 41 and 42 and the next finds 42 and 43, the second adds one ending and
  // `seen` becomes 42 and 43.
  seen.swap(now);
  return added;
}

// A count taken before an action can later be passed as `from`, to ask just for the endings noted
// since.
size_t EndCount() {
  std::lock_guard<std::mutex> hold(State().endLock);
  return State().ends.size();
}

std::string FirstEndSince(size_t from) {
  std::lock_guard<std::mutex> hold(State().endLock);
  return from < State().ends.size() ? State().ends[from] : "";
}

// Repeated endings are merged in order of first appearance: 70, 0, 70 reads as "exit statuses 70,
// 0".
std::string EndsSince(size_t from) {
  HostState& s = State();
  std::lock_guard<std::mutex> hold(s.endLock);
  std::vector<std::string> distinct;
  for (size_t i = from; i < s.ends.size(); ++i) {
    bool known = false;
    for (const std::string& d : distinct) known = known || d == s.ends[i];
    if (!known) distinct.push_back(s.ends[i]);
  }
  if (distinct.empty()) return "";
  if (distinct.size() == 1) return distinct[0];
  // "exit status 70" and "exit status 0" read as "exit statuses 70, 0"; mixed kinds are listed.
  std::string out;
  bool allStatus = true;
  // rfind with position 0 tests for a prefix. An ending with a longer explanation in front of its
  // status fails it, and then all of them are listed in full.
  for (const std::string& d : distinct) allStatus = allStatus && d.rfind("exit status ", 0) == 0;
  for (const std::string& d : distinct) {
    if (!out.empty()) out += ", ";
    // 12 is the length of "exit status ", so just the number remains.
    out += allStatus ? d.substr(12) : d;
  }
  return allStatus ? "exit statuses " + out : out;
}

ktCmdProcess* MakeController(const std::string& childPath, int* exitCode) {
  if (!FileExists(childPath)) {
    std::fprintf(stderr, "cmdprocess: no child at %s\n", childPath.c_str());
    *exitCode = 2;
    return nullptr;
  }
  const std::string notExecutable = NotExecutableReason(childPath);
  if (!notExecutable.empty()) {
    std::fprintf(stderr, "cmdprocess: the child %s cannot be started: %s\n", childPath.c_str(),
                 notExecutable.c_str());
    *exitCode = 2;
    return nullptr;
  }
  WatchChildExits();  // without it, only how children ended goes unsaid
  ktCmdProcess* c = ktCmdProcess::Create();
  if (c == nullptr) {
    std::fprintf(stderr, "cmdprocess: cannot create a controller\n");
    *exitCode = 1;
    return nullptr;
  }
  c->SetChildPath(Widen(childPath).c_str());
  // Stored before the callbacks are installed, because OnFrame asks this pointer for the delivered
  // size and takes 0 bytes while it is null.
  State().controller.store(c);
  c->SetFrameCallback(OnFrame);
  c->SetStatusCallback(OnStatus);
  return c;
}

bool ApplySandbox(ktCmdProcess* c, const std::vector<std::string>& grants) {
  std::vector<std::wstring> wide;
  for (const std::string& g : grants) {
    if (!FileExists(g)) {
      std::fprintf(stderr, "cmdprocess: cannot grant %s to the sandbox: it is not there\n", g.c_str());
      return false;
    }
    wide.push_back(Widen(g));
  }
  // Pointers are collected in a second pass, since growing `wide` can move its strings and
  // invalidate earlier c_str() results.
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& w : wide) pointers.push_back(w.c_str());
  ktSandboxSettings settings = {};
  settings.size = sizeof(settings);
  settings.mode = SANDBOX_ON;
  settings.grantCount = static_cast<int32_t>(pointers.size());
  settings.grants = pointers.empty() ? nullptr : pointers.data();
  if (!c->SetSandbox(&settings)) {
    std::fprintf(stderr, "cmdprocess: the library refused the sandbox's settings\n");
    return false;
  }
  // Set once the settings are accepted; until then SandboxSummary returns an empty string.
  State().sandboxed.store(true);
  return true;
}

std::string SandboxLayerNames(int32_t layers) {
  static const std::pair<int32_t, const char*> kNames[] = {
      {SANDBOX_NO_NEW_PRIVS, "no_new_privs"},   {SANDBOX_USER_NS, "user namespace"},
      {SANDBOX_PID_NS, "pid namespace"},        {SANDBOX_NET_NS, "network namespace"},
      {SANDBOX_LANDLOCK_FS, "Landlock files"},  {SANDBOX_LANDLOCK_NET, "Landlock TCP"},
      {SANDBOX_LANDLOCK_SCOPE, "Landlock signal and abstract socket scopes"},
      {SANDBOX_SECCOMP, "seccomp"},             {SANDBOX_LIMITS, "limits"},
      {SANDBOX_JOB, "job"},                     {SANDBOX_RESTRICTED_TOKEN, "restricted token"},
      {SANDBOX_LOW_INTEGRITY, "low integrity"}};
  std::string out;
  // Table order decides the order of the names. A bit without an entry is passed over silently, so
  // add new layers to the table too.
  for (const auto& [bit, name] : kNames) {
    if ((layers & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "none" : out;
}

std::string SandboxSummary(ktCmdProcess* c) {
  if (!State().sandboxed.load()) return std::string();
  int32_t refused = 0;
  const int32_t layers = c->GetSandboxLayers(&refused);
  std::string out = "sandbox: " + SandboxLayerNames(layers);
  if (refused != 0) out += "; refused by the system: " + SandboxLayerNames(refused);
  return out;
}

bool WriteRgbaPng(const std::string& path, const Frame& frame, std::string* error) {
  // The PNG writer reads width x height pixels from the buffer without knowing its length, so a
  // shortened frame has to be refused here.
  if (frame.arg1 <= 0 || frame.arg2 <= 0 ||
      frame.bytes.size() != ktRgbaFrameBytes(frame.arg1, frame.arg2)) {
    *error = "frame " + std::to_string(frame.number) + " is not an RGBA picture of " +
             std::to_string(frame.arg1) + "x" + std::to_string(frame.arg2);
    return false;
  }
  // The writer reports failure just as 0. Clearing errno first keeps an older error from being
  // given as the reason.
  errno = 0;
  if (stbi_write_png(path.c_str(), frame.arg1, frame.arg2, KT_RGBA_BYTES_PER_PIXEL, frame.bytes.data(),
                     frame.arg1 * KT_RGBA_BYTES_PER_PIXEL) == 0) {
    const int err = errno;
    *error = "cannot write " + path + (err != 0 ? std::string(": ") + std::strerror(err) : "");
    return false;
  }
  return true;
}

}  // namespace cmdtool
