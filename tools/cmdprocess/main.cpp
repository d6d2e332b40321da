// cmdprocess: a host for any cmdProcess child.
//   cmdprocess play [SOURCE]      plays SOURCE through the sample child (or --child PATH)
//   cmdprocess drive --child PATH commands from standard input, results and events on stdout
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "host.h"


#include "play.h"

int main(int argc, char** argv) {
  CLI::App app{"cmdprocess: run a cmdProcess child and drive it"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "cmdprocess " + std::to_string(CMDPROCESS_VERSION_MAJOR) + "." +
                                        std::to_string(CMDPROCESS_VERSION_MINOR) + "." +
                                        std::to_string(CMDPROCESS_VERSION_PATCH));

  cmdtool::PlayOptions play;
  CLI::App* playCmd = app.add_subcommand("play", "Play a source through a child and show progress");
  playCmd->add_option("source", play.source,
                      "y4m file, or pattern:WIDTHxHEIGHT (default: the built-in pattern)");
  playCmd->add_option("--child", play.child, "child executable (default: the sample child beside this tool)");
  playCmd->add_option("--fps", play.fps, "frames per second asked of the child (0: its default)")
      ->check(CLI::Range(0, 1000));
  playCmd->add_flag("--loop", play.loop, "ask the child to loop at the end");
  playCmd->add_option("--seek", play.seek, "seek to this frame before running")->check(CLI::NonNegativeNumber);
  playCmd->add_option("--pause-at", play.pauseAt, "pause once this many frames have arrived")
      ->check(CLI::PositiveNumber);
  playCmd->add_option("--resume-after", play.resumeAfter, "seconds to stay paused (default 1)")
      ->check(CLI::NonNegativeNumber);
  playCmd->add_option("--save-frame", play.saveFrame, "save frame N (1-based) as a PNG")
      ->expected(2)->type_name("N FILE.png");
  playCmd->add_option("--frames-out", play.framesOut, "save every frame as DIR/frame_NNNNNN.png");
  playCmd->add_option("--kill-child-after", play.killAfter,
                      "kill the child from outside after S seconds, to show the watchdog replace it")
      ->check(CLI::PositiveNumber);
  playCmd->add_option("--frames", play.maxFrames, "stop after N frames")->check(CLI::PositiveNumber);
  playCmd->add_option("--seconds", play.maxSeconds, "stop after S seconds")->check(CLI::PositiveNumber);
  playCmd->add_option("--pattern-frames", play.patternFrames,
                      "frames in the built-in pattern (0: endless)")->check(CLI::NonNegativeNumber);
  playCmd->add_option("--frame-size", play.frameSize,
                      "how big a frame is: rgba (width x height x 4, default), arg2, or a byte count");

  std::string driveChild;
  std::string driveFrameSize = "rgba";
  bool quietFrames = false;
  CLI::App* driveCmd = app.add_subcommand(
      "drive", "Read commands from standard input (one a line, at most " +
                   std::to_string(cmdtool::kMaxDriveLineBytes) + " bytes) and drive a child");
  driveCmd->add_option("--child", driveChild, "child executable")->required();
  driveCmd->add_option("--frame-size", driveFrameSize,
                       "how big a frame is: rgba (default), arg2, none, or a byte count");
  driveCmd->add_flag("--no-frames", quietFrames, "do not print a line per frame");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "cmdprocess: %s (try --help)\n", e.what());
    return 2;
  }

  if (playCmd->parsed()) {
    if (!cmdtool::FrameSizeRule::Parse(play.frameSize, &cmdtool::State().sizeRule)) {
      std::fprintf(stderr, "cmdprocess: bad --frame-size '%s'\n", play.frameSize.c_str());
      return 2;
    }
    return cmdtool::Play(play);
  }
  if (!cmdtool::FrameSizeRule::Parse(driveFrameSize, &cmdtool::State().sizeRule)) {
    std::fprintf(stderr, "cmdprocess: bad --frame-size '%s'\n", driveFrameSize.c_str());
    return 2;
  }
  cmdtool::State().printFrames.store(!quietFrames);
  return cmdtool::Drive(driveChild);
}
