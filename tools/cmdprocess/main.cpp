// cmdprocess: a host for any cmdProcess child.
//   cmdprocess play [SOURCE]      plays SOURCE through the sample child (a pattern, .y4m) or the
//                                 decoding child (any other file), or --child PATH
//   cmdprocess drive --child PATH commands from standard input, results and events on stdout
#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "host.h"
#include "play.h"

namespace {

// Checks with messages of their own: CLI11's NonNegativeNumber names the largest double, in full,
// as its upper bound.
CLI::Validator WholeNumber(long long min, const char* what) {
  // Builds a check that returns an error message, or an empty string to accept. The check keeps
  // the `what` pointer itself, not a copy of the text, so pass a string that outlives the parser,
  // such as a literal.
  return CLI::Validator(
      [min, what](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        // errno catches numbers too large for long long, and the INT_MAX bound keeps accepted
        // values within an int. With a minimum of 1, "1" passes, while "0", "5x" and "2147483648"
        // are refused.
        if (text.empty() || *end != '\0' || errno != 0 || v < min || v > INT_MAX) {
          return "expected " + std::string(what) + ", a whole number from " + std::to_string(min) +
                 " to " + std::to_string(INT_MAX) + ", got '" + text + "'";
        }
        return "";
      },
      "", "whole number");
}

// Fractions are accepted, so "0.5" is half a second. `zeroAllowed` decides about exactly 0:
// --resume-after takes it, --seconds and --kill-child-after do not.
CLI::Validator Seconds(bool zeroAllowed) {
  return CLI::Validator(
      [zeroAllowed](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // strtod also reads "nan", which would slip through each of the range comparisons because
        // they are all false for it; isfinite is what stops it.
        if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed) ||
            v > 1e6) {
          return std::string("expected seconds, ") + (zeroAllowed ? "from 0" : "more than 0") +
                 " up to 1000000, got '" + text + "'";
        }
        return "";
      },
      "", "seconds");
}

// The memory figures repeat KeptLimit and KeptPauseAt from host.h by hand: 64 MiB, and a sixteenth
// of that, 4 MiB. Change them together.
const char* const kPlayNotes =
    "Progress is shown as a percentage of a source with an end, and as the frame number of an\n"
    "endless pattern (the sample child reports per mille, or the frame number).\n"
    "Frames waiting to be written (--frames-out) take at most 64 MiB, or 8 frames when frames\n"
    "are bigger than 8 MiB: once 4 MiB (or a frame) is waiting, the child is paused until every\n"
    "frame is written, so none is lost; a frame that would still go past the limit (a child that\n"
    "does not pause) is not saved, and the frames left out are counted at the end (exit status 1).\n"
    "A child lost in the middle of a source is replaced, given the source again and sent to the\n"
    "frame after the last one delivered; a frame on which a child is lost twice is skipped and\n"
    "named at the end (exit status 1).\n"
    "The source, DIR and FILE.png are checked before a child is started. Exit status: 0 done,\n"
    "1 the child failed (said why), 2 a bad command line, source or folder, 128 + the signal\n"
    "on Ctrl-C or SIGTERM (130 for Ctrl-C).";

// Shown below the options in the help of `drive`. It is plain text, so a command added, renamed or
// removed has to be changed here as well.
const char* const kDriveCommands =
    "Commands, one a line (# starts a comment):\n"
    "  open PATH [V1 V2]  Open(PATH, V1, V2); PATH may be in \"double quotes\"\n"
    "  run, pause, stop   Run(), Pause(), Stop()\n"
    "  seek N, flag 0|1, value N, probe, start, running, state, progress\n"
    "                     the operation of that name, its result printed as it came\n"
    "  frames             the number of frames received so far\n"
    "  sandbox            the layers the last launch put the child in (with --sandbox), or off\n"
    "  wait N             wait until N frames in all have been received (not N more), at most\n"
    "                     10 s; prints the number received\n"
    "  quit               release the controller and leave\n"
    "Each line is echoed with its result (\"run -> true\"); status events print as \"status ...\",\n"
    "frames as \"frame ...\". The exit status is 1 when a line was not understood.";

}  // namespace

// Parses the command line, stores the frame size rule in the shared state and hands over to Play
// or Drive, whose result becomes the exit status. Bad input found here ends with 2, before either
// of them is called.
int main(int argc, char** argv) {
  CLI::App app{"cmdprocess: run a cmdProcess child and drive it"};
  // Exactly one subcommand is demanded, which is why the code after parsing can take "not play" to
  // mean "drive".
  app.require_subcommand(1);
  app.set_version_flag("--version", "cmdprocess " + std::to_string(CMDPROCESS_VERSION_MAJOR) + "." +
                                        std::to_string(CMDPROCESS_VERSION_MINOR) + "." +
                                        std::to_string(CMDPROCESS_VERSION_PATCH));

  // The parser writes straight into these fields through references, so the object has to outlive
  // parse(). An option that is not given leaves its field's default in place.
  cmdtool::PlayOptions play;
  CLI::App* playCmd = app.add_subcommand("play", "Play a source through a child and show progress");
  playCmd->footer(kPlayNotes);
  playCmd->add_option("source", play.source,
                      "a video file, or pattern:WIDTHxHEIGHT (default: the built-in pattern)");
  playCmd->add_option("--child", play.child,
                      "child executable (default, beside this tool: the sample child for a pattern or "
                      "a .y4m file, the decoding child cmdp_avchild for any other file)");
  playCmd->add_option("--fps", play.fps, "frames per second asked of the child (0: its default)")
      ->check(CLI::Range(0, 1000));
  playCmd->add_flag("--loop", play.loop, "ask the child to loop at the end");
  // Frame 0 is a valid target here, unlike the counts for --pause-at and --frames, which start at
  // 1.
  playCmd->add_option("--seek", play.seek, "seek to this frame (0 is the first) before running")
      ->check(WholeNumber(0, "a frame number"));
  playCmd->add_option("--pause-at", play.pauseAt, "pause once this many frames have arrived")
      ->check(WholeNumber(1, "a frame count"));
  playCmd->add_option("--resume-after", play.resumeAfter, "seconds to stay paused (default 1)")
      ->check(Seconds(true));
  // Takes the two words that follow as one option, so a number without a file name is a parse
  // error.
  playCmd->add_option("--save-frame", play.saveFrame, "save frame N (1-based) as a PNG")
      ->expected(2)->type_name("N FILE.png");
  playCmd->add_option("--frames-out", play.framesOut,
                      "save every frame as DIR/frame_NNNNNN.png (DIR must exist; see below)");
  playCmd->add_option("--kill-child-after", play.killAfter,
                      "kill the child from outside after S seconds, to show the watchdog replace it")
      ->check(Seconds(false));
  // This limit and --seconds are independent options, and the parser accepts both together.
  playCmd->add_option("--frames", play.maxFrames, "stop after N frames")->check(WholeNumber(1, "a frame count"));
  playCmd->add_option("--seconds", play.maxSeconds, "stop after S seconds")->check(Seconds(false));
  playCmd->add_option("--pattern-frames", play.patternFrames, "frames in the built-in pattern (0: endless)")
      ->check(WholeNumber(0, "a frame count"));
  // No check is attached here; the text goes through FrameSizeRule::Parse after parsing, which
  // gives its own error message.
  playCmd->add_option("--frame-size", play.frameSize,
                      "how much of a frame to take: rgba (width x height x 4, default), arg2, or a byte count "
                      "(never more than was delivered)");
  playCmd->add_flag("--sandbox", play.sandbox,
                    "run the child in the library's sandbox, granted the source file alone");

  std::string driveChild;
  std::string driveFrameSize = "rgba";
  bool quietFrames = false;
  // The line limit is taken from the constant, so the help text follows when it changes.
  CLI::App* driveCmd = app.add_subcommand(
      "drive", "Read commands from standard input (one a line, at most " +
                   std::to_string(cmdtool::kMaxDriveLineBytes) + " bytes) and drive a child");
  driveCmd->footer(kDriveCommands);
  // Required within this subcommand alone: `drive` without it is a parse error, while `play` is
  // unaffected.
  driveCmd->add_option("--child", driveChild, "child executable")->required();
  driveCmd->add_option("--frame-size", driveFrameSize,
                       "how much of a frame to take: rgba (default), arg2, none, or a byte count (never more "
                       "than was delivered)");
  driveCmd->add_flag("--no-frames", quietFrames, "do not print a line per frame");
  bool driveSandbox = false;
  std::vector<std::string> driveGrants;
  driveCmd->add_flag("--sandbox", driveSandbox, "run the child in the library's sandbox");
  // Each use adds to the list, so several paths can be granted one after another.
  driveCmd->add_option("--grant", driveGrants,
                       "with --sandbox: a file or folder the child may read (may be repeated)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit prints the
    // requested text and returns 0. Real mistakes get one line on stderr and status 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "cmdprocess: %s (try --help)\n", e.what());
    return 2;
  }

  if (playCmd->parsed()) {
    // sizeRule is a plain field, not an atomic one, and the frame callback reads it on the worker
    // thread. It therefore has to be written before Play can start a child.
    if (!cmdtool::FrameSizeRule::Parse(play.frameSize, &cmdtool::State().sizeRule)) {
      std::fprintf(stderr, "cmdprocess: bad --frame-size '%s'\n", play.frameSize.c_str());
      return 2;
    }
    return cmdtool::Play(play);
  }
  // Reached for `drive` alone, since the branch above returns. The same ordering applies: the rule
  // is in place before Drive is called.
  if (!cmdtool::FrameSizeRule::Parse(driveFrameSize, &cmdtool::State().sizeRule)) {
    std::fprintf(stderr, "cmdprocess: bad --frame-size '%s'\n", driveFrameSize.c_str());
    return 2;
  }
  // Set before Drive runs, so that --no-frames already covers the first frame.
  cmdtool::State().printFrames.store(!quietFrames);
  // Grants mean nothing without the sandbox, so the combination is refused rather than ignored.
  // Testing after the parse makes the order of the two options irrelevant.
  if (!driveGrants.empty() && !driveSandbox) {
    std::fprintf(stderr, "cmdprocess: --grant needs --sandbox\n");
    return 2;
  }
  return cmdtool::Drive(driveChild, driveSandbox, driveGrants);
}
