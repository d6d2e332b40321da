// ktChannelLimits: the times, in milliseconds, that the controller and its child hold each other
// to.
// - The controller's command code uses these values and no others.
// - So a child written against them meets the controller that is actually running.
//
// Plain C++11 with <stdint.h> alone, like cmdProcess.h, which includes it.
#ifndef KTCHANNELLIMITS_H_
#define KTCHANNELLIMITS_H_

#include <stdint.h>

enum ktChannelLimitMs : int32_t {
  // How long a command waits for its acknowledgement, counted from the moment it is written into
  // the command block.
  // - An acknowledgement written within it is seen.
  // - One written later may still be seen, since the host waits for the result event in steps of
  //   ACK_EVENT_STEP_MS. Nothing may count on that.
  // - A missed limit on Open, Run, Pause or Stop terminates the child.
  ACK_LIMIT_OPEN_MS = 5000,
  ACK_LIMIT_RUN_MS = 5000,
  ACK_LIMIT_STOP_MS = 2000,
  ACK_LIMIT_PAUSE_MS = 1000,
  ACK_LIMIT_SET_FLAG_MS = 100,
  ACK_LIMIT_SET_VALUE_MS = 100,
  ACK_LIMIT_SEEK_MS = 5000,
  ACK_LIMIT_PROBE_MS = 1000,
  // The host's wait for the result event during a command runs in steps of this length. Between
  // two steps the host's thread dispatches its window messages (Windows).
  ACK_EVENT_STEP_MS = 500,

  // A command gives up, without sending, when the command mutex stays busy this long.
  COMMAND_MUTEX_LIMIT_MS = 1000,
  // Open and Run wait at most this long for a child to come up before they give up.
  START_WAIT_LIMIT_MS = 30000,
  // A child counts as up once it has been running for more than this long after it was resumed.
  // Then STATUS_READY is reported, and Open and Run stop waiting.
  CHILD_UP_AFTER_MS = 1000,
  // A child that has reported CHILD_EXIT and is still running this long after is terminated.
  CHILD_EXIT_GRACE_MS = 3000,
};

#endif  // KTCHANNELLIMITS_H_
