// The requests to stop the process: SIGINT and SIGTERM on POSIX (Ctrl-C, a
// service manager's stop); on Windows the console's Ctrl-C, Ctrl-Break,
// close and system-shutdown events.
#pragma once

namespace vira::platform {

// Makes the stop requests reach the process only through WaitForStopSignal:
// blocks the signals in the calling thread and in every thread it starts
// afterwards (POSIX), or installs the console handler that takes the events
// (Windows). Call before starting any thread.
void BlockStopSignals();

// Waits for the next stop request; for one thread that does nothing else.
void WaitForStopSignal();

}  // namespace vira::platform
