/*
 * Keeps found tokens by secret hash for one change generation at a time, under a mutex held
 * throughout each call.
 */
#include "token/internal/auth_cache.h"

namespace vira::token::internal {

std::optional<Token> AuthCache::Find(uint64_t generation, const Digest& hash) {
  std::lock_guard lock(mu_);
  if (generation < generation_) return std::nullopt;  // a caller that looked before the last change
  if (generation > generation_) {
    tokens_.clear();
    generation_ = generation;
    return std::nullopt;
  }
  auto it = tokens_.find(hash);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void AuthCache::Put(uint64_t generation, const Digest& hash, const Token& token) {
  std::lock_guard lock(mu_);
  // A full cache stores nothing more, not even for a hash it holds, until Find meets a newer
  // generation.
  if (generation != generation_ || tokens_.size() >= kMaxTokens) return;
  tokens_.insert_or_assign(hash, token);
}

}  // namespace vira::token::internal
