// Options of `cmdprocess play`.
#pragma once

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
};

int Play(const PlayOptions& o);
int Drive(const std::string& child);

}  // namespace cmdtool
