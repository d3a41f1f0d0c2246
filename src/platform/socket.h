// TCP sockets for the HTTP server: listening, accepting, receiving and
// sending on blocking connections, shutting them down from another thread,
// and waking a thread that waits for a listener.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::platform {

struct Listener {
  UniqueFd fd;
  std::string addr;  // the bound address, "ip:port"
};

// Listens on "host:port" ("" host: every interface; "[::1]:0" and the like
// for IPv6) with a non-blocking listening socket, so that a connection reset
// between a wait and Accept cannot leave the caller stuck in Accept. Errors
// read like "bind: address already in use" or "address x: missing port in
// address".
Result<Listener> ListenTCP(std::string_view addr);

// What a failed Accept means for the accept loop.
enum class AcceptFailure {
  kRetry,           // nothing to take after all, or the peer left first: go on
  kOutOfResources,  // no descriptor or memory left: wait for connections to end
  kFatal,           // the listener is broken
};

// Takes one pending connection (blocking, close-on-exec). Errors are
// SysErrors; ClassifyAcceptError says what to do with them.
Result<UniqueFd> Accept(int listener);
AcceptFailure ClassifyAcceptError(const Error& err);

// Waits until one of fds is readable or timeout_ms passes (-1: no limit).
// Bit i of the result is set when fds[i] is readable; 0 after the timeout or
// an interruption by a signal.
Result<unsigned> WaitReadable(std::initializer_list<int> fds, int timeout_ms);

// A descriptor that becomes readable, for good, once Signal is called: it
// ends a WaitReadable in another thread.
class Wakeup {
 public:
  static Result<Wakeup> Create();
  void Signal();
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(UniqueFd fd, UniqueFd signal_fd = {}) : fd_(std::move(fd)), signal_fd_(std::move(signal_fd)) {}
  UniqueFd fd_;
  // Where Signal writes when that is not fd_ itself: the other end of the
  // socket pair that stands in for an eventfd on Windows.
  UniqueFd signal_fd_;
};

// Receives up to buf.size() bytes, retrying interruptions: the count, 0 at
// the end of the stream, or a SysError.
Result<size_t> Receive(int fd, std::span<char> buf);

// Receives what has already arrived, without waiting: as Receive, or
// nullopt when nothing has.
Result<std::optional<size_t>> ReceiveReady(int fd, std::span<char> buf);

// True when the peer has closed the connection (its sending side at least)
// or it has failed: a look that does not wait and reads nothing.
bool PeerGone(int fd);

// The peer of a connected socket as "ip:port"; "" when unknown.
std::string PeerAddr(int fd);

// Sends every part, in order, retrying short writes; never raises SIGPIPE.
Result<void> SendAll(int fd, std::initializer_list<std::string_view> parts);

// Disables Nagle's delay and turns on TCP keep-alive probes, so a peer that
// vanished is noticed even while nothing is sent. Best effort.
void TuneConnection(int fd);

// Ends sending (kWrite) or both directions (kBoth) of a connection. Safe from
// any thread while another blocks on the socket, unlike closing it; errors
// are ignored (the peer may have gone).
enum class Shutdown { kWrite, kBoth };
void ShutdownSocket(int fd, Shutdown how);

}  // namespace vira::platform
