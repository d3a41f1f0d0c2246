// Deletes retired release directories in the background.
//
// Retention takes a release out of releases/ by renaming its directory to a
// temporary name, which is quick whatever its size, and leaves the deletion
// of the files, which is not (tens of thousands of unlinks for a large
// site), to this one thread, after the operation lock is given back and the
// client has its answer. A directory not yet deleted when the process stops
// is removed at the next start (RemoveTemporaries).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace vira::release {

// The prefix of a retired release directory's name in releases/.
inline constexpr std::string_view kRetiredPrefix = ".removing-";

class Remover {
 public:
  // on_failure is called (from the remover's thread) for a directory that
  // could not be deleted; it may be empty.
  explicit Remover(std::function<void(const std::string& path, const Error& err)> on_failure = {});
  // Stops after the directory being deleted; the queue is left to the next
  // start.
  ~Remover();

  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  void Remove(std::string path);
  // Returns once every directory handed over so far is gone (or failed).
  void Wait();

 private:
  void run(std::stop_token stop);

  std::function<void(const std::string&, const Error&)> on_failure_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool busy_ = false;              // guarded by mu_: a deletion is running
  std::jthread thread_;            // last: started once the rest is ready
};

}  // namespace vira::release
