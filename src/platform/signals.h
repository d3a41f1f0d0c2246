// The signals that ask the process to stop (Ctrl-C, a service manager's stop).
#pragma once

namespace vira::platform {

// Blocks the stop signals (SIGINT, SIGTERM) in the calling thread and in
// every thread it starts afterwards, so that they reach the process only
// through WaitForStopSignal. Call before starting any thread.
void BlockStopSignals();

// Waits for the next stop signal; for one thread that does nothing else.
void WaitForStopSignal();

}  // namespace vira::platform
