// Objects that are reused but never freed while their pool lives, each found
// by a small number without a lock.
//
// The poller may still hand a worker the key of a connection that another
// worker has just ended. With the connection's memory kept and the key
// naming its slot and generation, such a late report reads a live object,
// finds the generation moved on and is dropped; with the memory freed it
// would read whatever came there next.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace vira::http::internal {

template <class T>
class SlotPool {
 public:
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
  }

  // A free slot's number, with room made when none is free; kFull when
  // every number is taken. Take and Give must be called under one lock of
  // the caller's.
  static constexpr uint32_t kFull = UINT32_MAX;
  uint32_t Take() {
    if (!free_.empty()) {
      uint32_t index = free_.back();
      free_.pop_back();
      return index;
    }
    auto [chunk, offset] = Locate(used_);
    if (chunk >= chunks_.size()) return kFull;
    if (offset == 0) {
      const size_t size = size_t{kFirstChunk} << chunk;
      // Room for every slot to come back, so that Give never throws.
      free_.reserve(used_ + size);
      chunks_[chunk].store(new T[size], std::memory_order_release);
    }
    return used_++;
  }
  void Give(uint32_t index) { free_.push_back(index); }

  // Any thread, for a number Take has returned, however long ago.
  T& At(uint32_t index) const {
    auto [chunk, offset] = Locate(index);
    return chunks_[chunk].load(std::memory_order_acquire)[offset];
  }

 private:
  // Chunk k holds kFirstChunk << k slots, so a pool that grows keeps a
  // fixed table of chunks and never moves a slot.
  static constexpr uint32_t kFirstChunk = 64;
  static constexpr int kFirstBits = std::bit_width(kFirstChunk);

  struct Place {
    size_t chunk;
    size_t offset;
  };
  static Place Locate(uint32_t index) {
    const uint64_t n = uint64_t{index} + kFirstChunk;
    const size_t chunk = static_cast<size_t>(std::bit_width(n) - kFirstBits);
    return {chunk, static_cast<size_t>(n - (uint64_t{kFirstChunk} << chunk))};
  }

  static constexpr size_t kChunks = 24;  // about a billion slots in all
  // So no slot has kFull's number, which callers may use as a mark.
  static_assert(uint64_t{kFirstChunk} * ((uint64_t{1} << kChunks) - 1) < kFull);
  std::array<std::atomic<T*>, kChunks> chunks_{};
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
};

}  // namespace vira::http::internal
