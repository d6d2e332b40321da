// The launcher's sandbox (Linux): see sandbox.cpp.
#pragma once

namespace cmdp::launcher {

// Runs a sandboxed launch, its arguments as sandbox_wire.h gives them (argv[1] the flag), with
// the gate on descriptor 3 and the status pipe on 4 (close-on-exec). Does not return.
[[noreturn]] void RunSandboxed(int argc, char** argv);

}  // namespace cmdp::launcher
