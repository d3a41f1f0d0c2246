// The last release listing's answer, kept for the requests that come while
// the listing stands: encoding every release again for each request was most
// of the work of answering one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "release/record.h"

namespace vira::api::internal {

class ListingCache {
 public:
  // The rows as the release service shares them while the database is
  // unchanged: the same pointer means the same rows.
  using Rows = std::shared_ptr<const std::vector<release::Release>>;

  // The body kept for these very rows and this current release, or null.
  std::shared_ptr<const std::string> Find(const Rows& rows, std::string_view current) const;
  // Keeps body as the answer for rows and current, in place of the last.
  void Keep(Rows rows, std::string_view current, std::string body);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_. Holding the rows keeps their address from being reused
  // by newer ones, so comparing pointers cannot mistake one for the other.
  Rows rows_;
  std::string current_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace vira::api::internal
