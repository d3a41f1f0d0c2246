#include "platform/signals.h"

#include <windows.h>

namespace vira::platform {

// Not yet wired to console control events (Ctrl-C, Ctrl-Break, a service
// stop): until then the system's default handling ends the process at
// once, without the graceful stop that the POSIX build gives. There is no
// signal mask to set up.
void BlockStopSignals() {}

// No stop request ever arrives here, so the waiting thread sleeps for good.
void WaitForStopSignal() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace vira::platform
