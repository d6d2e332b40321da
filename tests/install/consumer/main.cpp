// Uses the installed header and library: a controller that is created, read and released.
#include <cmdProcess.h>

#include <cstdio>

int main() {
  ktCmdProcess* c = ktCmdProcess::Create();
  if (c == nullptr) return 1;
  c->SetChildPath(L"");
  const bool ok = c->GetState() == STATE_IDLE && c->GetProgress() == 0 && !c->Start();
  c->Release();
  std::puts(ok ? "consumer ok" : "consumer: unexpected state");
  return ok ? 0 : 1;
}
