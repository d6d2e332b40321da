/* cmdp.h: the C interface of cmdProcess, for hosts in any language.
 *
 * The same controller as cmdProcess.h, behind an opaque handle, with plain C99 types and one
 * function per operation.
 * - Every function is exported under its own undecorated name, __cdecl on Windows.
 * - They come from libcmdProcess.so and from both cmdProcess.dll (32-bit and 64-bit).
 * - So there is one binary interface per platform, whatever the host's compiler or language.
 *
 * Results
 * - Every call that can fail returns CMDP_OK (0) or one of the negative CMDP_E_ codes.
 * - cmdp_strerror names a code.
 * - cmdp_last_error says more about the calling thread's last failed call: which command, how
 *   long it waited, how the last child ended.
 * - No call reports success for a child that was never there.
 *
 * Strings are UTF-8.
 * - On Linux they reach the child as they are.
 * - On Windows a path is turned into the ANSI code page the channel speaks. Characters it cannot
 *   hold become its default character.
 *
 * Callbacks
 * - Frames and events reach the host on a delivery thread of the controller's own. Never on the
 *   thread that reads the channel.
 * - Each frame is copied out of the channel, while the channel's lock is held, into a buffer the
 *   controller owns. The lock is let go. Only then is the host called.
 * - So a callback may take as long as it likes, wait for a language runtime's lock, or issue
 *   commands, without holding up the child's acknowledgements.
 * - Frames wait for the host in a queue of at most cmdp_set_frame_queue frames (default
 *   CMDP_FRAME_QUEUE_DEFAULT). When it is full, the oldest waiting frame is dropped and counted
 *   (cmdp_frame_stats).
 * - Events are never dropped. Runs of progress values are merged into the latest.
 * - Frames and events come in the order the controller saw them.
 * - A callback must not release its own controller: cmdp_release returns CMDP_E_IN_CALLBACK at
 *   once on the delivery thread.
 *
 * Threads
 * - Every call may come from any thread.
 * - cmdp_release waits for the calls already under way on other threads.
 * - A call made while cmdp_release runs on another thread returns CMDP_E_RELEASING.
 * - A host still must not begin a call that may come after cmdp_release has returned: the handle
 *   is gone then.
 */
#ifndef CMDP_H_
#define CMDP_H_

#include <stddef.h>
#include <stdint.h>

/* The release this header belongs to; cmdp_version says which release is running. */
#define CMDP_VERSION_MAJOR 1
#define CMDP_VERSION_MINOR 0
#define CMDP_VERSION_PATCH 0
#define CMDP_VERSION ((CMDP_VERSION_MAJOR << 16) | (CMDP_VERSION_MINOR << 8) | CMDP_VERSION_PATCH)

#if defined(_WIN32)
#if defined(CMDPROCESS_BUILDING)
#define CMDP_API __declspec(dllexport)
#elif defined(CMDPROCESS_STATIC)
#define CMDP_API
#else
#define CMDP_API __declspec(dllimport)
#endif
#define CMDP_CALL __cdecl
#else
#define CMDP_API __attribute__((visibility("default")))
#define CMDP_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cmdp_controller cmdp_controller;

/* Results. */
enum {
  CMDP_OK = 0,
  CMDP_E_INVALID_ARGUMENT = -1, /* a null handle or pointer, text that is not UTF-8, a path too long */
  CMDP_E_NO_SUCH_CHILD = -2,    /* no child path set, or no file there */
  CMDP_E_NOT_EXECUTABLE = -3,   /* the child path names a file that may not be executed */
  CMDP_E_LAUNCH_FAILED = -4,    /* the child could not be launched */
  CMDP_E_NO_CHILD_UP = -5,      /* children were launched but none stayed up (see the last exit) */
  CMDP_E_NOT_ACKNOWLEDGED = -6, /* the child did not acknowledge the command within its limit */
  CMDP_E_CHILD_LOST = -7,       /* the child ended while the command waited */
  CMDP_E_IN_CALLBACK = -8,      /* this call cannot be served from this controller's callbacks */
  CMDP_E_RELEASING = -9,        /* cmdp_release is under way on this controller */
  CMDP_E_NOT_STARTED = -10,     /* no child is kept yet: cmdp_open or cmdp_run starts one */
  CMDP_E_NOT_SENT = -11,        /* the command could not be written into the channel */
  CMDP_E_NO_MEMORY = -12
};

/* Commands, as cmdp_error_info names them: the codes the channel carries. */
enum {
  CMDP_CMD_NONE = 0,
  CMDP_CMD_OPEN = 1,
  CMDP_CMD_RUN = 11,
  CMDP_CMD_PAUSE = 12,
  CMDP_CMD_SEEK = 14,
  CMDP_CMD_STOP = 15,
  CMDP_CMD_SET_FLAG = 16,
  CMDP_CMD_SET_VALUE = 17,
  CMDP_CMD_PROBE = 32
};

/* Child states (cmdp_state): the last commanded state, as cmdProcess.h's GetState. */
enum { CMDP_STATE_IDLE = 0, CMDP_STATE_RUNNING = 1, CMDP_STATE_PAUSED = 2, CMDP_STATE_STOPPED = 3 };

/* How a child ended. */
enum {
  CMDP_EXIT_UNKNOWN = 0, /* it has not ended, or how cannot be told */
  CMDP_EXIT_CODE = 1,    /* it exited: `value` is its exit status (Windows: its exit code) */
  CMDP_EXIT_SIGNAL = 2   /* a signal ended it (POSIX): `value` is the signal number */
};
typedef struct cmdp_exit {
  int32_t how;    /* CMDP_EXIT_ */
  int32_t value;
  int32_t killed; /* 1 when the controller terminated it (a command it did not acknowledge) */
} cmdp_exit;

/* Events. */
enum {
  CMDP_EVENT_PROGRESS = 1, /* `progress`: the child's progress value, at most every 500 ms */
  CMDP_EVENT_READY = 2,    /* a child has been up for more than a second */
  CMDP_EVENT_LOST = 3,     /* the child ended or can no longer be seen (`exit`); a new one follows */
  CMDP_EVENT_FINISHED = 4  /* the child finished on its own */
};
typedef struct cmdp_event {
  int32_t type;     /* CMDP_EVENT_ */
  int32_t progress; /* CMDP_EVENT_PROGRESS only */
  cmdp_exit exit;   /* CMDP_EVENT_LOST only */
} cmdp_event;

/* Called on the delivery thread with each frame. `frame` holds `size` bytes. It is valid until
   the callback returns. The three numbers are the child's word about the frame, and only that. */
typedef void(CMDP_CALL* cmdp_frame_fn)(void* user, const void* frame, size_t size, int32_t arg1,
                                       int32_t arg2, int32_t progress);
/* Called on the delivery thread with each event. `event` is valid until the callback returns. */
typedef void(CMDP_CALL* cmdp_event_fn)(void* user, const cmdp_event* event);

/* What a failed call came to, for the calling thread's last failed call. */
typedef struct cmdp_error_info {
  int32_t code;       /* the CMDP_E_ code the call returned */
  int32_t command;    /* CMDP_CMD_ of a command that was sent, else CMDP_CMD_NONE */
  uint32_t waited_ms; /* how long that command waited for its acknowledgement */
  cmdp_exit exit;     /* CMDP_E_NO_CHILD_UP and CMDP_E_CHILD_LOST: how the last child ended */
} cmdp_error_info;

typedef struct cmdp_frame_counts {
  uint64_t delivered; /* frames handed to the frame callback */
  uint64_t dropped;   /* frames dropped from a full queue */
} cmdp_frame_counts;

/* The sandbox of the children a controller launches (cmdp_set_sandbox). Off unless asked for.
   The same modes and layers as cmdProcess.h's SetSandbox, whose comments say what each holds. */
enum {
  CMDP_SANDBOX_OFF = 0,    /* the child runs with the host's rights (the default) */
  CMDP_SANDBOX_ON = 1,     /* every layer the platform has, or the launch fails */
  CMDP_SANDBOX_ALLOWED = 2 /* every layer the system allows; cmdp_sandbox_layers says which */
};
enum {
  /* Linux */
  CMDP_SANDBOX_NO_NEW_PRIVS = 0x1,
  CMDP_SANDBOX_USER_NS = 0x2,
  CMDP_SANDBOX_PID_NS = 0x4,
  CMDP_SANDBOX_NET_NS = 0x8,
  CMDP_SANDBOX_LANDLOCK_FS = 0x10,
  CMDP_SANDBOX_LANDLOCK_NET = 0x20,
  CMDP_SANDBOX_LANDLOCK_SCOPE = 0x40,
  CMDP_SANDBOX_SECCOMP = 0x80,
  CMDP_SANDBOX_LIMITS = 0x100,
  /* Windows */
  CMDP_SANDBOX_JOB = 0x1000,
  CMDP_SANDBOX_RESTRICTED_TOKEN = 0x2000,
  CMDP_SANDBOX_LOW_INTEGRITY = 0x4000
};
typedef struct cmdp_sandbox {
  int32_t mode;        /* CMDP_SANDBOX_OFF, _ON or _ALLOWED */
  int32_t memory_mib;  /* address space (Linux) or committed memory (Windows); 0: any */
  int32_t descriptors; /* Linux: open descriptors; 0: any */
  int32_t cpu_seconds; /* CPU time; 0: any */
  int32_t processes;   /* Windows: processes in its job (1: the child alone); Linux: processes of
                          its user (not enforced for root); 0: any */
  int32_t grant_count; /* how many paths `grants` holds */
  const char* const* grants; /* UTF-8 paths of files or folders the child may read */
} cmdp_sandbox;

#define CMDP_FRAME_QUEUE_DEFAULT 4
#define CMDP_FRAME_QUEUE_MAX 64

/* (major << 16) | (minor << 8) | patch of the library running, and the same as "1.0.0". */
CMDP_API uint32_t CMDP_CALL cmdp_version(void);
CMDP_API const char* CMDP_CALL cmdp_version_string(void);

/* A short English sentence for a result code; "unknown error" for a code not listed above. */
CMDP_API const char* CMDP_CALL cmdp_strerror(int code);
/* The calling thread's last failed call. Fills `info` (when not null) and returns its code.
   CMDP_OK when no call on this thread has failed. */
CMDP_API int CMDP_CALL cmdp_last_error(cmdp_error_info* info);
/* The same as a line of text, e.g. "open: not acknowledged within 5000 ms". "" when none. Valid
   until the thread's next call. */
CMDP_API const char* CMDP_CALL cmdp_last_error_message(void);

/* A new controller with no path and no callbacks. Null when memory is short. No child is
   launched until cmdp_start, cmdp_open or cmdp_run. */
CMDP_API cmdp_controller* CMDP_CALL cmdp_create(void);
/* Terminates the child, stops every thread of the controller and frees it.
   - It waits for calls under way on other threads, and for a callback that runs.
   - A null handle is CMDP_OK. */
CMDP_API int CMDP_CALL cmdp_release(cmdp_controller* c);

/* The child executable's path, also its whole command line. Used from the next launch on. */
CMDP_API int CMDP_CALL cmdp_set_child_path(cmdp_controller* c, const char* path);
/* A null function turns the callback off. A call already under way may still finish after the
   change has returned. */
CMDP_API int CMDP_CALL cmdp_set_frame_callback(cmdp_controller* c, cmdp_frame_fn fn, void* user);
CMDP_API int CMDP_CALL cmdp_set_event_callback(cmdp_controller* c, cmdp_event_fn fn, void* user);
/* How many frames may wait for the frame callback: 1 to CMDP_FRAME_QUEUE_MAX. The memory they
   take is at most that many frames. A smaller queue drops its oldest frames at once. */
CMDP_API int CMDP_CALL cmdp_set_frame_queue(cmdp_controller* c, uint32_t frames);
CMDP_API int CMDP_CALL cmdp_frame_stats(cmdp_controller* c, cmdp_frame_counts* counts);
/* Frames in place: with `on` non-zero, the frame callback is given the frame's slot in the
   child's memory itself, with no copy of the controller's, on the controller's thread that reads
   the channel (not the delivery thread), once every frame and event before it has been
   delivered. For hosts that copy or convert each frame anyway: one copy per frame, not two.
   - The bytes are valid until the callback returns. The slot goes back to the child only then.
   - The channel's lock is not held meanwhile, so commands issued from the callback are
     acknowledged. No other callback runs during it.
   - The frame queue is bypassed: while the callback runs, the child may fill its other slots,
     then waits; no frame is dropped for it.
   - What the host gives up: a child that breaks its contract can change the bytes during the
     call. A host that checks a frame and then uses it, or must not see it change, keeps the
     default (`on` zero, as a new controller starts).
   - cmdp_release from the callback returns CMDP_E_IN_CALLBACK.
   Takes effect from the next frame the controller takes. */
CMDP_API int CMDP_CALL cmdp_set_frame_in_place(cmdp_controller* c, int on);

/* Launches a child and waits (about a second) until it is up.
   - No watchdog replaces a lost child: cmdp_open and cmdp_run start that.
   - CMDP_OK once up, or when one already runs. */
CMDP_API int CMDP_CALL cmdp_start(cmdp_controller* c);
/* 1 while a child's worker runs, 0 when not, or a CMDP_E_ code. Does not block. */
CMDP_API int CMDP_CALL cmdp_is_running(cmdp_controller* c);

/* Commands.
   - cmdp_open and cmdp_run first wait for a child to be up. They start the watchdog that keeps
     one.
   - Each then waits for the child's acknowledgement, at most the command's limit in
     ktChannelLimits.h.
   - A child that ends meanwhile ends the wait with CMDP_E_CHILD_LOST.
   - A child that does not acknowledge open, run, pause or stop is terminated and replaced. */
CMDP_API int CMDP_CALL cmdp_open(cmdp_controller* c, const char* path, int32_t value1,
                                 int32_t value2);
/* CMDP_OK without sending while the state is already CMDP_STATE_RUNNING. */
CMDP_API int CMDP_CALL cmdp_run(cmdp_controller* c);
CMDP_API int CMDP_CALL cmdp_stop(cmdp_controller* c);
CMDP_API int CMDP_CALL cmdp_pause(cmdp_controller* c);
CMDP_API int CMDP_CALL cmdp_set_flag(cmdp_controller* c, int flag);
CMDP_API int CMDP_CALL cmdp_set_value(cmdp_controller* c, int32_t value);
CMDP_API int CMDP_CALL cmdp_seek(cmdp_controller* c, int32_t frame);
/* CMDP_OK when the child answered the probe. CMDP_E_NOT_ACKNOWLEDGED when it did not; it is not
   terminated for that. */
CMDP_API int CMDP_CALL cmdp_probe(cmdp_controller* c);

/* cmdp_state: the last commanded state (CMDP_STATE_). A CMDP_E_ code for a null handle or a
   release under way.
   cmdp_progress: the child's last progress value. 0 for a null handle or a release under way.
   Neither blocks. */
CMDP_API int32_t CMDP_CALL cmdp_state(cmdp_controller* c);
CMDP_API int32_t CMDP_CALL cmdp_progress(cmdp_controller* c);
/* How the last child that was lost, or that did not stay up, ended. CMDP_OK with `exit` filled.
   `how` is CMDP_EXIT_UNKNOWN when none has ended yet. */
CMDP_API int CMDP_CALL cmdp_last_exit(cmdp_controller* c, cmdp_exit* exit);

/* The sandbox of the children launched from now on. A child already up keeps its own.
   - Null turns it off.
   - The settings are copied.
   - CMDP_E_INVALID_ARGUMENT, and nothing changed, for an unknown mode, a negative limit or
     count, or a grant that is null, not UTF-8 or names nothing that exists. */
CMDP_API int CMDP_CALL cmdp_set_sandbox(cmdp_controller* c, const cmdp_sandbox* sandbox);
/* The layers (CMDP_SANDBOX_ bits) the last launch put its child in. `refused` (may be null)
   receives those it asked for and the system refused. 0 and 0 before any sandboxed launch. */
CMDP_API int CMDP_CALL cmdp_sandbox_layers(cmdp_controller* c, int32_t* layers, int32_t* refused);

#ifdef __cplusplus
}
#endif

#endif /* CMDP_H_ */
