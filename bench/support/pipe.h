// What the benchmark's baselines need from the system beyond the channel: a child whose standard
// input and output are pipes, and the CPU time and resident memory of a process. The library
// itself uses none of this, so it lives beside the benchmark (cmdp_bench_platform), in the
// platform layer's namespace since it is built on that layer's process calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process.h"

namespace cmdp::platform {

// One end of a pipe; -1 when closed. Must hold a file descriptor or a HANDLE.
using PipeEnd = intptr_t;

struct PipeChild {
  ProcessHandle process = nullptr;
  PipeEnd toChild = -1;    // the child's standard input
  PipeEnd fromChild = -1;  // the child's standard output
};

// Starts exactly the file `path` names with `arg` as its only argument (no shell), its standard
// input and output connected to this process through two pipes and nothing else inherited.
bool PipeChildLaunch(const wchar_t* path, const char* arg, PipeChild* out);
// Closes `*end` if open and marks it closed.
void PipeEndClose(PipeEnd* end);
// Closes both ends, waits up to `timeoutMs` for the child to end, then closes its handle.
inline void PipeChildClose(PipeChild* child, uint32_t timeoutMs) {
  if (child == nullptr) return;
  PipeEndClose(&child->toChild);
  PipeEndClose(&child->fromChild);
  if (child->process != nullptr) {
    ProcessWait(child->process, timeoutMs, nullptr);
    ProcessClose(child->process);
  }
  child->process = nullptr;
}

// This process's standard input and output as pipe ends.
PipeEnd StandardInput();
PipeEnd StandardOutput();
// Moves all `n` bytes; false on an error or end of file.
bool PipeWriteAll(PipeEnd end, const void* data, size_t n);
bool PipeReadAll(PipeEnd end, void* data, size_t n);

// User plus system CPU time in microseconds of this process (all its threads) when `id` is 0,
// else of process `id`; 0 when it cannot be read.
uint64_t ProcessCpuMicros(ProcessId id);
// Resident memory of this process in bytes; 0 when it cannot be read.
uint64_t ResidentBytes();

}  // namespace cmdp::platform
