// One run of a child program (the test child or the sample child) against a fake host in this
// process: launched suspended, the host's half of the channel made for it, then resumed; killed
// if need be and reaped at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child/fake_host.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {

class ChildRun {
 public:
  // The test child, its behaviour set by `env`, logging to a file of its own (Lines, Logged).
  bool StartTestChild(std::map<std::string, std::string> env,
                      uint32_t hostPid = platform::CurrentProcessId()) {
    log_.path = UniqueName("testchild_log") + ".txt";
    env["CMDP_TC_LOG"] = log_.path;
    ScopedEnv scoped(env);
    return Start(CMDP_TESTCHILD_PATH, hostPid);
  }
#if defined(CMDP_SAMPLECHILD_PATH)
  bool StartSampleChild(uint32_t hostPid = platform::CurrentProcessId()) {
    return Start(CMDP_SAMPLECHILD_PATH, hostPid);
  }
#endif
  // Any other child, at `path`.
  bool StartChild(const char* path, uint32_t hostPid = platform::CurrentProcessId()) {
    return Start(path, hostPid);
  }

  // What the test child's log holds after `kind` on each of its lines of that kind.
  std::vector<std::string> Lines(const std::string& kind) const {
    std::vector<std::string> lines;
    std::ifstream in(log_.path);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, kind.size() + 1, kind + " ") == 0) lines.push_back(line.substr(kind.size() + 1));
      if (line == kind) lines.push_back("");
    }
    return lines;
  }
  bool Logged(const std::string& kind, const std::string& rest) const {
    for (const std::string& l : Lines(kind)) {
      if (l == rest) return true;
    }
    return false;
  }

  bool Alive() const { return child_.Alive(); }
  // The exit code once the child has ended within the limit, else -1.
  int64_t ExitCode(uint32_t limitMs) { return child_.Join(limitMs); }

  FakeHost& Host() { return host_; }

 private:
  // Removed once the child that writes it has been reaped (on Windows an open file stays).
  struct LogFile {
    std::string path;
    ~LogFile() {
      if (!path.empty()) std::remove(path.c_str());
    }
  };

  bool Start(const char* path, uint32_t hostPid) {
    return child_.LaunchSuspended(Widen(NativePath(path))) &&
           host_.CreateFor(child_.launched(), hostPid) && child_.Resume() && host_.Hand();
  }

  // Destroyed in reverse: the child is reaped first, then its log removed, then the host's half.
  FakeHost host_;
  LogFile log_;
  ChildProcess child_;
};

}  // namespace cmdp::test
