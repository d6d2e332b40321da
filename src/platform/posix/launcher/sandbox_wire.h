// What the host and the launcher say to each other about a sandboxed launch.
//
// The host starts the launcher as
//
//   cmdp-launch --sandbox <mode> <memoryMiB> <descriptors> <cpuSeconds> <processes> <n>
//               <grant 1> ... <grant n> <path>
//
// (numbers in decimal, paths in UTF-8), the gate on descriptor 3 and the status pipe on 4. On the
// status pipe, before the gate opens, come records of three words: the launcher's kRecordChild
// with the id of the child it made (which is the host's own child, and the first process of its
// pid namespace when it has one), then the child's kRecordLayers with what it got and what was
// refused, or, from either, a kRecordFailed with an errno and the layer that could not be made
// (0: none in particular). After the gate has opened, an exec failure comes as a bare errno, as
// for every launch.
#pragma once

#include <cstdint>

namespace cmdp::launcher {

inline constexpr char kSandboxFlag[] = "--sandbox";

enum RecordTag : int32_t {
  kRecordChild = 0x50,   // a: the child's process id
  kRecordLayers = 0x4c,  // a: layers made; b: layers refused
  kRecordFailed = 0x45,  // a: errno; b: the layer
};

struct Record {
  int32_t tag;
  int32_t a;
  int32_t b;
};

// The layers a Linux launch asks for (cmdProcess.h's ktSandboxLayer bits).
inline constexpr int32_t kNoNewPrivs = 0x1;
inline constexpr int32_t kUserNs = 0x2;
inline constexpr int32_t kPidNs = 0x4;
inline constexpr int32_t kNetNs = 0x8;
inline constexpr int32_t kLandlockFs = 0x10;
inline constexpr int32_t kLandlockNet = 0x20;
inline constexpr int32_t kLandlockScope = 0x40;
inline constexpr int32_t kSeccomp = 0x80;
inline constexpr int32_t kLimits = 0x100;
inline constexpr int32_t kAllLayers = kNoNewPrivs | kUserNs | kPidNs | kNetNs | kLandlockFs |
                                      kLandlockNet | kLandlockScope | kSeccomp | kLimits;

}  // namespace cmdp::launcher
