// The channel between a controller and one child: object names, the command and picture block
// layouts, and the codes that travel through them (the codes are the public ktChannelCodes.h's).
// Shared, unchanged, by the controller and by child programs (see include/ktChildChannel.h); the
// ring's rule itself, for both halves, is ktRing.h's.
//
// Signalling rules both sides keep:
//  1. A command is written only under the command mutex; the controller sets the command event
//     before releasing it and never resets it after creation; the child resets it. The block
//     holds only the latest command.
//  2. The picture block is read or written only under the picture mutex, by both sides.
//  3. The child sets the result event whenever it has put something into the picture block and
//     never resets it; the controller resets it, under the picture mutex, at the end of a pass
//     that leaves both `status` and `pendingCount` at 0.
//  4. An acknowledgement is `status` equal to the awaited command code; the controller then
//     writes 0 into `status`.
//  5. When `generation` differs from the controller's, the controller moves to the section named
//     with the new generation; what is left in the old one is never seen.
//  6. The ring: the controller reads slot `readIndex`, then advances `readIndex` modulo
//     `slotCount` and lowers `pendingCount`. The child writes each new frame into slot
//     (readIndex + pendingCount) modulo slotCount, then raises `pendingCount`, never above
//     `slotCount`, and never writes `readIndex` of a header the controller is reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ktChannelCodes.h"

namespace cmdp::channel {

static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "32-bit words");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the channel blocks are little-endian"
#endif

// Every name is formatted into a buffer of this many bytes.
inline constexpr size_t kNameCapacity = 256;

inline constexpr const char* kCmdEventFormat = "QorEventCmd_%x";
inline constexpr const char* kCmdMutexFormat = "QorMutexCmd_%x";
inline constexpr const char* kCmdMemoryFormat = "QorMemoryCmd_%x";
inline constexpr const char* kPicMutexFormat = "QorMutexPic_%x";
inline constexpr const char* kResEventFormat = "QorEventRes_%x";
inline constexpr const char* kPicMemoryFormat = "QorMemoryPic_%x_%x";

struct ObjectName {
  char text[kNameCapacity];
  const char* c_str() const { return text; }
};

// "%x" of the child's process id (and of the generation for the picture block).
inline ObjectName FormatName(const char* format, uint32_t pid) {
  ObjectName n;
  std::snprintf(n.text, sizeof(n.text), format, static_cast<unsigned>(pid));
  return n;
}
inline ObjectName CmdEventName(uint32_t pid) { return FormatName(kCmdEventFormat, pid); }
inline ObjectName CmdMutexName(uint32_t pid) { return FormatName(kCmdMutexFormat, pid); }
inline ObjectName CmdMemoryName(uint32_t pid) { return FormatName(kCmdMemoryFormat, pid); }
inline ObjectName PicMutexName(uint32_t pid) { return FormatName(kPicMutexFormat, pid); }
inline ObjectName ResEventName(uint32_t pid) { return FormatName(kResEventFormat, pid); }
inline ObjectName PicMemoryName(uint32_t pid, uint32_t generation) {
  ObjectName n;
  std::snprintf(n.text, sizeof(n.text), kPicMemoryFormat, static_cast<unsigned>(pid),
                static_cast<unsigned>(generation));
  return n;
}

// The codes, as the public header defines them for both halves (ktChannelCodes.h): command codes
// are written into CommandBlock::code, child reports (besides acknowledged command codes) into
// PictureHeader::status, where 0 means nothing.
using ::CMD_OPEN;
using ::CMD_RUN;
using ::CMD_PAUSE;
using ::CMD_SEEK;
using ::CMD_STOP;
using ::CMD_SET_FLAG;
using ::CMD_SET_VALUE;
using ::CMD_PROBE;
using ::CHILD_FINISHED;
using ::CHILD_EXIT;

inline constexpr uint32_t kPayloadSize = 268;
inline constexpr uint32_t kPathCapacity = 256;  // path bytes including the NUL
inline constexpr uint32_t kCommandBlockSize = 284;

#pragma pack(push, 1)

// Payload of CMD_OPEN.
struct OpenPayload {
  int32_t zero;
  int32_t value1;
  int32_t value2;
  char path[kPathCapacity];  // ANSI path and a NUL; bytes after the NUL mean nothing
};

// The command block, made by the controller.
struct CommandBlock {
  uint32_t hostPid;  // written once, at creation
  int32_t code;
  int32_t value;     // the payload's length for a command with a payload
  int32_t reserved;  // zero; never written after creation
  uint8_t payload[kPayloadSize];
};

// The header of the picture block, made by the child; the ring of slots follows it.
struct PictureHeader {
  int32_t status;
  uint32_t frameSize;
  int32_t reserved1;
  int32_t frameArg1;
  int32_t frameArg2;
  int32_t reserved2;
  int32_t progress;
  uint32_t generation;
  uint32_t slotCount;
  int32_t readIndex;
  int32_t reserved3;
  int32_t pendingCount;  // signed
};

#pragma pack(pop)

inline constexpr uint32_t kPictureHeaderSize = 48;

static_assert(sizeof(OpenPayload) == kPayloadSize, "CMD_OPEN payload layout");
static_assert(offsetof(OpenPayload, value1) == 4 && offsetof(OpenPayload, value2) == 8 &&
                  offsetof(OpenPayload, path) == 12,
              "CMD_OPEN payload layout");
static_assert(sizeof(CommandBlock) == kCommandBlockSize, "command block layout");
static_assert(offsetof(CommandBlock, code) == 4 && offsetof(CommandBlock, value) == 8 &&
                  offsetof(CommandBlock, payload) == 16,
              "command block layout");
static_assert(sizeof(PictureHeader) == kPictureHeaderSize, "picture header layout");
static_assert(offsetof(PictureHeader, frameSize) == 4 && offsetof(PictureHeader, frameArg1) == 12 &&
                  offsetof(PictureHeader, frameArg2) == 16 &&
                  offsetof(PictureHeader, progress) == 24 &&
                  offsetof(PictureHeader, generation) == 28 &&
                  offsetof(PictureHeader, slotCount) == 32 &&
                  offsetof(PictureHeader, readIndex) == 36 &&
                  offsetof(PictureHeader, pendingCount) == 44,
              "picture header layout");

// Byte offset of slot `i` in a picture block whose slots hold `frameSize` bytes.
inline constexpr uint64_t SlotOffset(uint32_t i, uint32_t frameSize) {
  return kPictureHeaderSize + static_cast<uint64_t>(i) * frameSize;
}
// Bytes a picture block needs for `slotCount` slots of `frameSize` bytes.
inline constexpr uint64_t PictureBlockSize(uint32_t frameSize, uint32_t slotCount) {
  return kPictureHeaderSize + static_cast<uint64_t>(slotCount) * frameSize;
}
// The largest picture block a child may make and the controller maps: a child whose header
// describes a larger ring, or whose ring cannot be mapped, is taken as lost and replaced. A 4K
// RGBA frame is 33 MB, so 1 GiB is some 30 of them. A 32-bit process has 2 GiB of address space
// (often less than 500 MiB of it in one piece once a host has loaded its own libraries), and
// besides the view it holds a frame buffer as large as a slot: there the cap is 128 MiB, which
// still takes a ring of three 4K frames, and a 32-bit child keeps to it as well. (A 64-bit child
// of a 32-bit host is held to 128 MiB by that host.)
inline constexpr uint64_t kPictureBlockMaxBytes =
    sizeof(void*) >= 8 ? uint64_t{1} << 30 : uint64_t{128} << 20;

// The tags the controller hands the child's objects with (platform/link.h); a picture section
// comes back tagged with its generation.
enum HandedTag : uint32_t {
  kTagCmdEvent = 0,
  kTagCmdMutex = 1,
  kTagCmdMemory = 2,
  kTagPicMutex = 3,
  kTagResEvent = 4,
};

}  // namespace cmdp::channel
