// The sockets this process has shut down, for Windows alone.
//
// On POSIX a socket shut down for reading reads as ended: recv returns 0,
// and poll and epoll report it readable, waking a thread that waits on it.
// Winsock does none of that: recv fails with WSAESHUTDOWN, one blocked
// already stays blocked, and WSAPoll neither reports the socket nor wakes a
// thread polling it. ShutdownSocket records the socket here and wakes every
// poller, so that Receive, WaitReadable and Poller answer as on POSIX.
#pragma once

namespace vira::platform::internal {

// Records fd as shut down for reading, then wakes every poller that waits
// (SendWakeByte on each registered writer).
void MarkShut(int fd);
bool IsShut(int fd);
// Before fd is closed: its value may be handed out again.
void ForgetShut(int fd);

// A poller's wake-up writer, woken by every MarkShut while registered.
// Remove it before closing it.
void AddShutWaker(int writer);
void RemoveShutWaker(int writer);

}  // namespace vira::platform::internal
