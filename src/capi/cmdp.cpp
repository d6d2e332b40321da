// The C interface (cmdp.h) over the controller: a handle that owns one controller, the reasons
// behind each failure, and a delivery thread that hands frames and events to the host once the
// channel's lock has been let go.
//
// Frames. The controller calls its frame callback on the worker thread with the picture mutex
// held; the callback here only copies the frame into a queue slot of its own and returns. The
// delivery thread takes the slot's buffer in exchange for the one it delivered last (no second
// copy) and calls the host with no lock held. A full queue drops its oldest frame.
#include "cmdp.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "controller/ktCmdProcessImpl.h"
#include "platform/clock.h"
#include "platform/copy.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread.h"

static_assert(CMDP_VERSION_MAJOR == CMDPROCESS_VERSION_MAJOR &&
                  CMDP_VERSION_MINOR == CMDPROCESS_VERSION_MINOR &&
                  CMDP_VERSION_PATCH == CMDPROCESS_VERSION_PATCH,
              "cmdp.h and cmdProcess.h name the same release");
static_assert(CMDP_CMD_OPEN == static_cast<int>(cmdp::channel::CMD_OPEN) && CMDP_CMD_RUN == static_cast<int>(cmdp::channel::CMD_RUN) &&
                  CMDP_CMD_PAUSE == static_cast<int>(cmdp::channel::CMD_PAUSE) &&
                  CMDP_CMD_SEEK == static_cast<int>(cmdp::channel::CMD_SEEK) &&
                  CMDP_CMD_STOP == static_cast<int>(cmdp::channel::CMD_STOP) &&
                  CMDP_CMD_SET_FLAG == static_cast<int>(cmdp::channel::CMD_SET_FLAG) &&
                  CMDP_CMD_SET_VALUE == static_cast<int>(cmdp::channel::CMD_SET_VALUE) &&
                  CMDP_CMD_PROBE == static_cast<int>(cmdp::channel::CMD_PROBE),
              "the command codes are the channel's");
static_assert(CMDP_STATE_IDLE == static_cast<int>(STATE_IDLE) && CMDP_STATE_RUNNING == static_cast<int>(STATE_RUNNING) &&
                  CMDP_STATE_PAUSED == static_cast<int>(STATE_PAUSED) && CMDP_STATE_STOPPED == static_cast<int>(STATE_STOPPED),
              "the states are the controller's");

namespace {

using cmdp::CommandOutcome;
using cmdp::CommandReport;
using cmdp::ktCmdProcessImpl;
namespace platform = cmdp::platform;

#define CMDP_STR2(x) #x
#define CMDP_STR(x) CMDP_STR2(x)
constexpr const char kVersionString[] =
    CMDP_STR(CMDP_VERSION_MAJOR) "." CMDP_STR(CMDP_VERSION_MINOR) "." CMDP_STR(CMDP_VERSION_PATCH);

// How long the delivery thread sleeps between looks at its stop flag when nothing comes.
constexpr uint32_t kDeliveryIdleMs = 100;
// Events waiting beyond this many: the oldest waiting progress value gives way.
constexpr size_t kMaxQueuedEvents = 256;
// A child that came up and was gone at once: how long to wait for its worker to notice, so that
// the next wait is for its replacement.
constexpr uint32_t kGoneChildNoticeMs = 3000;

// The calling thread's last failure.
struct ThreadError {
  cmdp_error_info info{};
  char message[320] = "";
};
thread_local ThreadError lastError;

const char* CommandName(int32_t code) {
  switch (code) {
    case CMDP_CMD_OPEN: return "open";
    case CMDP_CMD_RUN: return "run";
    case CMDP_CMD_PAUSE: return "pause";
    case CMDP_CMD_SEEK: return "seek";
    case CMDP_CMD_STOP: return "stop";
    case CMDP_CMD_SET_FLAG: return "set_flag";
    case CMDP_CMD_SET_VALUE: return "set_value";
    case CMDP_CMD_PROBE: return "probe";
    default: return "command";
  }
}

// " (exit status 70)", " (signal 9, terminated by the controller)" or "".
std::string DescribeExit(const cmdp_exit& e) {
  char buf[96];
  const char* killed = e.killed ? ", terminated by the controller" : "";
  if (e.how == CMDP_EXIT_CODE) {
    std::snprintf(buf, sizeof(buf), " (exit status %d%s)", static_cast<int>(e.value), killed);
  } else if (e.how == CMDP_EXIT_SIGNAL) {
    std::snprintf(buf, sizeof(buf), " (signal %d%s)", static_cast<int>(e.value), killed);
  } else {
    return std::string();
  }
  return buf;
}

// Records the failure for cmdp_last_error and returns its code.
int Fail(int code, int32_t command, uint32_t waitedMs, const cmdp_exit* exit, const char* format,
         ...) {
  ThreadError& e = lastError;
  e.info = cmdp_error_info{};
  e.info.code = code;
  e.info.command = command;
  e.info.waited_ms = waitedMs;
  if (exit != nullptr) e.info.exit = *exit;
  va_list args;
  va_start(args, format);
  std::vsnprintf(e.message, sizeof(e.message), format, args);
  va_end(args);
  return code;
}

// UTF-8 to the platform's wide form (UTF-32 on Linux, UTF-16 on Windows). False for anything that
// is not well-formed UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut sequences).
bool Utf8ToWide(const char* text, std::wstring* out) {
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t cp = 0;
    int extra = 0;
    const unsigned char b = *p++;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1Fu;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0Fu;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0u) != 0x80u) return false;  // a NUL ends here too
      cp = (cp << 6) | (*p++ & 0x3Fu);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FFu)));
    } else {
      out->push_back(static_cast<wchar_t>(cp));
    }
  }
  return true;
}

// A block the controller's copy of a frame goes into; grows, never shrinks.
struct Buffer {
  unsigned char* data = nullptr;
  size_t capacity = 0;
  bool Reserve(size_t n) {
    if (n <= capacity) return true;
    auto* bigger = new (std::nothrow) unsigned char[n];
    if (bigger == nullptr) return false;
    delete[] data;
    data = bigger;
    capacity = n;
    return true;
  }
  void Free() {
    delete[] data;
    data = nullptr;
    capacity = 0;
  }
};

struct FrameSlot {
  Buffer buffer;
  size_t size = 0;
  int32_t arg1 = 0, arg2 = 0, progress = 0;
  uint64_t seq = 0;
};

struct QueuedEvent {
  cmdp_event event;
  uint64_t seq;
};

}  // namespace

struct cmdp_controller {
  ktCmdProcessImpl* impl = nullptr;

  // Guards everything down to `lastExit`: the callbacks, the queue and its counts.
  platform::Mutex lock;
  cmdp_frame_fn frameFn = nullptr;
  void* frameUser = nullptr;
  cmdp_event_fn eventFn = nullptr;
  void* eventUser = nullptr;
  FrameSlot ring[CMDP_FRAME_QUEUE_MAX];
  uint32_t head = 0, count = 0, limit = CMDP_FRAME_QUEUE_DEFAULT;
  std::deque<QueuedEvent> events;
  uint64_t nextSeq = 1;
  uint64_t delivered = 0, dropped = 0;
  cmdp_exit lastExit{};

  // Frames in place (cmdp_set_frame_in_place): such a frame is handed to the host on the worker
  // thread itself, once everything queued before it has been delivered; meanwhile the delivery
  // thread delivers nothing, so the host's callbacks still never run at once. `deliveryBusy`:
  // the delivery thread is in a callback; `workerBusy`: the worker is. `drained` is signalled
  // when either ends one, and when a release begins.
  bool deliveryBusy = false;
  bool workerBusy = false;
  std::condition_variable drained;

  // The delivery thread's own buffer: the frame it hands the host lives here during the call.
  Buffer delivering;
  platform::EventHandle wake = nullptr;  // auto-reset: something was queued, or stop
  platform::ThreadHandle thread = nullptr;
  std::atomic<bool> stop{false};

  // Calls under way, and the release that lets no more in.
  std::atomic<int32_t> inflight{0};
  std::atomic<bool> releasing{false};

  // The child path as given, for the checks made before a launch.
  platform::Mutex pathLock;
  std::string childPath;
};

namespace {

cmdp_exit ExitOf(ktCmdProcessImpl* impl) {
  cmdp_exit e{};
  platform::ProcessEnd end;
  bool killed = false;
  if (impl->LastChildEnd(&end, &killed)) {
    e.how = end.signaled ? CMDP_EXIT_SIGNAL : CMDP_EXIT_CODE;
    e.value = static_cast<int32_t>(end.value);
    e.killed = killed ? 1 : 0;
  }
  return e;
}

// ExitOf, or when the last child's handle can no longer tell (it has been replaced), what the
// lost event recorded.
cmdp_exit BestExit(cmdp_controller* c) {
  cmdp_exit e = ExitOf(c->impl);
  if (e.how != CMDP_EXIT_UNKNOWN) return e;
  std::lock_guard<std::mutex> hold(c->lock);
  return c->lastExit;
}

void RecordExit(cmdp_controller* c, const cmdp_exit& e) {
  if (e.how == CMDP_EXIT_UNKNOWN) return;
  std::lock_guard<std::mutex> hold(c->lock);
  c->lastExit = e;
}

// Worker thread, a frame in place (the picture mutex let go): hands it to the host here, after
// what was queued before it. Dropped when the host turned the callback off or a release began.
void DeliverInPlace(cmdp_controller* c, const void* frame, size_t size, int32_t arg1,
                    int32_t arg2, int32_t progress) {
  cmdp_frame_fn fn = nullptr;
  void* user = nullptr;
  {
    std::unique_lock<std::mutex> hold(c->lock);
    c->drained.wait(hold, [c] {
      return c->releasing.load() ||
             (c->count == 0 && c->events.empty() && !c->deliveryBusy);
    });
    if (c->releasing.load() || c->frameFn == nullptr) return;
    fn = c->frameFn;
    user = c->frameUser;
    c->workerBusy = true;
    ++c->delivered;
  }
  fn(user, frame, size, arg1, arg2, progress);
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->workerBusy = false;
  }
  c->drained.notify_all();
  platform::EventSet(c->wake);  // the delivery thread may have passed over something meanwhile
}

// Worker thread: a copied frame (the picture mutex held for a small one) is copied and queued,
// nothing more; a frame in place goes to DeliverInPlace.
void CMDPROCESS_CDECL OnControllerFrame(const void* frame, int32_t arg1, int32_t arg2,
                                        int32_t progress) {
  ktCmdProcessImpl* impl = ktCmdProcessImpl::OnWorkerThread();
  if (impl == nullptr) return;
  auto* c = static_cast<cmdp_controller*>(impl->hostContext.load());
  if (c == nullptr) return;
  const int32_t size = impl->GetFrameSize();
  if (size < 0 || (size > 0 && frame == nullptr)) return;
  if (cmdp::FrameDelivery::InPlace()) {
    DeliverInPlace(c, frame, static_cast<size_t>(size), arg1, arg2, progress);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->frameFn == nullptr) return;
    if (c->count == c->limit) {
      c->head = (c->head + 1) % CMDP_FRAME_QUEUE_MAX;
      --c->count;
      ++c->dropped;
    }
    FrameSlot& slot = c->ring[(c->head + c->count) % CMDP_FRAME_QUEUE_MAX];
    if (!slot.buffer.Reserve(static_cast<size_t>(size))) {
      ++c->dropped;
      return;
    }
    platform::CopyFrame(slot.buffer.data, frame, static_cast<size_t>(size));
    slot.size = static_cast<size_t>(size);
    slot.arg1 = arg1;
    slot.arg2 = arg2;
    slot.progress = progress;
    slot.seq = c->nextSeq++;
    ++c->count;
  }
  platform::EventSet(c->wake);
}

void QueueEvent(cmdp_controller* c, const cmdp_event& event) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->eventFn == nullptr) return;
    // A progress value right after another, with nothing between, takes its place.
    if (event.type == CMDP_EVENT_PROGRESS && !c->events.empty() &&
        c->events.back().event.type == CMDP_EVENT_PROGRESS &&
        c->events.back().seq + 1 == c->nextSeq) {
      c->events.back().event.progress = event.progress;
    } else {
      if (c->events.size() >= kMaxQueuedEvents) {
        for (auto it = c->events.begin(); it != c->events.end(); ++it) {
          if (it->event.type == CMDP_EVENT_PROGRESS) {
            c->events.erase(it);
            break;
          }
        }
      }
      try {
        c->events.push_back(QueuedEvent{event, c->nextSeq++});
      } catch (...) {
        return;  // no memory: the event is lost, the worker goes on
      }
    }
  }
  platform::EventSet(c->wake);
}

// Worker thread: progress and FINISHED with the picture mutex held, READY and LOST without.
void CMDPROCESS_CDECL OnControllerStatus(int32_t value) {
  ktCmdProcessImpl* impl = ktCmdProcessImpl::OnWorkerThread();
  if (impl == nullptr) return;
  auto* c = static_cast<cmdp_controller*>(impl->hostContext.load());
  if (c == nullptr) return;
  cmdp_event event{};
  if (ktCmdProcessImpl::ReportingProgress()) {
    event.type = CMDP_EVENT_PROGRESS;
    event.progress = value;
  } else if (value == STATUS_READY) {
    event.type = CMDP_EVENT_READY;
  } else if (value == STATUS_FINISHED) {
    event.type = CMDP_EVENT_FINISHED;
  } else if (value == STATUS_LOST) {
    event.type = CMDP_EVENT_LOST;
    event.exit = ExitOf(impl);
    RecordExit(c, event.exit);
  } else {
    return;
  }
  QueueEvent(c, event);
}

uint32_t DeliveryMain(void* arg) {
  auto* c = static_cast<cmdp_controller*>(arg);
  for (;;) {
    platform::EventWait(c->wake, kDeliveryIdleMs);
    for (;;) {
      cmdp_frame_fn frameFn = nullptr;
      cmdp_event_fn eventFn = nullptr;
      void* user = nullptr;
      size_t size = 0;
      int32_t arg1 = 0, arg2 = 0, progress = 0;
      cmdp_event event{};
      {
        std::lock_guard<std::mutex> hold(c->lock);
        if (c->stop.load()) return 0;
        // The worker is handing the host a frame in place: it sets `wake` when it is done.
        if (c->workerBusy) break;
        const uint64_t frameSeq = c->count > 0 ? c->ring[c->head].seq : UINT64_MAX;
        const uint64_t eventSeq = !c->events.empty() ? c->events.front().seq : UINT64_MAX;
        if (frameSeq == UINT64_MAX && eventSeq == UINT64_MAX) break;
        if (frameSeq < eventSeq) {
          FrameSlot& slot = c->ring[c->head];
          // The slot takes the buffer delivered last; the host gets this one with no copy.
          Buffer taken = slot.buffer;
          slot.buffer = c->delivering;
          c->delivering = taken;
          size = slot.size;
          arg1 = slot.arg1;
          arg2 = slot.arg2;
          progress = slot.progress;
          c->head = (c->head + 1) % CMDP_FRAME_QUEUE_MAX;
          --c->count;
          frameFn = c->frameFn;
          user = c->frameUser;
          if (frameFn != nullptr) ++c->delivered;
        } else {
          event = c->events.front().event;
          c->events.pop_front();
          eventFn = c->eventFn;
          user = c->eventUser;
        }
        c->deliveryBusy = true;
      }
      if (frameFn != nullptr) frameFn(user, c->delivering.data, size, arg1, arg2, progress);
      if (eventFn != nullptr) eventFn(user, &event);
      {
        std::lock_guard<std::mutex> hold(c->lock);
        c->deliveryBusy = false;
      }
      c->drained.notify_all();
    }
  }
}

// Lets a call in unless a release is under way; Leave lets it out.
int Enter(cmdp_controller* c) {
  if (c == nullptr) return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "null controller");
  if (!c->releasing.load()) {
    c->inflight.fetch_add(1);
    if (!c->releasing.load()) return CMDP_OK;
    c->inflight.fetch_sub(1);
  }
  return Fail(CMDP_E_RELEASING, 0, 0, nullptr, "the controller is being released");
}

class CallScope {
 public:
  explicit CallScope(cmdp_controller* c) : c_(c), status_(Enter(c)) {}
  ~CallScope() {
    if (status_ == CMDP_OK) c_->inflight.fetch_sub(1);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  int status() const { return status_; }

 private:
  cmdp_controller* c_;
  int status_;
};

// The child path in the form the platform's file checks take; false when there is none.
int CheckChildPath(cmdp_controller* c) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(c->pathLock);
    path = c->childPath;
  }
  if (path.empty()) return Fail(CMDP_E_NO_SUCH_CHILD, 0, 0, nullptr, "no child path is set");
  std::wstring wide;
  std::string native;
  if (!Utf8ToWide(path.c_str(), &wide) || !platform::WideToAnsi(wide.data(), wide.size(), &native)) {
    return Fail(CMDP_E_NO_SUCH_CHILD, 0, 0, nullptr, "the child path cannot be used: %s",
                path.c_str());
  }
  if (!platform::PathExists(native.c_str())) {
    return Fail(CMDP_E_NO_SUCH_CHILD, 0, 0, nullptr, "no such child: %s", path.c_str());
  }
  if (!platform::ProcessLaunchable(native.c_str())) {
    return Fail(CMDP_E_NOT_EXECUTABLE, 0, 0, nullptr, "the child is not executable: %s",
                path.c_str());
  }
  return CMDP_OK;
}

int NoChildUp(cmdp_controller* c, const cmdp_exit& exit) {
  RecordExit(c, exit);
  return Fail(CMDP_E_NO_CHILD_UP, 0, 0, &exit, "no child stayed up for more than %d ms%s",
              static_cast<int>(CHILD_UP_AFTER_MS), DescribeExit(exit).c_str());
}

int LaunchFailed() {
  return Fail(CMDP_E_LAUNCH_FAILED, 0, 0, nullptr, "the child could not be launched");
}

// Waits, as Open and Run do, until a child is up, and says why none is. A child that comes up and
// is gone at once counts as none: after two of them, the answer is CMDP_E_NO_CHILD_UP.
int EnsureUp(cmdp_controller* c) {
  int rc = CheckChildPath(c);
  if (rc != CMDP_OK) return rc;
  ktCmdProcessImpl* impl = c->impl;
  cmdp_exit exit{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (impl->EnsureStarted() == 0) {
      if (impl->worker.LaunchFailures() > 0) return LaunchFailed();
      return NoChildUp(c, BestExit(c));
    }
    if (!impl->ChildGone()) return CMDP_OK;
    exit = BestExit(c);
    const uint32_t begin = platform::TickCount();
    while (impl->slot.Up() != 0 &&
           platform::TickCount() - begin < kGoneChildNoticeMs) {
      platform::SleepMs(10);
    }
  }
  return NoChildUp(c, exit);
}

// Runs one command operation and turns what it came to into a result.
template <typename Operation>
int Command(cmdp_controller* c, int32_t code, Operation op) {
  CommandReport& report = cmdp::ThisThreadCommand();
  report = CommandReport{};
  report.endOnLoss = true;
  op();
  report.endOnLoss = false;
  const char* name = CommandName(code);
  switch (report.outcome) {
    case CommandOutcome::kAcked:
      return CMDP_OK;
    case CommandOutcome::kNone:
      return NoChildUp(c, BestExit(c));
    case CommandOutcome::kNoWatchdog:
      return Fail(CMDP_E_NOT_STARTED, code, 0, nullptr,
                  "%s: no child is kept yet (open or run starts one)", name);
    case CommandOutcome::kNotSent:
      // A channel whose child has gone cannot take a command: that is the loss, not the channel.
      if (c->impl->ChildGone()) {
        const cmdp_exit exit = BestExit(c);
        return Fail(CMDP_E_CHILD_LOST, code, 0, &exit, "%s: the child was lost%s", name,
                    DescribeExit(exit).c_str());
      }
      return Fail(CMDP_E_NOT_SENT, code, 0, nullptr, "%s: the command could not be written", name);
    case CommandOutcome::kNoAck:
      return Fail(CMDP_E_NOT_ACKNOWLEDGED, code, report.waitedMs, nullptr,
                  "%s: not acknowledged within %u ms", name,
                  static_cast<unsigned>(report.waitedMs));
    case CommandOutcome::kLost: {
      cmdp_exit exit{};
      if (report.endKnown) {
        exit.how = report.end.signaled ? CMDP_EXIT_SIGNAL : CMDP_EXIT_CODE;
        exit.value = static_cast<int32_t>(report.end.value);
        exit.killed = report.killed ? 1 : 0;
        RecordExit(c, exit);
      } else {
        std::lock_guard<std::mutex> hold(c->lock);
        exit = c->lastExit;
      }
      return Fail(CMDP_E_CHILD_LOST, code, report.waitedMs, &exit,
                  "%s: the child was lost after %u ms of waiting%s", name,
                  static_cast<unsigned>(report.waitedMs), DescribeExit(exit).c_str());
    }
  }
  return Fail(CMDP_E_NOT_ACKNOWLEDGED, code, report.waitedMs, nullptr, "%s: not acknowledged",
              name);
}

}  // namespace

extern "C" {

uint32_t CMDP_CALL cmdp_version(void) { return CMDP_VERSION; }

const char* CMDP_CALL cmdp_version_string(void) { return kVersionString; }

const char* CMDP_CALL cmdp_strerror(int code) {
  switch (code) {
    case CMDP_OK: return "success";
    case CMDP_E_INVALID_ARGUMENT: return "invalid argument";
    case CMDP_E_NO_SUCH_CHILD: return "no such child program";
    case CMDP_E_NOT_EXECUTABLE: return "the child program is not executable";
    case CMDP_E_LAUNCH_FAILED: return "the child program could not be launched";
    case CMDP_E_NO_CHILD_UP: return "no child came up";
    case CMDP_E_NOT_ACKNOWLEDGED: return "the child did not acknowledge the command in time";
    case CMDP_E_CHILD_LOST: return "the child was lost while the command waited";
    case CMDP_E_IN_CALLBACK: return "not allowed from the controller's own callback";
    case CMDP_E_RELEASING: return "the controller is being released";
    case CMDP_E_NOT_STARTED: return "no child is kept yet";
    case CMDP_E_NOT_SENT: return "the command could not be sent";
    case CMDP_E_NO_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

int CMDP_CALL cmdp_last_error(cmdp_error_info* info) {
  if (info != nullptr) *info = lastError.info;
  return lastError.info.code;
}

const char* CMDP_CALL cmdp_last_error_message(void) { return lastError.message; }

cmdp_controller* CMDP_CALL cmdp_create(void) {
  auto* c = new (std::nothrow) cmdp_controller;
  if (c == nullptr) return nullptr;
  ktCmdProcess* base = ktCmdProcess::Create();
  c->wake = platform::EventCreate(nullptr, false, false);
  c->thread = platform::ThreadCreateSuspended(&DeliveryMain, c);
  if (base == nullptr || c->wake == nullptr || c->thread == nullptr) {
    if (c->thread != nullptr) platform::ThreadClose(c->thread);  // never resumed: runs nothing
    if (c->wake != nullptr) platform::EventClose(c->wake);
    if (base != nullptr) base->Release();
    delete c;
    return nullptr;
  }
  c->impl = static_cast<ktCmdProcessImpl*>(base);
  c->impl->hostContext.store(c);
  c->impl->SetFrameCallback(&OnControllerFrame);
  c->impl->SetStatusCallback(&OnControllerStatus);
  platform::ThreadSetNormalPriority(c->thread);
  platform::ThreadResume(c->thread);
  return c;
}

int CMDP_CALL cmdp_release(cmdp_controller* c) {
  if (c == nullptr) return CMDP_OK;
  // The delivery thread would wait for itself, and the worker (a frame in place) too.
  if (platform::ThreadIsCurrent(c->thread) ||
      (c->impl != nullptr && ktCmdProcessImpl::OnWorkerThread() == c->impl)) {
    return Fail(CMDP_E_IN_CALLBACK, 0, 0, nullptr,
                "release: called from the controller's own callback");
  }
  // Counted as a call itself, so that a second release, turned away, is out before the first
  // frees the handle.
  c->inflight.fetch_add(1);
  if (c->releasing.exchange(true)) {
    c->inflight.fetch_sub(1);
    return Fail(CMDP_E_RELEASING, 0, 0, nullptr, "release: already under way");
  }
  {
    // A frame in place waiting for the queue to drain is dropped: the worker must end.
    std::lock_guard<std::mutex> hold(c->lock);
  }
  c->drained.notify_all();
  while (c->inflight.load() != 1) platform::SleepMs(1);
  // Ends the worker: from here on nothing is queued.
  c->impl->Release();
  c->impl = nullptr;
  c->stop.store(true);
  platform::EventSet(c->wake);
  platform::ThreadWait(c->thread, platform::kInfinite);
  platform::ThreadClose(c->thread);
  platform::EventClose(c->wake);
  for (FrameSlot& slot : c->ring) slot.buffer.Free();
  c->delivering.Free();
  delete c;
  return CMDP_OK;
}

int CMDP_CALL cmdp_set_child_path(cmdp_controller* c, const char* path) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  std::wstring wide;
  if (path != nullptr && !Utf8ToWide(path, &wide)) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "set_child_path: the path is not UTF-8");
  }
  {
    std::lock_guard<std::mutex> hold(c->pathLock);
    c->childPath = path != nullptr ? path : "";
  }
  c->impl->SetChildPath(wide.c_str());
  return CMDP_OK;
}

int CMDP_CALL cmdp_set_frame_callback(cmdp_controller* c, cmdp_frame_fn fn, void* user) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  std::lock_guard<std::mutex> hold(c->lock);
  c->frameFn = fn;
  c->frameUser = user;
  return CMDP_OK;
}

int CMDP_CALL cmdp_set_event_callback(cmdp_controller* c, cmdp_event_fn fn, void* user) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  std::lock_guard<std::mutex> hold(c->lock);
  c->eventFn = fn;
  c->eventUser = user;
  return CMDP_OK;
}

int CMDP_CALL cmdp_set_frame_queue(cmdp_controller* c, uint32_t frames) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (frames < 1 || frames > CMDP_FRAME_QUEUE_MAX) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr,
                "set_frame_queue: %u frames; 1 to %d", static_cast<unsigned>(frames),
                CMDP_FRAME_QUEUE_MAX);
  }
  std::lock_guard<std::mutex> hold(c->lock);
  c->limit = frames;
  while (c->count > c->limit) {
    c->head = (c->head + 1) % CMDP_FRAME_QUEUE_MAX;
    --c->count;
    ++c->dropped;
  }
  return CMDP_OK;
}

int CMDP_CALL cmdp_set_frame_in_place(cmdp_controller* c, int on) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  c->impl->SetFrameInPlace(on != 0);
  return CMDP_OK;
}

int CMDP_CALL cmdp_frame_stats(cmdp_controller* c, cmdp_frame_counts* counts) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (counts == nullptr) return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "frame_stats: null");
  std::lock_guard<std::mutex> hold(c->lock);
  counts->delivered = c->delivered;
  counts->dropped = c->dropped;
  return CMDP_OK;
}

int CMDP_CALL cmdp_start(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  int rc = CheckChildPath(c);
  if (rc != CMDP_OK) return rc;
  ktCmdProcessImpl* impl = c->impl;
  if (!impl->Start()) {
    if (impl->IsRunning()) return CMDP_OK;
    return Fail(CMDP_E_NO_MEMORY, 0, 0, nullptr, "start: no thread could be created");
  }
  if (impl->slot.Up() != 0 && !impl->ChildGone()) return CMDP_OK;
  if (impl->worker.LaunchFailures() > 0) return LaunchFailed();
  return NoChildUp(c, BestExit(c));
}

int CMDP_CALL cmdp_is_running(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return c->impl->IsRunning() ? 1 : 0;
}

int CMDP_CALL cmdp_open(cmdp_controller* c, const char* path, int32_t value1, int32_t value2) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (path == nullptr) return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "open: null path");
  std::wstring wide;
  std::string sent;
  if (!Utf8ToWide(path, &wide) || !platform::WideToAnsi(wide.data(), wide.size(), &sent)) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "open: the path is not UTF-8");
  }
  if (sent.size() >= cmdp::channel::kPathCapacity) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "open: a path of %u bytes; at most %u",
                static_cast<unsigned>(sent.size()),
                static_cast<unsigned>(cmdp::channel::kPathCapacity - 1));
  }
  int rc = EnsureUp(c);
  if (rc != CMDP_OK) return rc;
  return Command(c, CMDP_CMD_OPEN,
                 [&] { c->impl->Open(wide.c_str(), value1, 0, value2, 0); });
}

int CMDP_CALL cmdp_run(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  int rc = EnsureUp(c);
  if (rc != CMDP_OK) return rc;
  if (c->impl->GetState() == STATE_RUNNING) return CMDP_OK;
  rc = Command(c, CMDP_CMD_RUN, [&] { c->impl->Run(); });
  // Run sends nothing while the state is already running (another thread's Run came first).
  if (rc == CMDP_E_NO_CHILD_UP && c->impl->GetState() == STATE_RUNNING) return CMDP_OK;
  return rc;
}

int CMDP_CALL cmdp_stop(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_STOP, [&] { c->impl->Stop(); });
}

int CMDP_CALL cmdp_pause(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_PAUSE, [&] { c->impl->Pause(); });
}

int CMDP_CALL cmdp_set_flag(cmdp_controller* c, int flag) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_SET_FLAG, [&] { c->impl->SetFlag(flag != 0); });
}

int CMDP_CALL cmdp_set_value(cmdp_controller* c, int32_t value) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_SET_VALUE, [&] { c->impl->SetValue(value); });
}

int CMDP_CALL cmdp_seek(cmdp_controller* c, int32_t frame) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_SEEK, [&] { c->impl->Seek(frame, 0); });
}

int CMDP_CALL cmdp_probe(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return Command(c, CMDP_CMD_PROBE, [&] { c->impl->Probe(); });
}

int32_t CMDP_CALL cmdp_state(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  return c->impl->GetState();
}

int32_t CMDP_CALL cmdp_progress(cmdp_controller* c) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return 0;
  return c->impl->GetProgress();
}

int CMDP_CALL cmdp_last_exit(cmdp_controller* c, cmdp_exit* exit) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (exit == nullptr) return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "last_exit: null");
  std::lock_guard<std::mutex> hold(c->lock);
  *exit = c->lastExit;
  return CMDP_OK;
}

}  // extern "C"

namespace {

// The C names are the class's values.
static_assert(int{CMDP_SANDBOX_OFF} == int{SANDBOX_OFF} && int{CMDP_SANDBOX_ON} == int{SANDBOX_ON} &&
                  int{CMDP_SANDBOX_ALLOWED} == int{SANDBOX_ALLOWED},
              "sandbox modes");
static_assert(int{CMDP_SANDBOX_NO_NEW_PRIVS} == int{SANDBOX_NO_NEW_PRIVS} &&
                  int{CMDP_SANDBOX_USER_NS} == int{SANDBOX_USER_NS} && int{CMDP_SANDBOX_PID_NS} == int{SANDBOX_PID_NS} &&
                  int{CMDP_SANDBOX_NET_NS} == int{SANDBOX_NET_NS} &&
                  int{CMDP_SANDBOX_LANDLOCK_FS} == int{SANDBOX_LANDLOCK_FS} &&
                  int{CMDP_SANDBOX_LANDLOCK_NET} == int{SANDBOX_LANDLOCK_NET} &&
                  int{CMDP_SANDBOX_LANDLOCK_SCOPE} == int{SANDBOX_LANDLOCK_SCOPE} &&
                  int{CMDP_SANDBOX_SECCOMP} == int{SANDBOX_SECCOMP} && int{CMDP_SANDBOX_LIMITS} == int{SANDBOX_LIMITS} &&
                  int{CMDP_SANDBOX_JOB} == int{SANDBOX_JOB} &&
                  int{CMDP_SANDBOX_RESTRICTED_TOKEN} == int{SANDBOX_RESTRICTED_TOKEN} &&
                  int{CMDP_SANDBOX_LOW_INTEGRITY} == int{SANDBOX_LOW_INTEGRITY},
              "sandbox layers");

}  // namespace

int CMDP_CALL cmdp_set_sandbox(cmdp_controller* c, const cmdp_sandbox* sandbox) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (sandbox == nullptr) {
    c->impl->SetSandbox(nullptr);
    return CMDP_OK;
  }
  if (sandbox->mode != CMDP_SANDBOX_OFF && sandbox->mode != CMDP_SANDBOX_ON &&
      sandbox->mode != CMDP_SANDBOX_ALLOWED) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "set_sandbox: unknown mode %d",
                static_cast<int>(sandbox->mode));
  }
  if (sandbox->memory_mib < 0 || sandbox->descriptors < 0 || sandbox->cpu_seconds < 0 ||
      sandbox->processes < 0 || sandbox->grant_count < 0 ||
      (sandbox->grant_count > 0 && sandbox->grants == nullptr)) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr,
                "set_sandbox: a negative limit or count, or no grants for a count");
  }
  std::vector<std::wstring> wide(static_cast<size_t>(sandbox->grant_count));
  std::vector<const wchar_t*> grants(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const char* grant = sandbox->grants[i];
    if (grant == nullptr || *grant == '\0' || !Utf8ToWide(grant, &wide[i])) {
      return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr,
                  "set_sandbox: grant %u is null, empty or not UTF-8", static_cast<unsigned>(i));
    }
    grants[i] = wide[i].c_str();
  }
  ktSandboxSettings settings = {sizeof(settings),      sandbox->mode,
                                sandbox->memory_mib,   sandbox->descriptors,
                                sandbox->cpu_seconds,  sandbox->processes,
                                sandbox->grant_count,  grants.empty() ? nullptr : grants.data()};
  // What is left for the class to refuse: a grant that names nothing there.
  if (!c->impl->SetSandbox(&settings)) {
    return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr,
                "set_sandbox: a grant names nothing that exists");
  }
  return CMDP_OK;
}

int CMDP_CALL cmdp_sandbox_layers(cmdp_controller* c, int32_t* layers, int32_t* refused) {
  CallScope call(c);
  if (call.status() != CMDP_OK) return call.status();
  if (layers == nullptr) return Fail(CMDP_E_INVALID_ARGUMENT, 0, 0, nullptr, "sandbox_layers: null");
  int32_t no = 0;
  *layers = c->impl->GetSandboxLayers(&no);
  if (refused != nullptr) *refused = no;
  return CMDP_OK;
}
