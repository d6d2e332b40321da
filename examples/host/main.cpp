// A host in a page: plays the sample child's moving pattern for a few seconds and counts the
// frames that arrive.        cmdp_example_host CHILD [SECONDS]
#include <cmdProcess.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
std::atomic<int> gFrames{0};
std::atomic<int32_t> gWidth{0}, gHeight{0};

// Both callbacks run on the controller's worker thread; `frame` is valid only during the call.
void OnFrame(const void* /*frame*/, int32_t width, int32_t height, int32_t /*progress*/) {
  gWidth = width;
  gHeight = height;
  gFrames.fetch_add(1);
}
void OnStatus(int32_t value) {
  if (value == STATUS_READY) std::puts("a child is up");
  if (value == STATUS_LOST) std::puts("the child is gone; the watchdog starts another");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CHILD [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::setlocale(LC_ALL, "");  // the child's path is taken in the locale's encoding
  std::wstring child(std::strlen(argv[1]) + 1, L'\0');
  const size_t length = std::mbstowcs(&child[0], argv[1], child.size());
  if (length == static_cast<size_t>(-1)) return 2;
  child.resize(length);

  ktCmdProcess* host = ktCmdProcess::Create();
  if (host == nullptr) return 1;
  host->SetChildPath(child.c_str());
  host->SetFrameCallback(OnFrame);
  host->SetStatusCallback(OnStatus);
  // Open first waits until a child has been up for a second; "" asks for the built-in pattern.
  if (host->Open(L"", 0, 0, 0, 0) != 1 || !host->Run()) {
    std::fprintf(stderr, "the child did not take open and run\n");
    host->Release();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  host->Release();  // stops the threads (no callback after it) and terminates the child
  const int frames = gFrames.load();
  std::printf("%d frames of %dx%d in %.1f s\n", frames, gWidth.load(), gHeight.load(), seconds);
  return frames > 0 ? 0 : 1;
}
