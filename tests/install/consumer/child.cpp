// A child built against the installed child library: it answers every command and, while
// running, publishes a small frame every 20 ms until its host is gone.
#include <ktChildChannel.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main() {
  ktChildChannel ch;
  std::string error;
  std::vector<uint8_t> frame(64, 0x5a);
  if (!ch.Attach(&error) || !ch.CreatePicture(static_cast<uint32_t>(frame.size()), 4, &error)) {
    std::fprintf(stderr, "consumer child: %s\n", error.c_str());
    return 2;
  }
  bool running = false;
  int32_t published = 0;
  while (ch.HostAlive()) {
    ktChildCommand cmd;
    if (ch.WaitCommand(20, &cmd, &error) == ktChildResult::kOk) {
      if (cmd.code == CMD_RUN) running = true;
      if (cmd.code == CMD_PAUSE || cmd.code == CMD_STOP) running = false;
      ch.Acknowledge(cmd.code);
    }
    if (running && ch.Publish(frame.data(), static_cast<uint32_t>(frame.size()), 4, 4, published + 1, 0) ==
                       ktChildResult::kOk) {
      ++published;
    }
  }
  ch.ReportExit();
  return 0;
}
