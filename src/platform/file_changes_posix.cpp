// inotify queues an event inside the write system call itself, so reading
// the queue without blocking sees every write that returned before the read.
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/syserror.h"
#include "platform/file_changes.h"

namespace vira::platform {

Result<FileChanges> FileChanges::Watch(const std::string& dir, std::vector<std::string> names) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return Fail(SyscallError("inotify_init1", errno));
  constexpr uint32_t kEvents =
      IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd.get(), dir.c_str(), kEvents | IN_ONLYDIR) < 0)
    return Fail(SyscallError("inotify_add_watch " + dir, errno));
  return FileChanges(std::move(fd), std::move(names));
}

bool FileChanges::Changed() {
  if (lost_) return true;
  bool changed = false;
  alignas(inotify_event) std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return changed || errno != EAGAIN;  // EAGAIN: the queue is empty
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      const char* name = buf.data() + at + sizeof ev;
      // The name is padded with NULs to the record's length.
      std::string_view entry(name, ev.len == 0 ? 0 : ::strnlen(name, ev.len));
      // The directory itself gone or moved ends the watch for good.
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) lost_ = true;
      if (lost_ || (ev.mask & IN_Q_OVERFLOW) || std::find(names_.begin(), names_.end(), entry) != names_.end())
        changed = true;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

// FIONREAD counts the queue under the lock that read takes events off it
// with, so an event a read has taken is a read that has begun.
bool FileChanges::Quiet() const {
  if (lost_) return false;
  int queued = 0;
  return ::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0;
}

}  // namespace vira::platform
