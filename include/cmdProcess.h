// cmdProcess: run a separate child program and control it from the host's own process.
//
// A host:
//   1. gets one controller from ktCmdProcess::Create();
//   2. gives it the child's path and two callbacks;
//   3. drives the child with the operations below;
//   4. ends with Release().
// No operation throws. Failures come back as false or 0. Events the host did not ask for (the
// child came up, finished, vanished) come as negative values through the status callback.
//
// Commands
// --------
// Open, Run, Stop, Pause, SetFlag, SetValue, Seek and Probe each write one command into the
// channel. Each then waits, on the caller's thread, for the child to acknowledge it.
// - Each command has a limit: ACK_LIMIT_..._MS in ktChannelLimits.h.
// - A command blocks for at most:
//   - COMMAND_MUTEX_LIMIT_MS to write it;
//   - then up to (limit / ACK_EVENT_STEP_MS + 1) steps of ACK_EVENT_STEP_MS for the child's
//     signal;
//   - then it looks for the acknowledgement until the limit, counted from the start, has passed.
//     A look begun just before may wait up to the limit again for the picture mutex, when the
//     child holds it.
// - On Windows the caller's window messages are dispatched between the steps. So host code may
//   run (and call the controller) during a command.
// - Open and Run first wait for a child to be up (see Open).
// - Stop, Pause, SetFlag, SetValue, Seek and Probe send nothing, and fail, until an Open or a Run
//   has started the controller's watchdog.
// - Commands from two host threads at once are not serialised. The later may replace the
//   earlier in the command block before the child has read it. The earlier then waits out its
//   limit.
//
// The child
// ---------
// - The controller launches it hidden and suspended, builds its channel and resumes it.
// - It reports STATUS_READY once the child has been running for more than CHILD_UP_AFTER_MS.
// - A child that misses the limit of Open, Run, Pause or Stop is terminated.
// - A child that is terminated, crashes or can no longer be seen is reported with STATUS_LOST
//   (unless Release is under way).
// - One that reports CHILD_EXIT and leaves is not reported.
// - Either way a new child is launched, which reports STATUS_READY in its turn.
// - The new child knows nothing of the old one. It is idle, GetState() is STATE_IDLE, and it
//   needs Open and Run again.
// - A child is terminated as well when its picture section:
//   - asks the host to map more than it maps (1 GiB, 128 MiB in a 32-bit host);
//   - cannot be mapped;
//   - or has a header that names sections the host cannot take, for more than 2 s.
// - Whatever a child starts ends with it. Windows: a job per child. POSIX: the child's process
//   group, which a process that leaves it escapes.
// - None of the host's terminal signals reach it (ktChildChannel.h).
//
// Windows: the channel's names carry the child's id, and are anyone's to take.
// - A child one of whose names another process had taken before the controller made the object
//   is terminated before it runs.
// - It is replaced at once. The next child has another id, so other names.
// - After 8 such children in a row, STATUS_LOST reports the run.
// - Each further one counts as a failed launch (paced 100 ms to 1 s apart).
// - A waiting Open or Run gives up three of them later.
//
// Callbacks
// ---------
// - Both run on the controller's worker thread. After a relaunch they run on a new worker
//   thread, not the one that ran them before.
// - The frame callback, and the status callback when it reports progress or STATUS_FINISHED, run
//   while the worker holds the channel's picture mutex. The child needs that mutex to
//   acknowledge anything.
// - So no command may be issued from inside either callback:
//   - from those calls, it cannot be acknowledged and runs out its limit (Open, Run, Pause and
//     Stop then terminate the child);
//   - from STATUS_READY, Open returns 0 and Run returns true, neither sending anything, since the
//     child does not count as up until that call has returned;
//   - from STATUS_LOST, it goes to the child just lost.
// - Nor may a callback call Release, which waits for the worker thread to end.
// - A callback that wants a command done hands it to another thread.
#ifndef CMDPROCESS_H_
#define CMDPROCESS_H_

// The release this header belongs to. CMake reads its project version from these lines.
#define CMDPROCESS_VERSION_MAJOR 1
#define CMDPROCESS_VERSION_MINOR 0
#define CMDPROCESS_VERSION_PATCH 0

#include <stdint.h>

#include "ktChannelLimits.h"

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

// Create and the callbacks are __cdecl, whatever a Windows host's default calling convention is.
// So a host built with /Gz still finds the library's Create, and passes it callbacks it can call.
#if defined(_WIN32)
#define CMDPROCESS_CDECL __cdecl
#else
#define CMDPROCESS_CDECL
#endif

// Called with each frame.
// - `frame` holds exactly one frame. It is valid only during the call.
// - It is the controller's copy of the frame, or with SetFrameInPlace the child's slot itself.
// - The three numbers come from the child's picture header. They are the child's word only.
// - The controller's GetFrameSize, called from the callback, says how many bytes `frame` holds.
typedef void(CMDPROCESS_CDECL* FrameCallback)(const void* frame, int32_t frameArg1,
                                              int32_t frameArg2, int32_t progress);
// Called with STATUS_FINISHED, STATUS_READY, STATUS_LOST, or the child's current progress value.
// - Nothing tells a progress of -1, -2 or -3 from an event.
// - Progress comes at most once every 500 ms, whether or not it has changed.
// - It comes only while the child signals news.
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

// Sandbox modes (ktSandboxSettings::mode).
enum ktSandboxMode : int32_t {
  SANDBOX_OFF = 0,      // the child runs with the host's rights (the default)
  SANDBOX_ON = 1,       // every layer below that the platform has, or the launch fails
  SANDBOX_ALLOWED = 2,  // every layer the system allows; GetSandboxLayers says which it got
};

// The layers of a sandbox, as bits (GetSandboxLayers). Linux:
enum ktSandboxLayer : int32_t {
  SANDBOX_NO_NEW_PRIVS = 0x1,     // no privilege gained by executing anything
  SANDBOX_USER_NS = 0x2,          // a user namespace of its own (no right over the host's)
  SANDBOX_PID_NS = 0x4,           // a pid namespace whose first process it is: no process
                                  // outside its tree can be named, its descendants end with it
  SANDBOX_NET_NS = 0x8,           // a network namespace of its own, with no way out
  SANDBOX_LANDLOCK_FS = 0x10,     // files: read and execute the system's, read the granted
                                  // paths, write none
  SANDBOX_LANDLOCK_NET = 0x20,    // no TCP bind or connect
  SANDBOX_LANDLOCK_SCOPE = 0x40,  // no signal and no abstract socket outside its domain
  SANDBOX_SECCOMP = 0x80,         // the system calls none of the above covers are refused
  SANDBOX_LIMITS = 0x100,         // the limits below, and no core file
  // Windows:
  SANDBOX_JOB = 0x1000,               // a job: its tree ends with it, UI limits, the limits below
  SANDBOX_RESTRICTED_TOKEN = 0x2000,  // no privilege, the host's groups for denial only
  SANDBOX_LOW_INTEGRITY = 0x4000,     // low integrity: nothing of the host's may be opened
};

// What SetSandbox is given. Every field is a 32-bit word or a pointer. So the layout is the same
// for every compiler of a platform.
struct ktSandboxSettings {
  int32_t size;         // sizeof(ktSandboxSettings)
  int32_t mode;         // a ktSandboxMode
  int32_t memoryMiB;    // address space (Linux) or committed memory (Windows) of the child; 0: any
  int32_t descriptors;  // Linux: open descriptors of the child; 0: any
  int32_t cpuSeconds;   // CPU time of the child; 0: any
  int32_t processes;    // Windows: processes in its job (1: the child alone); Linux: processes
                        // of its user (not enforced for root); 0: any
  int32_t grantCount;   // how many paths `grants` holds
  const wchar_t* const* grants;  // files or folders the child may read (beneath, for a folder)
};

class CMDPROCESS_API ktCmdProcess {
 protected:
  ktCmdProcess() {}

 public:
  // Copying a controller copies nothing.
  ktCmdProcess(const ktCmdProcess&) {}
  ktCmdProcess& operator=(const ktCmdProcess&) { return *this; }
  virtual ~ktCmdProcess();

  // A new controller with everything empty: no path, no callbacks, STATE_IDLE, progress 0.
  // Null when it cannot be allocated. Starts no thread and no process.
  static ktCmdProcess* CMDPROCESS_CDECL Create();
  // Destroys the controller:
  // - stops its watchdog and its worker;
  // - terminates its child without notice (the child is sent nothing);
  // - closes the channel and frees the controller.
  // Nothing happens on a null controller.
  // It blocks until the threads have ended. That is normally within about a second. It takes
  // longer:
  // - while a callback runs (it waits for that call to return);
  // - while a child holds the picture mutex (each of the worker's waits for it ends after 10 s).
  // No STATUS_LOST is reported for the child it terminates.
  // Release overlaps no other call on the same controller. The host makes sure that:
  // - no other thread of its own is inside one of its operations when Release begins;
  // - none calls one from then on. (A command still waiting for its acknowledgement would be
  //   using what Release frees.)
  // Nor may a callback call it.
  void Release();
  // Inside the frame callback, on the thread that runs it: how many bytes the frame being
  // delivered holds (the `frame` the callback was given), whatever the child's arguments say.
  // 0 anywhere else:
  // - outside a frame callback;
  // - on another thread;
  // - asked of another controller than the one delivering.
  // Not virtual: adding it moved none of the slots below.
  int32_t GetFrameSize();
  // Opts in to (true) or out of (false, as a new controller starts) frames delivered in place.
  // The frame callback is then given the frame's slot in the child's picture section itself, not
  // the controller's copy of it.
  // - One copy per frame instead of two, for hosts that copy or convert each frame anyway.
  // - Its bytes are valid until the callback returns. The slot goes back to the child only after
  //   that.
  // - The controller does not hold the picture mutex meanwhile. So the child can acknowledge a
  //   command issued from the callback, and goes on writing its other slots while a slow
  //   callback runs.
  // What the host gives up:
  // - Those bytes are the child's memory. A child that breaks its contract can change them while
  //   the callback reads them. (A child that keeps it never writes a slot before it is handed
  //   back.)
  // - So a host that must not see a frame change under it, or that checks a frame and then uses
  //   it, keeps the default.
  // - Nothing faults either way: the section cannot shrink while it is mapped.
  // Takes effect from the next frame. Callable at any time, from any thread, a callback included.
  // Does nothing on an object that is not a controller made by Create. Not virtual, like
  // GetFrameSize.
  void SetFrameInPlace(bool inPlace);
  // The sandbox of the children launched from here on. One already running keeps its own.
  // - Null, or SANDBOX_OFF, turns it off.
  // - The settings are copied.
  // - False, and nothing changed, when the settings are malformed: a size other than
  //   sizeof(ktSandboxSettings), an unknown mode, a negative limit or count, a null path, a path
  //   that is not there.
  // - False too when asked of another object than a controller of this library.
  // Not virtual, as GetFrameSize.
  bool SetSandbox(const ktSandboxSettings* settings);
  // The layers (ktSandboxLayer bits) the last launch put its child in.
  // - `refused` (optional) receives those it asked for and the system refused.
  // - A launch of SANDBOX_ON that is refused a layer fails. Its child never runs, and `refused`
  //   names the layer.
  // - Both are 0 while the sandbox is off, or before the first launch.
  int32_t GetSandboxLayers(int32_t* refused);

  // The operations below are called through the virtual table. Their order and their signatures
  // are the library's binary interface, which hosts built against an earlier header rely on. A
  // new operation goes after the last one. None is reordered, removed or changed.

  // Starts a worker, which launches the child, without a watchdog to replace it.
  // - False, at once, when Release is under way, when the child path names no existing file, or
  //   when a worker is already running.
  // - False too when no thread can be created.
  // - Otherwise true once the child has been up for more than CHILD_UP_AFTER_MS, or once its
  //   worker has ended (a child that could not be launched, or left). So it blocks about a
  //   second.
  // Hosts normally leave this to Open and Run. They also start the watchdog that the other
  // commands need.
  virtual bool Start() = 0;
  // Sends CMD_PROBE and waits up to ACK_LIMIT_PROBE_MS.
  // - True only when the probe went out and the child did NOT answer in time.
  // - False when it answered, and false when nothing could be sent.
  // The child is never terminated for not answering.
  virtual bool Probe() = 0;
  // True while a worker thread (and so normally a child) is running. Does not block.
  virtual bool IsRunning() = 0;
  // Sends CMD_OPEN with `path` and the two values. 1 when the child acknowledged it within
  // ACK_LIMIT_OPEN_MS, else 0. A null path returns 1 and does nothing else.
  // First it waits for a child to be up, starting the watchdog that keeps one running:
  // - at most START_WAIT_LIMIT_MS, or until three launches in a row have failed;
  // - 0 without sending when no child comes up;
  // - 0 without sending when the child path names no existing file;
  // - 0 without sending when called from a callback before the child is up (STATUS_READY
  //   included).
  // The path is sent in the system's ANSI form:
  // - Windows: the ANSI code page. Characters it cannot hold become its default character.
  // - Linux: wchar_t is UTF-32 and is turned into UTF-8. A value that is no Unicode character
  //   gives 0, nothing sent.
  // - A path of more than 255 bytes in that form gives 0 without sending.
  // Once sent, it sets progress to 0. Once it has looked for its acknowledgement, it ends the
  // hold that Stop puts on STATUS_FINISHED. It does not change GetState().
  // A child that does not acknowledge is terminated and replaced. The replacement is idle.
  // The two unnamed words are accepted and ignored.
  virtual int32_t Open(const wchar_t* path, int32_t value1, int32_t unused1, int32_t value2,
                       int32_t unused2) = 0;
  // Sends CMD_RUN and waits up to ACK_LIMIT_RUN_MS.
  // - True, with GetState() STATE_RUNNING and progress 0, when acknowledged.
  // - False when nothing could be sent.
  // - False, the child terminated and replaced, when not acknowledged.
  // First it waits for a child to be up, as Open does. But it returns true without sending:
  // - when none comes up;
  // - when the path names no existing file;
  // - when called from a callback before the child is up;
  // - while GetState() is already STATE_RUNNING, which includes after STATUS_FINISHED. To play
  //   again after the end, Stop or Pause first.
  virtual bool Run() = 0;
  // GetState() becomes STATE_STOPPED at once, whatever follows. STATUS_FINISHED is not reported
  // until the next Open. Sends CMD_STOP and waits up to ACK_LIMIT_STOP_MS.
  // - True, with progress 0, when acknowledged.
  // - False when nothing could be sent.
  // - False, progress 0 and the child terminated and replaced, when not acknowledged.
  virtual bool Stop() = 0;
  // Sends CMD_PAUSE and waits up to ACK_LIMIT_PAUSE_MS.
  // - True, with GetState() STATE_PAUSED, when acknowledged.
  // - False when nothing could be sent.
  // - False, and the child terminated and replaced, when not acknowledged. GetState() keeps its
  //   value until the child is found gone.
  virtual bool Pause() = 0;
  // Send CMD_SET_FLAG (1 for true, 0 for false), CMD_SET_VALUE and CMD_SEEK with the value. They
  // wait up to ACK_LIMIT_SET_FLAG_MS, ACK_LIMIT_SET_VALUE_MS and ACK_LIMIT_SEEK_MS.
  // - 1 when acknowledged.
  // - 0 when not, or when nothing could be sent.
  // They change nothing in the controller and never terminate the child. What the values mean is
  // the child's business. Seek's unnamed word is accepted and ignored.
  virtual int32_t SetFlag(bool flag) = 0;
  virtual int32_t SetValue(int32_t value) = 0;
  virtual int32_t Seek(int32_t value, int32_t unused) = 0;
  // The progress the worker last read from the child's picture header. It is updated each time
  // the worker reads the header, whether or not the status callback was told. Set to 0:
  // - when the child finishes;
  // - by an Open once sent;
  // - by an acknowledged Run;
  // - by a Stop once sent.
  // Does not block.
  virtual int32_t GetProgress() = 0;
  // The last commanded state, not the child's own:
  // - STATE_RUNNING after an acknowledged Run;
  // - STATE_PAUSED after an acknowledged Pause;
  // - STATE_STOPPED from the moment Stop is called;
  // - STATE_IDLE at the start, and whenever a child's worker ends (the child was lost, terminated
  //   or left; its replacement is idle).
  // A child that finishes on its own (STATUS_FINISHED) leaves it as it was. Does not block.
  virtual int32_t GetState() = 0;
  // The child executable's path, which is also its whole command line. On Linux it is turned into
  // UTF-8 as in Open. Null means empty. It is used by the next launch, and by the next check that
  // the file exists. A running child is not affected.
  virtual void SetChildPath(const wchar_t* path) = 0;
  // Null turns a callback off. Either may be changed at any time, from any thread, a callback
  // included. The worker reads the pointer afresh before each call. So a call already under way
  // may still finish after the change has returned.
  virtual void SetFrameCallback(FrameCallback callback) = 0;
  virtual void SetStatusCallback(StatusCallback callback) = 0;
};

#endif  // CMDPROCESS_H_
