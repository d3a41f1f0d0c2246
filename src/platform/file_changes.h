// Changes to a few named files of one directory, asked for in step with the
// writes that make them: a write to a watched file that has returned before
// Changed is called is seen by that call. Used to know, without opening the
// database, whether anything may have written it since the last look.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::platform {

class FileChanges {
 public:
  // Watches dir for writes to, creation, removal and renames of the entries
  // called `names` (plain names, no separators). Fails where the system has
  // no such notification ("file change notification is not available ...").
  static Result<FileChanges> Watch(const std::string& dir, std::vector<std::string> names);

  // True when one of the files may have changed since the previous call (the
  // first call: since Watch). Also true when the system lost track of events
  // or cannot be asked, so a caller may trust a false. Never blocks; not
  // safe for two threads at once.
  bool Changed();

  // True when no event waits to be taken by Changed and the watch stands;
  // takes none. Safe from any thread, at the same time as Changed. A write
  // that returned before Quiet is either seen waiting (false) or was taken
  // by a Changed that began before Quiet did.
  bool Quiet() const;

  FileChanges(FileChanges&& other) noexcept
      : fd_(std::move(other.fd_)), names_(std::move(other.names_)), lost_(other.lost_.load()) {}

 private:
  FileChanges(UniqueFd fd, std::vector<std::string> names) : fd_(std::move(fd)), names_(std::move(names)) {}
  UniqueFd fd_;
  std::vector<std::string> names_;
  std::atomic<bool> lost_ = false;  // the watch ended: everything may have changed
};

}  // namespace vira::platform
