/*
 * Stores each distinct byte string once and numbers it by insertion. Records are appended to
 * blocks that never move, while a power-of-two table of 64-bit slots leads to them by hash. Add
 * and Find both go through SlotOf, which compares bytes only when the hash's high half matches.
 * Nothing is removed, so a probe may stop at the first empty slot.
 */
#include "UKeySet.h"

#include <cstring>
#include <stdexcept>

namespace ashveil {

namespace {
uint32_t Read32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

uint64_t TKeySet::HashOf(std::string_view key) {
  // FNV-1a, then a final mix so that the low bits (the slot) depend on every byte.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::string_view TKeySet::KeyAt(uint32_t ref, uint32_t* index) const {
  const char* p = blocks_[ref / kBlock].get() + ref % kBlock;
  if (index) *index = Read32(p + 4);
  return std::string_view(p + 8, Read32(p));
}

size_t TKeySet::SlotOf(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash >> 32;
  // Needs a table with at least one free slot, or a missing key would loop forever; Add ensures
  // this by growing first.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s >> 32) == tag && KeyAt(static_cast<uint32_t>(s) - 1, nullptr) == key) return i;
  }
}

uint32_t TKeySet::Find(std::string_view key) const {
  if (slots_.empty()) return kNone;
  const uint64_t s = slots_[SlotOf(key, HashOf(key))];
  if (s == 0) return kNone;
  uint32_t index;
  KeyAt(static_cast<uint32_t>(s) - 1, &index);
  return index;
}

void TKeySet::Grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  // 1024 slots take 682 keys; adding with 682 held doubles them.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    // The slot keeps only the hash's high half, so the low bits that choose the place are computed
    // again.
    const uint64_t hash = HashOf(KeyAt(static_cast<uint32_t>(s) - 1, nullptr));
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint32_t TKeySet::Add(std::string_view key, bool* added) {
  if (key.size() > kMaxKey) throw std::length_error("a key longer than the set takes");
  // At most two thirds of the slots in use: short probes.
  if ((count_ + 1) * 3 > slots_.size() * 2) Grow();
  const uint64_t hash = HashOf(key);
  const size_t slot = SlotOf(key, hash);
  if (slots_[slot] != 0) {
    if (added) *added = false;
    uint32_t index;
    KeyAt(static_cast<uint32_t>(slots_[slot]) - 1, &index);
    return index;
  }
  const size_t need = 8 + key.size();
  // used_ starts at kBlock, so the first key opens a block. A record never spans two: 8 + kMaxKey
  // is below kBlock.
  if (used_ + need > kBlock) {
    // Stopping at 16383 blocks keeps every reference + 1 within 32 bits.
    if (blocks_.size() >= 0xFFFFFFFFull / kBlock) throw std::length_error("more keys than the set takes");
    blocks_.emplace_back(new char[kBlock]);
    used_ = 0;
  }
  char* p = blocks_.back().get() + used_;
  const uint32_t size = static_cast<uint32_t>(key.size()), index = static_cast<uint32_t>(count_);
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, &index, 4);
  if (!key.empty()) std::memcpy(p + 8, key.data(), key.size());
  // Offset 100 in block 2 gives 524388, stored as 524389 so that reference 0 differs from an empty
  // slot.
  const uint32_t ref = static_cast<uint32_t>((blocks_.size() - 1) * kBlock + used_);
  used_ += need;
  slots_[slot] = (hash >> 32) << 32 | (static_cast<uint64_t>(ref) + 1);
  ++count_;
  if (added) *added = true;
  return index;
}

}  // namespace ashveil
