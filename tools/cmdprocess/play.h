// Options of `cmdprocess play`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cmdtool {

struct PlayOptions {
  std::string source;
  std::string child;
  int fps = 0;
  bool loop = false;
  int seek = -1;
  long pauseAt = 0;
  double resumeAfter = 1.0;
  std::vector<std::string> saveFrame;  // N FILE
  std::string framesOut;
  double killAfter = 0;
  long maxFrames = 0;
  double maxSeconds = 0;
  int patternFrames = 0;
  std::string frameSize = "rgba";
  bool sandbox = false;  // the child in the library's sandbox, granted the source file
};

int Play(const PlayOptions& o);

// `cmdprocess drive` keeps at most this many bytes of a command line. A command needs far less
// (the path of `open` has at most 255 bytes in the child's code page, a few times that in UTF-8);
// a longer line is read to its end without being kept and answered with an error, so that input
// of any length costs no more memory than this.
constexpr size_t kMaxDriveLineBytes = 4096;
// `sandbox`: the child in the library's sandbox, granted `grants` for reading.
int Drive(const std::string& child, bool sandbox, const std::vector<std::string>& grants);

}  // namespace cmdtool
