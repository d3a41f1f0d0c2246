// Values read from the database, kept while its change generation
// (DB::ChangeGeneration) stands: any write, by this process or another,
// starts a new generation and empties the cache, so nothing kept outlives
// the rows it came from.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace vira::database {

template <class Key, class Value>
class GenerationCache {
 public:
  // max_entries bounds memory, not behaviour: past it, values are not kept.
  explicit GenerationCache(size_t max_entries) : max_entries_(max_entries) {}

  // The value kept for key in generation. A newer generation empties the
  // cache first; an older one (a caller that looked before the last change)
  // finds nothing. Generations only grow.
  std::optional<Value> Find(uint64_t generation, const Key& key) {
    std::lock_guard lock(mu_);
    if (generation < generation_) return std::nullopt;
    if (generation > generation_) {
      values_.clear();
      generation_ = generation;
      return std::nullopt;
    }
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // Keeps what a read made after asking for generation found; dropped when
  // the cache has moved on to another generation meanwhile, or is full.
  void Put(uint64_t generation, const Key& key, const Value& value) {
    std::lock_guard lock(mu_);
    if (generation != generation_ || values_.size() >= max_entries_) return;
    values_.insert_or_assign(key, value);
  }

 private:
  const size_t max_entries_;
  std::mutex mu_;
  uint64_t generation_ = 0;      // guarded by mu_
  std::map<Key, Value> values_;  // guarded by mu_
};

}  // namespace vira::database
