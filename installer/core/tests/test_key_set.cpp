#include "output/UKeySet.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

using namespace ashveil;

TEST(KeySet, KeysKeepTheIndexOfTheirFirstAdd) {
  TKeySet set;
  const std::string withNul("a\0b", 3);
  const struct {
    std::string key;
    uint32_t index;
    bool added;
  } steps[] = {
      {"res/vehicles/", 0, true},
      {"res/vehicles/german/", 1, true},
      {"res/vehicles/", 0, false},
      {"", 2, true},  // the empty key is a key
      {withNul, 3, true},
      {std::string("a", 1), 4, true},  // not the same as "a\0b"
      {withNul, 3, false},
      {"", 2, false},
      {"RES/VEHICLES/", 5, true},  // bytes, no case folding
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    bool added = !s.added;
    EXPECT_EQ(set.Add(s.key, &added), s.index);
    EXPECT_EQ(added, s.added);
    EXPECT_EQ(set.Find(s.key), s.index);
  }
  EXPECT_EQ(set.Size(), 6u);
  EXPECT_EQ(set.Find("res/vehicles"), TKeySet::kNone);
  EXPECT_EQ(TKeySet().Find(""), TKeySet::kNone);
}

TEST(KeySet, ManyKeysAcrossBlocksAndGrowth) {
  // Past several blocks of key bytes and table growths; keys of every length
  // up to the longest, as a package's paths are.
  TKeySet set;
  std::unordered_map<std::string, uint32_t> model;
  const auto keyOf = [](int i) {
    std::string k = "res/vehicles/n" + std::to_string(i % 13) + "/t" + std::to_string(i) + "/";
    k.append(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    return k;
  };
  for (int i = 0; i < 60000; ++i) {
    const std::string k = keyOf(i % 45000);  // the last 15,000 again
    bool added = false;
    const uint32_t index = set.Add(k, &added);
    const auto m = model.emplace(k, static_cast<uint32_t>(model.size()));
    EXPECT_EQ(added, m.second) << i;
    EXPECT_EQ(index, m.first->second) << i;
  }
  EXPECT_EQ(set.Size(), 45000u);
  for (int i = 0; i < 45000; i += 7) EXPECT_EQ(set.Find(keyOf(i)), static_cast<uint32_t>(i)) << i;
  EXPECT_EQ(set.Find(keyOf(45000)), TKeySet::kNone);

  // The longest key fits a block of its own; a longer one is refused.
  const std::string longest(TKeySet::kMaxKey, 'x');
  EXPECT_EQ(set.Add(longest), 45000u);
  EXPECT_EQ(set.Find(longest), 45000u);
  EXPECT_THROW(set.Add(longest + "x"), std::length_error);
  EXPECT_EQ(set.Find(keyOf(3)), 3u);
}
