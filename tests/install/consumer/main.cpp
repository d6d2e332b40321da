// A host built against the installed header and library: it checks a fresh controller, runs a
// child until a few frames have come, and releases it. The child is argv[1], or the sample child
// the CMake package names. Prints the header's version, so that it can be held against the
// package's.
#include <cmdProcess.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {
std::atomic<int> gFrames{0};
void OnFrame(const void*, int32_t, int32_t, int32_t) { gFrames.fetch_add(1); }
}  // namespace

int main(int argc, char** argv) {
#if defined(CMDP_SAMPLE_CHILD)
  const std::string child = argc > 1 ? argv[1] : CMDP_SAMPLE_CHILD;
#else
  if (argc < 2) return 2;
  const std::string child = argv[1];
#endif
  ktCmdProcess* c = ktCmdProcess::Create();
  if (c == nullptr) return 1;
  const bool fresh = c->GetState() == STATE_IDLE && c->GetProgress() == 0;
  c->SetChildPath(std::wstring(child.begin(), child.end()).c_str());  // the test's paths are ASCII
  c->SetFrameCallback(OnFrame);
  const bool started = c->Open(L"", 0, 0, 0, 0) == 1 && c->Run();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started && gFrames.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  c->Release();
  const int frames = gFrames.load();
  const bool ok = fresh && started && frames >= 3;
  std::printf("consumer %d.%d.%d %s: %s, %d frames\n", CMDPROCESS_VERSION_MAJOR, CMDPROCESS_VERSION_MINOR,
              CMDPROCESS_VERSION_PATCH, ok ? "ok" : "failed", started ? "open and run taken" : "not started",
              frames);
  return ok ? 0 : 1;
}
