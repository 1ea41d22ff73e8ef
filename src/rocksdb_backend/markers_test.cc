// MarkerIndex: expiry order, and the watch that tells a pass which records it
// read without the storage's mutex were written meanwhile.

#include "rocksdb_backend/markers.h"

#include <gtest/gtest.h>

namespace kavex::testing {
namespace {

using rocksdb_backend::MarkerIndex;

std::vector<std::string> keys_of(const std::vector<MarkerIndex::Marker>& markers) {
  std::vector<std::string> out;
  for (const auto& m : markers) out.push_back(m.key);
  return out;
}

TEST(MarkerIndexTest, TakesExpiredMarkersOldestFirstAndKeepsTheYoungOnes) {
  MarkerIndex index;
  index.on_marker("c", 30);
  index.on_marker("a", 10);
  index.on_marker("b", 20);
  index.on_marker("b", 5);    // deleted again: its newer time replaces the old
  index.on_marker("d", 40);
  index.on_value("d");        // overwritten by a value: no marker any more
  // Found by the walk: short keys live in their nodes, long ones beside them.
  const std::string long_key(40, 'e');
  MarkerIndex::Found found;
  found.add("a", 1);  // known already: the walk's older view is ignored
  found.add(long_key, 2);
  found.add("f", 50);
  index.merge_found(found, 2);  // "f", then the long key
  EXPECT_EQ(found.size(), 1u);
  index.merge_found(found, 2);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(keys_of(index.take_expired(30, 2)), (std::vector<std::string>{long_key, "b"}));
  EXPECT_EQ(keys_of(index.take_expired(30, 10)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(index.size(), 2u);  // "c", at the limit, and "f"
  EXPECT_TRUE(index.take_expired(30, 10).empty());
}

TEST(MarkerIndexTest, WatchMarksEveryWriteOfAWatchedKeyAndNothingElse) {
  MarkerIndex index;
  for (const char* key : {"a", "b", "c", "d"}) index.on_marker(key, 1);
  const std::vector<MarkerIndex::Marker> taken = index.take_expired(2, 10);
  ASSERT_EQ(taken.size(), 4u);
  index.watch(taken);
  struct Case {
    const char* what;
    const char* key;
    bool written;
  } cases[] = {
      {"put over a taken marker", "a", true},
      {"newer delete of a taken marker", "b", true},
      {"taken marker left alone", "c", false},
      {"another taken marker left alone", "d", false},
      {"a key never watched", "x", false},
  };
  index.on_value("a");
  index.on_marker("b", 7);
  index.on_marker("x", 7);
  for (const auto& c : cases) EXPECT_EQ(index.written_since_watch(c.key), c.written) << c.what;
  // The delete of "b" and "x" put them back in the index as markers.
  EXPECT_EQ(index.size(), 2u);
  index.unwatch(taken);
  EXPECT_EQ(index.watched(), 0u);
  EXPECT_FALSE(index.written_since_watch("a"));
  // Without a watch, writes mark nothing.
  index.on_value("c");
  index.watch(taken);
  EXPECT_FALSE(index.written_since_watch("c"));
  index.unwatch(taken);
}

TEST(MarkerIndexTest, TwoWatchesOfOneKeyBothSeeItsWrite) {
  MarkerIndex index;
  const std::vector<MarkerIndex::Marker> first{{"k", 1}, {"j", 1}};
  const std::vector<MarkerIndex::Marker> second{{"k", 1}};
  index.watch(first);
  index.watch(second);
  index.on_value("k");
  index.unwatch(second);
  // The first watch still holds "k", written before either ended.
  EXPECT_TRUE(index.written_since_watch("k"));
  EXPECT_FALSE(index.written_since_watch("j"));
  index.unwatch(first);
  EXPECT_EQ(index.watched(), 0u);
}

}  // namespace
}  // namespace kavex::testing
