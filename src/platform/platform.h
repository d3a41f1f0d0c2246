// The operating-system services that differ between POSIX and Windows.
//
// This is the one place a Windows implementation would sit beside the POSIX
// one. The contracts:
// - modes are the protection: callers set the modes their files need; there is
//   no separate access list on POSIX.
// - ReplaceFile is the durable one-step replace: once it returns, the target
//   name refers to the new file even after a power cut.
// - the instance lock is held per open file (not per process), never blocks,
//   and tells "held by someone else" apart from other failures.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace vira::platform {

// Moves `from` over `to` in one step, then flushes `to`'s directory so the
// rename survives a crash.
Result<void> ReplaceFile(const std::string& from, const std::string& to);

// Flushes a directory's entries to stable storage.
Result<void> SyncDir(const std::string& dir);

// Sets the permission bits of path exactly (umask does not apply).
Result<void> SetMode(const std::string& path, mode_t mode);

// Creates a new file in dir named prefix + random decimal number (+ suffix),
// exclusively, with exactly `mode`; retries on a name clash. Returns the open
// descriptor (read-write) and the full path.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> CreateTempFile(const std::string& dir, const std::string& prefix, mode_t mode,
                                const std::string& suffix = "");

// Creates a new directory in dir named prefix + random decimal number with
// exactly `mode`; retries on a name clash. Returns its full path.
Result<std::string> CreateTempDir(const std::string& dir, const std::string& prefix, mode_t mode);

// A random decimal number for temporary names.
std::string RandomDecimal();

// Detail of the error TryLockFile returns when another open file holds the lock.
struct LockHeld {};

// Takes an exclusive, non-blocking lock on the open file fd. The lock belongs
// to this open file description: a second open of the same file, even in the
// same process, is refused; the kernel drops it when fd is closed or the
// process dies. Fails with a LockHeld detail when someone else holds it.
Result<void> TryLockFile(int fd);

// Releases the lock taken by TryLockFile.
Result<void> UnlockFile(int fd);

}  // namespace vira::platform
