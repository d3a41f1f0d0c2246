// Windows has no signals to block: a console's stop requests (Ctrl-C,
// Ctrl-Break, closing the window, the system shutting down) reach a
// handler that the system runs on a thread of its own. The handler counts
// them on a semaphore, and WaitForStopSignal takes one count per call, as
// sigwait takes one signal. The system skips the handler for a shutdown
// once the process has loaded user32.dll (libcrypto imports it); the case
// is handled all the same, for a build without it.
#include "platform/signals.h"

#include <windows.h>

#include <climits>

namespace vira::platform {

namespace {

HANDLE stopRequests() {
  static HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  return semaphore;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ::ReleaseSemaphore(stopRequests(), 1, nullptr); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns (or when its
      // time-out runs out), so it waits here while the service drains; the
      // process's exit ends the wait.
      ::ReleaseSemaphore(stopRequests(), 1, nullptr);
      ::Sleep(INFINITE);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Only a service hears of logoffs, of any user's: no reason to stop.
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void BlockStopSignals() {
  (void)stopRequests();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopSignal() { ::WaitForSingleObject(stopRequests(), INFINITE); }

}  // namespace vira::platform
