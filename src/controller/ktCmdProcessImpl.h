// ktCmdProcessImpl: the controller behind ktCmdProcess, with all its state.
//
// Threads: the host's calling thread runs the interface operations; one watchdog thread
// (WatchdogMain) keeps a worker alive; one worker thread at a time (WorkerMain) launches a child,
// runs its channel and tears it down. Fields that several threads touch are atomics; no lock
// guards the controller's own fields, except `channelLock` (see below).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cmdProcess.h"
#include "controller/ktFrameBuffer.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace cmdp {

class ktCmdProcessImpl final : public ktCmdProcess {
 public:
  ktCmdProcessImpl() = default;
  ~ktCmdProcessImpl() override;

  // Interface slots.
  bool Start() override;
  bool Probe() override;
  bool IsRunning() override;
  int32_t Open(const wchar_t* path, int32_t value1, int32_t unused1, int32_t value2,
               int32_t unused2) override;
  bool Run() override;
  bool Stop() override;
  bool Pause() override;
  int32_t SetFlag(bool flag) override;
  int32_t SetValue(int32_t value) override;
  int32_t Seek(int32_t value, int32_t unused) override;
  int32_t GetProgress() override { return progress.load(); }
  int32_t GetState() override { return state.load(); }
  void SetChildPath(const wchar_t* path) override;
  void SetFrameCallback(FrameCallback callback) override { frameCallback.store(callback); }
  void SetStatusCallback(StatusCallback callback) override { statusCallback.store(callback); }

  // Supervision.
  bool StartWatchdog();
  static uint32_t WatchdogMain(void* controller);
  int32_t EnsureStarted();
  int32_t KillChild();
  bool ChildPathUsable();

  // Channel worker.
  static uint32_t WorkerThreadMain(void* controller);
  int32_t WorkerMain();
  void RemapPictureView(uint32_t generation);
  void DeliverFrame();
  void ReportProgress();
  std::wstring ChildModuleName(uint32_t pid);

  // Commands on the wire.
  int32_t SendCommand(int32_t code, int32_t value, const void* payload);
  int32_t WaitForAck(int32_t code, int32_t timeoutMs);

  // Fields, in declaration order.
  std::atomic<uint32_t> childPid{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> state{STATE_IDLE};
  std::atomic<uint32_t> lastStatusTick{0};
  std::atomic<FrameCallback> frameCallback{nullptr};
  std::atomic<StatusCallback> statusCallback{nullptr};
  ktFrameBuffer frameBuffer;
  std::atomic<int32_t> runFlag{0};
  ktNamedObject cmdMutex;
  ktNamedObject cmdEvent;
  ktSharedMemory cmdMemory;
  ktNamedObject picMutex;
  ktNamedObject resEvent;
  ktSharedMemoryView picView;
  std::atomic<uint32_t> picGeneration{0};
  std::atomic<platform::ThreadHandle> watchdogThread{nullptr};
  std::atomic<platform::ThreadHandle> workerThread{nullptr};
  std::wstring childPath;
  std::atomic<int32_t> started{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping{false};

  // Beyond the published fields.
  // Guards the channel objects against being re-created or closed while another thread uses
  // them: the worker holds it exclusively while it builds a channel, command operations hold it
  // shared while they send and wait.
  std::shared_mutex channelLock;
  // Serialises IsRunning and Start, which test, close and replace `workerThread`.
  std::recursive_mutex workerLock;
  // Guards `childPath` against a host thread changing it while another reads it.
  std::mutex pathLock;
  // The process handle of the last child; kept open so that its id stays ours.
  std::atomic<platform::ProcessHandle> childProcess{nullptr};
};

}  // namespace cmdp
