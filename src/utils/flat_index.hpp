#pragma once
// FlatIndex: finds entries of a list by key without copying them, for lists of hundreds of
// thousands of records (the identifier lists of sync mode, the records of the status sync).
//
// A flat table with linear probing whose 8-byte slots hold part of each key's hash beside the
// entry's place in the list, so that a lookup reads one or two neighbouring slots of a compact
// table and looks at an entry only when the hashes agree. Node-based hash sets cost several cache
// misses per lookup (and a copy of each key) and grew slower per entry as the lists outgrew the
// cache.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace mirava {

// Asks the processor to start loading the memory at `address`, for a loop over a long list that
// overlaps the memory latency of several lookups.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

class FlatIndex {
 public:
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  // Room for `entries` entries at most.
  explicit FlatIndex(std::size_t entries) {
    if (entries >= std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("FlatIndex: too many entries");
    std::size_t capacity = 16;
    while (capacity < 2 * entries)
      capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // The place of an entry already indexed for which `same(place)` holds, found among those with
  // this hash; or npos after indexing `place` under it.
  template <class Same>
  std::size_t find_or_add(std::size_t hash, std::size_t place, Same same) {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.place == 0) {
        slot = {tag, static_cast<std::uint32_t>(place + 1)};
        return npos;
      }
      if (slot.tag == tag && same(slot.place - 1))
        return slot.place - 1;
    }
  }

  // Asks the processor to start loading the slot a lookup of this hash reads first, so that a
  // loop over a long list can overlap the memory latency of several lookups.
  void prefetch(std::size_t hash) const { mirava::prefetch(&slots_[hash & mask_]); }

  // The place of the first entry whose hash may be this one, unverified; npos when there is
  // none. For loading that entry ahead of a `find`.
  std::size_t candidate(std::size_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.place == 0)
        return npos;
      if (slot.tag == tag)
        return slot.place - 1;
    }
  }

  // The place of an indexed entry with this hash for which `same(place)` holds, or npos.
  template <class Same>
  std::size_t find(std::size_t hash, Same same) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.place == 0)
        return npos;
      if (slot.tag == tag && same(slot.place - 1))
        return slot.place - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = 0;  // one more than the entry's place; 0 marks an empty slot
  };

  static std::uint32_t tag_of(std::size_t hash) {
    const auto wide = static_cast<std::uint64_t>(hash);
    return static_cast<std::uint32_t>(wide ^ (wide >> 32));
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace mirava
