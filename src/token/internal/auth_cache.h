// The tokens Authenticate has found, kept while the database's change
// generation stays the same: most requests then authenticate without a
// turn on the one database connection. Any write to the database, by this
// process or the command line beside it, starts a new generation and empties
// the cache, so a revoked token is refused on the next request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "token/token.h"

namespace vira::token::internal {

class AuthCache {
 public:
  // The token for hash as found in generation; empties the cache first when
  // generation is newer than what it holds. Generations only grow.
  std::optional<Token> Find(uint64_t generation, const Digest& hash);
  // Keeps what a lookup made after reading generation found; dropped when
  // the cache has moved on to another generation meanwhile, or is full.
  void Put(uint64_t generation, const Digest& hash, const Token& token);

 private:
  // Far more tokens than a service has; bounds memory, not behaviour.
  static constexpr size_t kMaxTokens = 1024;
  std::mutex mu_;
  uint64_t generation_ = 0;                 // guarded by mu_
  std::map<Digest, Token> tokens_;          // guarded by mu_
};

}  // namespace vira::token::internal
