// cmdProcess: run a separate child program and control it from the host's own process.
//
// A host gets one controller from ktCmdProcess::Create(), gives it the child's path and two
// callbacks, drives the child with the operations below, and ends with Release(). No operation
// throws; failures come back as false or 0, and events the host did not ask for (the child came
// up, finished, vanished) as negative values through the status callback. Both callbacks run on
// the controller's worker thread; a callback must not Release the controller.
#ifndef CMDPROCESS_H_
#define CMDPROCESS_H_

// The release this header belongs to. CMake reads its project version from these lines.
#define CMDPROCESS_VERSION_MAJOR 1
#define CMDPROCESS_VERSION_MINOR 0
#define CMDPROCESS_VERSION_PATCH 0

#include <stdint.h>

#if defined(_WIN32)
#if defined(CMDPROCESS_BUILDING)
#define CMDPROCESS_API __declspec(dllexport)
#elif defined(CMDPROCESS_STATIC)
#define CMDPROCESS_API
#else
#define CMDPROCESS_API __declspec(dllimport)
#endif
#else
#define CMDPROCESS_API __attribute__((visibility("default")))
#endif

// Create and the callbacks are __cdecl whatever a Windows host's default calling convention is
// (a host built with /Gz still finds the library's Create and passes it callbacks it can call).
#if defined(_WIN32)
#define CMDPROCESS_CDECL __cdecl
#else
#define CMDPROCESS_CDECL
#endif

// Called with each frame: `frame` holds exactly one frame and is valid only during the call; the
// three numbers come from the child's picture header, and are the child's word only: the
// controller's GetFrameSize, called from the callback, says how many bytes `frame` holds.
typedef void(CMDPROCESS_CDECL* FrameCallback)(const void* frame, int32_t frameArg1,
                                              int32_t frameArg2, int32_t progress);
// Called with STATUS_FINISHED, STATUS_READY, STATUS_LOST, or the child's current progress value
// (nothing tells a progress of -1, -2 or -3 from an event).
typedef void(CMDPROCESS_CDECL* StatusCallback)(int32_t value);

// Child state values (GetState).
enum ktChildState : int32_t {
  STATE_IDLE = 0,
  STATE_RUNNING = 1,
  STATE_PAUSED = 2,
  STATE_STOPPED = 3,
};

// Status callback events.
enum ktStatusEvent : int32_t {
  STATUS_FINISHED = -1,  // the child finished on its own
  STATUS_READY = -2,     // a child has been up for more than a second
  STATUS_LOST = -3,      // the child can no longer be seen; a new one is on its way
};

class CMDPROCESS_API ktCmdProcess {
 protected:
  ktCmdProcess() {}

 public:
  // Copying a controller copies nothing.
  ktCmdProcess(const ktCmdProcess&) {}
  ktCmdProcess& operator=(const ktCmdProcess&) { return *this; }
  virtual ~ktCmdProcess();

  // A new controller with everything empty, or null when it cannot be allocated.
  static ktCmdProcess* CMDPROCESS_CDECL Create();
  // Destroys the controller: stops its threads, terminates its child, closes the channel.
  // Nothing happens on a null controller. Release overlaps no other call on the same controller:
  // the host makes sure that no other thread of its own is inside one of its operations when
  // Release begins, and that none calls one from then on (a command still waiting for its
  // acknowledgement would be using what Release frees). Nor may a callback call it (see above).
  void Release();
  // Inside the frame callback, on the thread that runs it: how many bytes the frame being
  // delivered holds (the `frame` the callback was given), whatever the child's arguments say.
  // 0 anywhere else: outside a frame callback, on another thread, or asked of another
  // controller than the one delivering. Not virtual: adding it moved none of the slots below.
  int32_t GetFrameSize();

  virtual bool Start() = 0;
  // True only when the probe went out and no answer came within 1000 ms.
  virtual bool Probe() = 0;
  virtual bool IsRunning() = 0;
  // Sends the child `path` (at most 255 bytes in ANSI form) with two values. 1 when
  // acknowledged. The two unnamed words are accepted and ignored.
  virtual int32_t Open(const wchar_t* path, int32_t value1, int32_t unused1, int32_t value2,
                       int32_t unused2) = 0;
  virtual bool Run() = 0;
  virtual bool Stop() = 0;
  virtual bool Pause() = 0;
  virtual int32_t SetFlag(bool flag) = 0;
  virtual int32_t SetValue(int32_t value) = 0;
  virtual int32_t Seek(int32_t value, int32_t unused) = 0;
  virtual int32_t GetProgress() = 0;
  virtual int32_t GetState() = 0;
  // The child executable's path, which is also its whole command line. Null means empty.
  virtual void SetChildPath(const wchar_t* path) = 0;
  // Null turns a callback off; either may be changed at any time.
  virtual void SetFrameCallback(FrameCallback callback) = 0;
  virtual void SetStatusCallback(StatusCallback callback) = 0;
};

#endif  // CMDPROCESS_H_
