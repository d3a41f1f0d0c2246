/*
 * Gives the whole process one scratch directory, made on the first request and deleted by an exit
 * handler registered in that same step.
 */
#include "fuzz_util.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vira::fuzz {
namespace {

std::string makeScratchDir() {
  std::string base;
  if (const char* env = std::getenv("FUZZ_TMPDIR"); env && *env) {
    base = env;
  } else {
    std::error_code ec;
    base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  }
  std::string tmpl = base + "/vira-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed, so the exit handler still finds it.
  static const std::string* dir = [] {
    auto* made = new std::string(makeScratchDir());
    std::atexit([] { RemoveTree(ScratchDir()); });
    return made;
  }();
  return *dir;
}

void RemoveTree(const std::string& path) {
  // Passing an error code keeps filesystem errors from being thrown.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vira::fuzz
