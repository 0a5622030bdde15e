// The sorted set of record addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "tq.h"

namespace {

struct Rec {
  int key;
  int tag;  // not compared: tells equal records apart
};

int cmp_rec(const void *a, const void *b) {
  const Rec *ra = *static_cast<const Rec *const *>(a);
  const Rec *rb = *static_cast<const Rec *const *>(b);
  return (ra->key > rb->key) - (ra->key < rb->key);
}

struct Visit {
  const Rec *rec;
  uint32_t index;
};

void collect(void *record, uint32_t index, void *arg) {
  static_cast<std::vector<Visit> *>(arg)->push_back({static_cast<const Rec *>(record), index});
}

class SortedSetTest : public testing::Test {
 protected:
  void TearDown() override { sortedSet_destroy(set_); }

  void make(uint32_t capacity, int n) {
    set_ = sortedSet_init(capacity, cmp_rec);
    ASSERT_NE(set_, nullptr);
    recs_.resize(n);
    for (int i = 0; i < n; i++) recs_[i] = {i, 0};
    // Add even keys descending, then odd keys ascending, so that the sort has
    // something to do.
    for (int i = n - 1 - (n - 1) % 2; i >= 0; i -= 2) ASSERT_EQ(sortedSet_add(set_, &recs_[i]), 0);
    for (int i = 1; i < n; i += 2) ASSERT_EQ(sortedSet_add(set_, &recs_[i]), 0);
    ASSERT_EQ(sortedSet_len(set_), static_cast<uint32_t>(n));
  }

  std::vector<int> keys() {
    std::vector<Visit> seen;
    sortedSet_foreach(set_, collect, &seen);
    std::vector<int> out;
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].index, i);
      out.push_back(seen[i].rec->key);
    }
    return out;
  }

  sortedSet *set_ = nullptr;
  std::vector<Rec> recs_;
};

TEST_F(SortedSetTest, InitRaisesCapacityToFour) {
  const struct { uint32_t requested, capacity; } cases[] = {{0, 4}, {3, 4}, {4, 4}, {10, 10}};
  for (const auto &c : cases) {
    sortedSet *s = sortedSet_init(c.requested, cmp_rec);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, c.capacity) << c.requested;
    EXPECT_EQ(sortedSet_len(s), 0u);
    EXPECT_EQ(sortedSet_first(s), nullptr);
    sortedSet_destroy(s);
  }
}

TEST_F(SortedSetTest, GrowsByHalfWhenFull) {
  // Capacity after the 1st, 2nd, ... add on a set made with capacity 4.
  const uint32_t expected[] = {4, 4, 4, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 19};
  set_ = sortedSet_init(4, cmp_rec);
  ASSERT_NE(set_, nullptr);
  recs_.resize(std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    recs_[i] = {static_cast<int>(100 - i), 0};
    ASSERT_EQ(sortedSet_add(set_, &recs_[i]), 0);
    EXPECT_EQ(set_->capacity, expected[i]) << "add #" << i + 1;
  }
  std::vector<int> want;
  for (size_t i = std::size(expected); i > 0; i--) want.push_back(static_cast<int>(101 - i));
  EXPECT_EQ(keys(), want);
}

TEST_F(SortedSetTest, KeepsAscendingOrderAndFinds) {
  make(4, 25);
  std::vector<int> want;
  for (int i = 0; i < 25; i++) want.push_back(i);
  EXPECT_EQ(keys(), want);
  EXPECT_EQ(sortedSet_first(set_), &recs_[0]);
  for (int i = 0; i < 25; i++) {
    Rec key = {i, -1};  // a key on the stack, not held by the set
    EXPECT_EQ(sortedSet_find(set_, &key), &recs_[i]);
  }
  Rec absent = {25, 0};
  EXPECT_EQ(sortedSet_find(set_, &absent), nullptr);
}

TEST_F(SortedSetTest, EqualRecordIsNotAdded) {
  make(4, 3);
  Rec twin = {1, 7};
  EXPECT_EQ(sortedSet_add(set_, &twin), 0);
  EXPECT_EQ(sortedSet_len(set_), 3u);
  EXPECT_EQ(sortedSet_find(set_, &twin), &recs_[1]);
  EXPECT_EQ(sortedSet_find(set_, &recs_[1]), &recs_[1]);
  EXPECT_EQ(sortedSet_add(set_, &recs_[1]), 0);  // the very same record again
  EXPECT_EQ(sortedSet_len(set_), 3u);
}

TEST_F(SortedSetTest, RemoveByEqualKeyAndAbsentKey) {
  make(4, 5);
  Rec absent = {9, 0};
  EXPECT_EQ(sortedSet_rem(set_, &absent), 0);
  EXPECT_EQ(keys(), (std::vector<int>{0, 1, 2, 3, 4}));

  Rec key = {2, -1};  // compares equal to recs_[2] at another address
  EXPECT_EQ(sortedSet_rem(set_, &key), 0);
  EXPECT_EQ(keys(), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(sortedSet_find(set_, &recs_[2]), nullptr);
  EXPECT_EQ(recs_[2].key, 2);  // forgotten, not touched

  // Removing the smallest and the largest (last slot) keeps the order.
  EXPECT_EQ(sortedSet_rem(set_, &recs_[0]), 0);
  EXPECT_EQ(sortedSet_rem(set_, &recs_[4]), 0);
  EXPECT_EQ(keys(), (std::vector<int>{1, 3}));
  EXPECT_EQ(sortedSet_first(set_), &recs_[1]);
}

TEST_F(SortedSetTest, RemovingTheOnlyRecordLeavesAnEmptySet) {
  make(4, 1);
  EXPECT_EQ(sortedSet_rem(set_, &recs_[0]), 0);
  EXPECT_EQ(sortedSet_len(set_), 0u);
  EXPECT_EQ(sortedSet_first(set_), nullptr);
  EXPECT_EQ(set_->capacity, 4u);
  EXPECT_EQ(sortedSet_rem(set_, &recs_[0]), 0);  // empty set: nothing to do
  EXPECT_EQ(sortedSet_add(set_, &recs_[0]), 0);
  EXPECT_EQ(sortedSet_first(set_), &recs_[0]);
}

TEST_F(SortedSetTest, ShrinksWhenThreeQuartersEmpty) {
  const struct {
    uint32_t capacity;
    int shrink_at;  // count left by the removal that shrinks
    uint32_t shrunk;
  } cases[] = {{9, 2, 4}, {13, 3, 4}, {28, 7, 8}, {19, 4, 5}, {42, 10, 11}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capacity);
    const int n = c.shrink_at + 4;
    make(c.capacity, n);
    ASSERT_EQ(set_->capacity, c.capacity);
    // Odd keys first, then even ones, so the remaining keys are not a prefix.
    std::vector<int> order;
    for (int i = 1; i < n; i += 2) order.push_back(i);
    for (int i = 0; i < n; i += 2) order.push_back(i);
    for (int left = n - 1; left >= c.shrink_at; left--) {
      ASSERT_EQ(sortedSet_rem(set_, &recs_[order[n - 1 - left]]), 0);
      ASSERT_EQ(sortedSet_len(set_), static_cast<uint32_t>(left));
      EXPECT_EQ(set_->capacity, left == c.shrink_at ? c.shrunk : c.capacity) << "left " << left;
    }
    // Every remaining record is still held and in order.
    const std::vector<int> k = keys();
    EXPECT_EQ(k.size(), static_cast<size_t>(c.shrink_at));
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    for (int key : k) EXPECT_EQ(sortedSet_find(set_, &recs_[key]), &recs_[key]);
    sortedSet_destroy(set_);
    set_ = nullptr;
  }
}

TEST_F(SortedSetTest, ShrinkNeverGoesBelowFour) {
  make(8, 8);
  for (int i = 7; i >= 0; i--) ASSERT_EQ(sortedSet_rem(set_, &recs_[i]), 0);
  EXPECT_EQ(set_->capacity, 4u);  // 8 -> 4 at two left (8/4+1 = 3 raised to 4)
  EXPECT_EQ(sortedSet_len(set_), 0u);
}

TEST_F(SortedSetTest, ForeachOnEmptySetVisitsNothing) {
  set_ = sortedSet_init(0, cmp_rec);
  ASSERT_NE(set_, nullptr);
  std::vector<Visit> seen;
  sortedSet_foreach(set_, collect, &seen);
  EXPECT_TRUE(seen.empty());
}

struct Shrinker {
  sortedSet *set;
  std::vector<int> visited;
};

// Removes the largest record on every visit.
void visit_and_drop_last(void *record, uint32_t, void *arg) {
  Shrinker *s = static_cast<Shrinker *>(arg);
  s->visited.push_back(static_cast<Rec *>(record)->key);
  sortedSet_rem(s->set, s->set->items[s->set->count - 1]);
}

TEST_F(SortedSetTest, ForeachRereadsCountBeforeEachVisit) {
  make(4, 6);
  Shrinker s{set_, {}};
  sortedSet_foreach(set_, visit_and_drop_last, &s);
  EXPECT_EQ(s.visited, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sortedSet_len(set_), 3u);
}

TEST_F(SortedSetTest, DestroyLeavesRecordsAlone) {
  sortedSet_destroy(nullptr);
  // Records on the stack: freeing or writing them would be caught.
  Rec a = {1, 11}, b = {2, 22};
  sortedSet *s = sortedSet_init(4, cmp_rec);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sortedSet_add(s, &b), 0);
  ASSERT_EQ(sortedSet_add(s, &a), 0);
  sortedSet_destroy(s);
  EXPECT_EQ(a.key, 1);
  EXPECT_EQ(a.tag, 11);
  EXPECT_EQ(b.key, 2);
  EXPECT_EQ(b.tag, 22);
}

// The set against a plain model: a key-ordered map of the held records and
// the capacity that the grow and shrink rules give. Each step adds or
// removes a random key from a small range, so equal records (at other
// addresses) and absent keys come up often; the chance to add swings
// between phases, so the set repeatedly fills past several growths and
// drains to empty, crossing every grow and shrink edge on the way. After
// every step the whole slot array is compared, record address by record
// address.
TEST(SortedSetModel, RandomAddsAndRemovesMatchTheModel) {
  constexpr int kKeys = 300;
  constexpr int kSteps = 40000;
  std::vector<Rec> pool;  // two records per key: held one and its twin
  pool.reserve(2 * kKeys);
  for (int k = 0; k < kKeys; k++) {
    pool.push_back({k, 0});
    pool.push_back({k, 1});
  }
  std::mt19937 rng(12345);
  for (const uint32_t initial : {0u, 4u, 7u, 50u}) {
    SCOPED_TRACE(initial);
    sortedSet *set = sortedSet_init(initial, cmp_rec);
    ASSERT_NE(set, nullptr);
    std::map<int, Rec *> model;
    uint32_t capacity = initial < 4 ? 4 : initial;
    uint32_t grows = 0, shrinks = 0, peak = 0;
    for (int step = 0; step < kSteps; step++) {
      // Phases of 2000 steps: mostly adds, then mostly removes.
      const bool filling = (step / 2000) % 2 == 0;
      const bool add = std::uniform_int_distribution<int>(0, 99)(rng) < (filling ? 80 : 20);
      const int key = std::uniform_int_distribution<int>(0, kKeys - 1)(rng);
      Rec *rec = &pool[2 * key + std::uniform_int_distribution<int>(0, 1)(rng)];
      if (add) {
        ASSERT_EQ(sortedSet_add(set, rec), 0) << "step " << step;
        if (model.count(key) == 0) {
          if (model.size() >= capacity) {
            capacity = (capacity * 2 + capacity) / 2;
            grows++;
          }
          model[key] = rec;
        }
      } else {
        ASSERT_EQ(sortedSet_rem(set, rec), 0) << "step " << step;
        if (model.erase(key) == 1 && capacity > 4 && model.size() <= capacity / 4) {
          capacity = std::max<uint32_t>(capacity / 4 + 1, 4);
          shrinks++;
        }
      }
      peak = std::max<uint32_t>(peak, static_cast<uint32_t>(model.size()));
      ASSERT_EQ(set->count, model.size()) << "step " << step;
      ASSERT_EQ(set->capacity, capacity) << "step " << step;
      size_t i = 0;
      for (const auto &[k, held] : model) {
        ASSERT_EQ(set->items[i], held) << "step " << step << " slot " << i;
        i++;
      }
      Rec probe = {key, -1};
      ASSERT_EQ(sortedSet_find(set, &probe), model.count(key) ? model[key] : nullptr);
      ASSERT_EQ(sortedSet_first(set), model.empty() ? nullptr : model.begin()->second);
    }
    // The walk really crossed the edges it is meant to cover.
    EXPECT_GE(grows, 8u);
    EXPECT_GE(shrinks, 8u);
    EXPECT_GE(peak, 200u);
    sortedSet_destroy(set);
  }
}

}  // namespace
