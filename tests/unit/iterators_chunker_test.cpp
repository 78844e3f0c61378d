/*
 * Checks that chunker cuts a sequence into consecutive slices of the given size, in order, with
 * only the last slice allowed to be shorter. slices_of copies every slice into a vector so that a
 * whole result can be compared with one EXPECT_EQ, and iota builds the inputs 0 to n-1. The other
 * tests check that size() counts the slices, that each slice points into the caller's vector and
 * is made only when the iterator reaches it, and that a size below one throws even when the input
 * is empty.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utils/iterators.hpp"

namespace mirava {
namespace {

// The slices point into seq, so each one is copied into its own vector, which can then be kept and
// compared after the loop.
std::vector<std::vector<int>> slices_of(const std::vector<int>& seq, long long size) {
  std::vector<std::vector<int>> slices;
  for (auto slice : chunker(seq, size))
    slices.emplace_back(slice.begin(), slice.end());
  return slices;
}

std::vector<int> iota(int n) {
  std::vector<int> seq;
  for (int i = 0; i < n; ++i)
    seq.push_back(i);
  return seq;
}

// One table row: the input is iota(length), cut by size, and expected holds the slices it must
// give.
struct ChunkCase {
  int length;
  long long size;
  std::vector<std::vector<int>> expected;
};

TEST(Chunker, SlicesInOrderWithAShorterLastSlice) {
  const std::vector<ChunkCase> cases = {
      {0, 1, {}},
      {0, 20, {}},
      {1, 1, {{0}}},
      {3, 1, {{0}, {1}, {2}}},
      {4, 2, {{0, 1}, {2, 3}}},
      {5, 2, {{0, 1}, {2, 3}, {4}}},
      {3, 3, {{0, 1, 2}}},
      {3, 10, {{0, 1, 2}}},
      {7, 3, {{0, 1, 2}, {3, 4, 5}, {6}}},
  };
  // A length of 0 gives no slices whatever the size; 7 by 3 gives 3, 3 and then the 1 element left
  // over.
  for (const auto& c : cases) {
    EXPECT_EQ(slices_of(iota(c.length), c.size), c.expected)
        << "length " << c.length << ", size " << c.size;
  }
}

TEST(Chunker, FortyFiveBySizeTwentyGivesTwentyTwentyFive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 45; ++i)
    ids.push_back("id" + std::to_string(i));

  std::vector<std::size_t> sizes;
  std::vector<std::string> rejoined;
  for (auto chunk : chunker(ids, 20)) {
    sizes.push_back(chunk.size());
    rejoined.insert(rejoined.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  // Putting the chunks back together must give ids unchanged, so no element is lost, repeated or
  // moved.
  EXPECT_EQ(rejoined, ids);
  // 45 ids by 20: two full chunks take 40 and the third holds the 5 left over, so the count is 3.
  EXPECT_EQ(chunker(ids, 20).size(), 3u);
}

TEST(Chunker, SlicesAreViewsMadeOneAtATime) {
  std::vector<int> seq = iota(10);
  auto chunks = chunker(seq, 4);
  auto it = chunks.begin();
  // Nothing is copied: the slice points into the list, so a change made to the list before the
  // next slice is asked for shows in that slice.
  EXPECT_EQ((*it).data(), seq.data());
  ++it;
  seq[4] = 40;
  EXPECT_EQ((*it)[0], 40);
  // The second slice starts one full slice in, at 1 * 4 = 4.
  EXPECT_EQ((*it).data(), seq.data() + 4);
}

TEST(Chunker, RejectsASizeBelowOne) {
  const std::vector<int> seq = iota(3);
  EXPECT_THROW(chunker(seq, 0), std::invalid_argument);
  EXPECT_THROW(chunker(seq, -5), std::invalid_argument);
  const std::vector<int> empty;
  // The size is checked before anything is cut, so an empty input is refused too.
  EXPECT_THROW(chunker(empty, 0), std::invalid_argument);
}

}  // namespace
}  // namespace mirava
