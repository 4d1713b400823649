// A set of byte strings that a run adds tens of thousands of (the paths a
// package holds): each key is kept once, back to back in large blocks, with
// a table of references into them, some 20 bytes beside the key's own bytes
// where a std::set<std::string> takes some 80. Keys get their index in the
// order they were added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ashveil {

class TKeySet {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The longest key (a ZIP's names are at most 64 KiB, in UTF-8 at most three times that).
  static constexpr size_t kMaxKey = 192u * 1024;

  // The index of `key`, added first when new (`added` says whether). Raises
  // std::length_error for a key longer than kMaxKey.
  uint32_t Add(std::string_view key, bool* added = nullptr);
  // The index of `key`, or kNone.
  uint32_t Find(std::string_view key) const;
  size_t Size() const { return count_; }

 private:
  static constexpr size_t kBlock = 256u * 1024;
  static uint64_t HashOf(std::string_view key);
  std::string_view KeyAt(uint32_t ref, uint32_t* index) const;
  // The slot of `key`: where it stands, or the empty one where it would go.
  size_t SlotOf(std::string_view key, uint64_t hash) const;
  void Grow();

  // Each key as its length (4 bytes), its index (4 bytes) and its bytes;
  // a reference is the key's block times kBlock plus its offset there.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlock;  // in the last block
  // Open addressing: the hash's high half and the reference + 1; 0 is empty.
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

}  // namespace ashveil
