// ktChildChannel: the child's half of the channel to a cmdProcess controller.
//
// A child program links the static library ktChildChannel and does, in a few lines:
//
//   ktChildChannel ch;
//   std::string error;
//   if (!ch.Attach(&error) || !ch.CreatePicture(frameBytes, 4, &error)) { report error; return 1; }
//   for (;;) {
//     ktChildCommand cmd;
//     if (ch.WaitCommand(20, &cmd, &error) == ktChildResult::kOk) { act on cmd; ch.Acknowledge(cmd.code); }
//     if (a frame is due) ch.Publish(pixels, frameBytes, arg1, arg2, progress, 0);
//     if (a few times a second && !ch.HostAlive()) { ch.ReportExit(); return 0; }
//   }
//
// Frames: the library gives frameArg1, frameArg2 and progress no meaning. A child that wants the
// cmdprocess tool (or any host written for the sample child) to play it follows
// ktFrameConvention.h: RGBA, arg1 = width, arg2 = height, progress in per mille or the frame
// number.
//
// What the child inherits. It is launched with its executable's path as its whole command line
// (on POSIX argv holds the path alone; on Windows it is the path in quotes), hidden, with its main
// thread held until the channel exists. It gets the host's environment and working directory, and
// no handle or descriptor of the host's but the standard streams and its link to the host: on
// POSIX descriptors 0 to 2 as the host had them (/dev/null for any the host had closed), the link
// on descriptor 3, default signal dispositions and an empty signal mask; on Windows no handle is
// inherited. It counts as up once it has run for more than CHILD_UP_AFTER_MS: the host's Open and
// Run wait for that, other commands may come sooner.
//
// What it does not share with the host. It gets none of the signals of the host's terminal. On
// POSIX it leads a process group of its own (its id is its pid) in the host's session: Ctrl-C,
// Ctrl-\ and Ctrl-Z in the host's terminal, and a `kill` of the host's group, miss it. It still
// shares that session and, through descriptors 0 to 2, the host's terminal: as a background
// group it is stopped (SIGTTIN) if it reads the terminal, and (SIGTTOU) if it writes there while
// the terminal's `tostop` is set; a hang-up of the terminal reaches it only if the host's session
// ends and leaves its group orphaned with a stopped member. So a child leaves the terminal alone.
// On Windows it has a process group of its own (no Ctrl-C) and a console of its own with no
// window: no Ctrl-C, Ctrl-Break or close of the host's console reaches it, its standard handles
// are those of its hidden console (what it writes there is seen by nobody), and console programs
// it starts share that console rather than opening windows.
//
// What it starts ends with it. On Windows the child runs in a job of its own, which ends every
// process in it when the child is terminated and when the host lets go of the child (Release, the
// next launch, or the host's own end); a process it starts cannot break away from that job. On
// POSIX the host ends the child's process group with it: what the child forks or executes stays
// in that group and ends too, unless it leaves the group (setsid, setpgid): such a process
// escapes, and only the confinement of a child (its own pid namespace) would take it along.
//
// Commands and their acknowledgement. The codes are those of ktChannelCodes.h. Each command has a limit (ktChannelLimits.h:
// ACK_LIMIT_OPEN_MS, ACK_LIMIT_RUN_MS, ACK_LIMIT_PAUSE_MS, ACK_LIMIT_STOP_MS, ACK_LIMIT_SEEK_MS,
// ACK_LIMIT_SET_FLAG_MS, ACK_LIMIT_SET_VALUE_MS, ACK_LIMIT_PROBE_MS), counted from the moment the
// host wrote it, and the controller uses exactly these values. The child acknowledges by calling
// Acknowledge(code) once it has done the command, within that limit (Acknowledge needs the picture
// mutex, which the host holds while its frame callback runs: stay well inside it). There is no
// refusal: not acknowledging is the only way to say no, and it costs the host the whole limit on
// its calling thread and the command's failure. For CMD_OPEN, CMD_RUN, CMD_PAUSE and CMD_STOP it
// also costs the child its life: the controller terminates it without notice and launches a new
// one, which starts idle (the host must Open and Run again, a second and more later). For CMD_SEEK,
// CMD_SET_FLAG and CMD_SET_VALUE the host's call returns 0; for CMD_PROBE the host is told that the
// child did not answer. A command the child has not read yet can be replaced by the next one (the
// block holds one), so a slow child can miss a command without knowing it.
//
// The host. Look at HostAlive() a few times a second (the sample child does every 250 ms): a
// child whose host has crashed is terminated by nobody, and should ReportExit and end itself.
// On POSIX a look asks whether the host's end of the link is still open; on Windows it opens the
// host's process, which is why it does not belong on every pass of a tight loop.
//
// Shutdown. When the host releases its controller, or replaces this child, the child is
// terminated (TerminateProcess, SIGKILL) without any command or notice, and with it what it
// started (see above): anything it must keep is kept as it goes, not at exit. On Windows the
// child also ends with its host (its job's one handle is the host's); on POSIX it outlives a host
// that dies and should notice (HostAlive) and leave.
//
// Threads: the command side (WaitCommand) and the picture side (every other call after Attach)
// may each run on a thread of their own; calls on one side must not overlap. Attach and Close
// must not overlap any other call. Nothing here throws.
//
// How the objects are found. On POSIX they have no name: the controller hands them to the child
// over the link its launch left on descriptor 3 (a Unix socket of sequenced packets) as
// descriptors of sealed memory, and the child hands each picture section back the same way. No
// other process can open, squat or plant them, and the child needs no access to the host's
// process, to /proc or to a shared /dev/shm: it may run in its own user, pid or mount namespace,
// under another uid or under Landlock, and it needs four descriptors more than stdio, and one per
// picture section it keeps. On Windows they are the named kernel objects "QorEventCmd_<pid in
// hex>" and so on, and a name is anyone's to take: the host refuses a channel one of whose names
// existed before it made the object (that child never runs, and the next has another id), and
// CreatePicture and SwitchGeneration refuse a picture section whose name exists already (the
// error says so): nothing is ever published into a section someone else made. The host takes
// only a section in the paging file, committed whole (the library makes nothing else).
//
// Plain C++ on purpose: no system header, so a child is written the same way on every platform.
#ifndef KTCHILDCHANNEL_H_
#define KTCHILDCHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ktChannelCodes.h"
#include "ktChannelLimits.h"
#include "ktFrameConvention.h"

// The exit status of a child whose Attach failed (no channel was handed to it, or not one it can
// use), so that a host or a tool can name the reason: "the child could not attach to its
// channel". The sample child and the test child use it.
enum ktChildExitStatus : int32_t { CHILD_EXIT_NO_CHANNEL = 69 };

enum class ktChildResult {
  kOk,        // done
  kTimeout,   // nothing within the limit (no command; no room in the ring; the lock was busy)
  kRejected,  // bad input, explained in the error text; nothing was written
  kFailed,    // not attached, an object is gone, or the picture header is not ours any more
};

// One command, read whole in one hold of the command mutex.
struct ktChildCommand {
  int32_t code = 0;
  int32_t value = 0;  // for CMD_OPEN, the payload's length
  // CMD_OPEN only: the decoded payload. `path` is the host's path in its ANSI form (UTF-8 on
  // POSIX), up to its NUL.
  int32_t value1 = 0;
  int32_t value2 = 0;
  std::string path;
};

class ktChildChannel {
 public:
  ktChildChannel();
  ~ktChildChannel();  // Close()
  ktChildChannel(const ktChildChannel&) = delete;
  ktChildChannel& operator=(const ktChildChannel&) = delete;

  // Takes the five objects the controller made for this process and handed it at its launch
  // (POSIX: over the link on descriptor 3, waiting a few seconds at most for them; Windows: by
  // the names its own process id gives them) and reads the host's process id. False, with the
  // missing object named in `error`, when any of them did not come; nothing is then held. On
  // POSIX the launch's link is taken once: a second Attach in the same process fails.
  bool Attach(std::string* error);
  // The same for a channel handed some other way: `endpoint` is the descriptor of this process's
  // end of a link (POSIX; the descriptor stays the caller's) or the process id the channel's
  // names carry (Windows). For tests, and for a launcher acting for a child.
  bool Attach(uint32_t endpoint, std::string* error);
  bool IsAttached() const;
  uint32_t Pid() const;
  uint32_t HostPid() const;

  // Creates the picture section of generation 0 with `slotCount` slots of `frameSize` bytes and
  // a fresh header, and hands it to the host. Must come before anything is reported (the
  // controller looks for it as soon as the result event is set). Rejects a size or count of 0
  // and a section over 1 GiB, 128 MiB in a 32-bit child (the most a controller of that bitness
  // maps: one whose header describes a larger ring, or one it cannot map, is replaced; a 64-bit
  // child of a 32-bit host is held to 128 MiB by that host).
  bool CreatePicture(uint32_t frameSize, uint32_t slotCount, std::string* error);

  // Waits up to `timeoutMs` for the next command and, in one hold of the command mutex, reads it
  // and resets the command event. kRejected: a CMD_OPEN whose payload is cut short or whose path
  // has no NUL; `out` then has the code and value, the command is consumed, and it is the
  // caller's choice whether to acknowledge it.
  ktChildResult WaitCommand(uint32_t timeoutMs, ktChildCommand* out, std::string* error = nullptr);

  // Writes `code` into the picture header's status and sets the result event before the picture
  // mutex is let go (set after, the controller's worker could take the mutex in between, find
  // nothing, and sleep a whole pass). A report replaces one the host has not taken yet; with
  // `waitFreeMs` above 0 it first waits that long at most for the host to take it.
  bool Acknowledge(int32_t code, uint32_t waitFreeMs = 0);
  bool ReportFinished(uint32_t waitFreeMs = 0);
  // CHILD_EXIT. After it the child must end: the controller stops reading, launches a new child,
  // and terminates this one if it is still running CHILD_EXIT_GRACE_MS later (one that stayed
  // would be one more process per relaunch).
  bool ReportExit();
  // Sets the header's progress and the result event, without a frame.
  bool SetProgress(int32_t progress);

  // Copies `size` bytes (at most the frame size; the rest of the slot is zeroed) into the next
  // free slot, sets frameArg1, frameArg2 and progress, raises the pending count and sets the
  // result event. When all slots are pending it waits up to `waitMs` for the host to take one:
  // it yields while it has the processor to itself, and otherwise (or once the yields are over)
  // sleeps until the host has let the picture mutex go (on Linux, for frames below 1 MiB) or
  // for a short while. kTimeout: still full; kRejected: no picture, or `size` above the frame
  // size.
  // Called on the thread that calls WaitCommand, it also returns kTimeout, early, when a command
  // comes in while it waits (or before it copies a frame of 1 MiB or more, and on Linux while
  // it copies one), once per command: the host's limit for the command runs meanwhile, so read
  // it, then publish again.
  ktChildResult Publish(const void* frame, uint32_t size, int32_t frameArg1, int32_t frameArg2,
                        int32_t progress, uint32_t waitMs, std::string* error = nullptr);

  // Frames in the current ring the host has not taken yet; -1 when it cannot be read.
  int32_t Pending();

  // Moves to a new picture section: creates generation `generation` with the given geometry,
  // then points the current section (and any older one still held) at it. Older sections are
  // kept until the host is seen reading the new one (it took a frame or a report from it), or
  // until Close, so that a host that has not caught up can still follow the chain. Frames still
  // pending in the old ring are never seen by the host: a child that minds waits for Pending()
  // to reach 0 first. A header that names a generation the host cannot take is followed for
  // 2 s at most: a child whose header names sections the host cannot take for longer is
  // terminated and replaced.
  bool SwitchGeneration(uint32_t generation, uint32_t frameSize, uint32_t slotCount,
                        std::string* error);
  uint32_t Generation() const;
  uint32_t FrameSize() const;
  uint32_t SlotCount() const;

  // False once the host process has gone (or no host is known). A child left behind by a crashed
  // host should then ReportExit and end.
  bool HostAlive() const;

  // Limit for taking the picture or command mutex (default 5000 ms; the host holds them only to
  // copy a frame or a few words, and for its frame callback).
  void SetLockLimit(uint32_t ms);

  // Off by default: every byte of the picture block is written under the picture mutex, so that a
  // host holding it never sees a frame half written. On: frames of 64 KiB and more are copied into
  // their free slot without the mutex (it is taken only to find the slot and to raise the pending
  // count), so that the host's copy of the previous frame runs alongside ours. A controller that
  // reads only the slots the pending count covers, as cmdProcess's does, cannot tell; one that
  // reads other slots could see a frame half written.
  void SetCopyOutsideLock(bool on);

  // Lets go of every object; writes nothing.
  void Close();

 private:
  friend struct ktChildChannelInternals;
  bool AttachOver(void* link, std::string* error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // KTCHILDCHANNEL_H_
