// Collection of the stored assets that nothing refers to any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vira::asset {

// What a collection found and did.
struct Collected {
  int64_t CandidateCount = 0;
  int64_t CandidateBytes = 0;
  int64_t DeletedCount = 0;             // 0 in a dry run
  int64_t DeletedBytes = 0;             // 0 in a dry run
  std::vector<std::string> SampleKeys;  // the first candidates' keys, in key order
};

// Finds every asset stored under root (regular files under keys in their
// written form) whose key `referenced` does not hold and whose content was
// written before `written_before` (time_point::max(): every one; a later
// asset may belong to a deploy that has not published yet). Unless dry_run, deletes
// them, then each shard directory it emptied; a shard that is not empty (an
// upload has just entered it) stays. Keeps up to `samples` candidate keys.
// REQUIRES: nothing can add a reference meanwhile (the caller holds the
// release operation lock). Errors: "list asset root: %w", "inspect asset
// shard %s: %w", "list asset shard %s: %w", "inspect garbage asset %s: %w",
// "garbage asset %s is not a regular file", "remove garbage asset %s: %w",
// "remove empty asset shard: %w", and the context's.
Result<Collected> CollectUnreferenced(
    const Context& ctx, const std::string& root, const std::set<std::string>& referenced, bool dry_run, size_t samples,
    std::chrono::system_clock::time_point written_before = std::chrono::system_clock::time_point::max());

}  // namespace vira::asset
