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

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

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

// What a directory entry is.
enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// The type of path's entry. Lstat does not follow a final symbolic link, Stat
// does. A missing entry fails with errno ENOENT (IsErrno); messages read
// "lstat <path>: <reason>" and "stat <path>: <reason>".
Result<FileType> Lstat(const std::string& path);
Result<FileType> Stat(const std::string& path);

// Creates the directory path with exactly `mode`; its parent must exist. An
// existing entry fails with errno EEXIST.
Result<void> MakeDir(const std::string& path, mode_t mode);

// Creates path and every missing ancestor, each with exactly `mode`; the
// directories that already exist keep their modes. An existing directory is
// success; an existing entry of another kind fails with errno ENOTDIR.
// Iterative: time and memory grow with the path's length, not its square.
Result<void> MakeDirAll(const std::string& path, mode_t mode);

// The longest path, in bytes without a terminating NUL, and the longest
// single path element that this host's file-system calls accept. A name
// beyond them can be refused before any call is made.
size_t MaxPathBytes();
size_t MaxNameBytes();

// The names in the directory at path, "." and ".." left out, sorted by
// bytes. Messages read "open <path>: <reason>" and "readdirent <path>: <reason>".
Result<std::vector<std::string>> ListDir(const std::string& path);

// Removes the directory at path if it is empty. False, and no error, when it
// is not empty or no longer exists: a directory someone else has just put an
// entry into, or removed, is theirs. Other failures read "remove <path>: <reason>".
Result<bool> RemoveEmptyDir(const std::string& path);

// What a query tells of an entry: its kind, for a regular file its size, and
// when its content last changed.
struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};

// As Lstat and Stat, with the size; the same messages.
Result<FileInfo> LstatInfo(const std::string& path);
Result<FileInfo> StatInfo(const std::string& path);
// Of the open file fd, which path names in the message "stat <path>: <reason>".
Result<FileInfo> FileInfoOf(int fd, const std::string& path);

// The bytes an unprivileged process may still write on the file system that
// holds path; "statfs <path>: <reason>" when it cannot be told.
Result<uint64_t> FreeBytes(const std::string& path);

// A directory whose entries are looked up often. On POSIX it is held open
// and lookups start there, instead of walking every component of its path
// again (an asset HEAD makes two); Windows looks up the joined path.
class LookupDir {
 public:
  // Fails as OpenDir does.
  static Result<LookupDir> Open(const std::string& path);

  // As LstatInfo(path + "/" + rel), with the same messages.
  Result<FileInfo> LstatInfo(std::string_view rel) const;

 private:
  LookupDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;  // not held on Windows
};

struct OpenOptions {
  bool no_follow = false;     // a final symbolic link fails (ELOOP)
  bool non_blocking = false;  // a FIFO or device does not stall the open
};

// Opens path for reading. Message "open <path>: <reason>".
Result<UniqueFd> OpenRead(const std::string& path, OpenOptions options = {});

// Opens the regular file rel (relative to the directory root, '/'
// separators, no empty, "." or ".." element) for reading, following no link
// on the way: every directory below root and the file itself are opened as
// what they are, so a directory swapped for a link to elsewhere after a
// listing fails here instead of being read through (root itself is
// followed). Never blocks on a FIFO. Messages "open <root>/<rel>: <reason>"
// (a link: ELOOP; a component that is no directory: ENOTDIR) and "open
// <root>/<rel>: not a regular file".
Result<UniqueFd> OpenReadBeneath(const std::string& root, std::string_view rel);

// Opens path for reading as a C stream in binary mode, for libraries that
// read through one; the caller fcloses it. The path is UTF-8 on every
// system (fopen would read it in Windows' ANSI code page).
// Message "open <path>: <reason>".
Result<FILE*> OpenReadStream(const std::string& path);

// Opens the directory path, to flush or sync through it. Message "open
// <path>: <reason>".
Result<UniqueFd> OpenDir(const std::string& path);

// Creates path for writing, exclusively (any existing entry fails with
// EEXIST, a symbolic link included), with exactly `mode` whatever the umask.
// Messages "open <path>: <reason>", "chmod <path>: <reason>" (the new file is
// removed again then).
Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

// Moves `from` over `to` in one step, without flushing anything. Message
// "rename <from> <to>: <reason>".
Result<void> Rename(const std::string& from, const std::string& to);

// Gives the file `from` the second name `to`; never replaces an existing
// `to` (EEXIST). Message "link <to>: <reason>".
Result<void> Link(const std::string& from, const std::string& to);

// Flushes everything written to the file system that holds the open file fd.
// Message "syncfs: <reason>".
Result<void> SyncFileSystem(int fd);

// Opens path for reading and writing without truncating it; a missing file
// is created with exactly `mode` (an existing one keeps its mode).
Result<UniqueFd> OpenOrCreateFile(const std::string& path, mode_t mode);

// Sets the permission bits of the open file exactly. Message "chmod:
// <reason>", or "chmod <path>: <reason>" when the caller names the file.
Result<void> SetFileMode(int fd, mode_t mode);
Result<void> SetFileMode(int fd, mode_t mode, const std::string& path);

// Flushes the open file's data and metadata to stable storage. Message
// "sync: <reason>", or "sync <path>: <reason>" when the caller names the file.
Result<void> SyncFile(int fd);
Result<void> SyncFile(int fd, const std::string& path);

// Empties the open file and moves its offset back to the start.
Result<void> TruncateFile(int fd);

// Deletes the file (not a directory) at path.
Result<void> RemoveFile(const std::string& path);

// The process's current directory. Message "getwd: <reason>".
Result<std::string> CurrentDir();

// path made absolute against the current directory and cleaned (as
// base/path.h cleans, "/" between elements on every system). Error: as
// CurrentDir's, when that is needed and unknown.
Result<std::string> AbsPath(std::string_view path);

// The ID of the running process.
long ProcessID();

}  // namespace vira::platform
