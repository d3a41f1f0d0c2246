// Symbolic links for tests of code that must refuse them, on hosts that can
// make them.
#pragma once

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/syserror.h"
#include "platform/links.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace vira::testing {

// Makes a symbolic link at path whose target is the text target, as the
// product's own platform::Symlink does (the standard library makes none on
// MinGW). Returns why the host could not, for the test to skip with, or
// nullopt once the link is there. Any other failure throws.
inline std::optional<std::string> MakeSymlinkOrSkipReason(const std::string& target, const std::string& path) {
  // Checked first: Wine reports success and leaves nothing behind.
  if (RunningUnderWine())
    return "Wine 8's CreateSymbolicLinkW reports success and creates nothing; only Windows can show links";
  auto linked = platform::Symlink(target, path);
  if (!linked && IsErrno(linked.error(), EACCES))
    return "creating links needs developer mode or the privilege to: " + linked.error().message();
  if (!linked) throw std::runtime_error(linked.error().message());
  return std::nullopt;
}

// Why the host cannot make symbolic links, for tests of code that makes
// them itself (a release switch makes `current` one); nullopt where it can.
inline std::optional<std::string> NoLinksReason() {
  TempDir probe;
  return MakeSymlinkOrSkipReason(probe / "nowhere", probe / "link");
}

}  // namespace vira::testing
