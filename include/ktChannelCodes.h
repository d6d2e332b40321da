// ktChannelCodes: the codes that travel through the channel between a controller and its child.
//
// - A controller writes a command code into the command block.
// - A child acknowledges a command by writing the same code into the picture header's status.
// - Besides acknowledgements, a child reports the codes of ktChildReport there.
//
// The controller and the child library both use these values and no others.
//
// Plain C++11 with <stdint.h> alone, like ktChannelLimits.h.
#ifndef KTCHANNELCODES_H_
#define KTCHANNELCODES_H_

#include <stdint.h>

// Command codes a controller sends; a child acknowledges a command by reporting its code.
enum ktCommandCode : int32_t {
  CMD_OPEN = 1,
  CMD_RUN = 11,
  CMD_PAUSE = 12,
  CMD_SEEK = 14,
  CMD_STOP = 15,
  CMD_SET_FLAG = 16,
  CMD_SET_VALUE = 17,
  CMD_PROBE = 32,
};

// Reports of the child's own, besides acknowledgements.
enum ktChildReport : int32_t {
  CHILD_FINISHED = 22,  // finished on its own (end of the input)
  CHILD_EXIT = 35,      // about to leave; write it, then really end
};

#endif  // KTCHANNELCODES_H_
