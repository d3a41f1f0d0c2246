// At most one service process per data directory, through an exclusive lock
// on a file inside it.
//
// The lock belongs to the open file, not to the process: two Acquire calls
// in one process conflict just as two processes do. The operating system
// drops it when the holder ends, so a stale lock file never blocks a start.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::instance {

// Sentinel, text "vira data directory is already in use"; Acquire returns it
// wrapped as "vira data directory is already in use: <lock path>".
extern const Error ErrDataDirectoryInUse;

// A held instance lock: the open lock file. Owned by the caller of Acquire;
// Close (or destruction) releases it.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Releases the lock and closes the file; the file stays on disk. Success
  // when there is nothing to release (never acquired, or closed before).
  // Errors: "release instance lock" joined with its cause, a close failure,
  // or both joined.
  Result<void> Close();

  bool held() const { return file_.valid(); }

 private:
  friend Result<Lock> Acquire(const std::string& path);
  Lock(platform::UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  platform::UniqueFd file_;
  std::string path_;
};

// Opens or creates (mode 0600) the lock file at path and takes its exclusive
// lock without waiting. Once the lock is held the file is rewritten to the
// decimal process ID and a line feed, for people to read; failures there are
// ignored. Errors: "open instance lock: %w", ErrDataDirectoryInUse (as
// above), "acquire instance lock: %w".
Result<Lock> Acquire(const std::string& path);

}  // namespace vira::instance
