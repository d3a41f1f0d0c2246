/*
 * A cache of one entry under a mutex: Find hands out a shared body, which stays valid for its
 * holder after Keep replaces it.
 */
#include "api/internal/listing_cache.h"

namespace vira::api::internal {

std::shared_ptr<const std::string> ListingCache::Find(const Rows& rows, std::string_view current) const {
  std::lock_guard lock(mu_);
  if (rows != rows_ || current != current_) return nullptr;
  return body_;
}

void ListingCache::Keep(Rows rows, std::string_view current, std::string body) {
  // Allocated before locking, to keep the lock short.
  auto kept = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  rows_ = std::move(rows);
  current_ = current;
  body_ = std::move(kept);
}

}  // namespace vira::api::internal
