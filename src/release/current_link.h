// The `current` link: the one place that names the live release.
//
// `current` sits in the data directory root and points, relatively, at
// releases/<ID>. It is switched by renaming a freshly made temporary link
// over it, so readers always see either the old or the new target.
#pragma once

#include <string>

#include "base/error.h"
#include "rideroru/rideroru.h"

namespace vira::release {

// The current release ID, or "" when there is no link. Refuses anything but
// a symbolic link whose target, with backslashes read as slashes and cleaned,
// is releases/<valid ID>.
Result<std::string> currentID(const rideroru::Layout& layout);

// Points `current` at releases/<id>. The release directory must exist and be
// a real directory; a `current` that is not a symbolic link is never replaced.
Result<void> switchCurrent(const rideroru::Layout& layout, const std::string& id);

// Renames from over to durably; if that fails, deletes to and renames again.
Result<void> replaceCurrentLink(const std::string& from, const std::string& to);

}  // namespace vira::release
