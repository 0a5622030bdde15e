/*
 * sortedset.cpp - a set of record addresses kept in ascending order of a
 * caller-supplied comparison, in one contiguous slot array.
 *
 * Every operation finds its place by binary search. An insertion moves the
 * slots above its place up by one and a removal moves them down, so the
 * array is always the one ascending order of the held records (no two of
 * which compare equal). The array grows by half when full and shrinks to a
 * quarter plus one slot (never below 4) when three quarters are empty.
 */
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "tq.h"

namespace {

constexpr uint32_t kMinCapacity = 4;

// Where key belongs among slots 0 to count - 1: the slot that compares
// equal to it, or else the first slot above it (count when there is none).
// The key is handed to compare through a local slot, like the held
// records, and always as the first argument, as bsearch hands it.
struct Place {
  uint32_t index;
  bool equal;
};

Place locate(const sortedSet *set, const void *key) {
  const void *key_slot = key;
  uint32_t lo = 0;
  uint32_t hi = set->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2u;
    const int c = set->compare(&key_slot, &set->items[mid]);
    if (c == 0) return {mid, true};
    if (c > 0) {
      lo = mid + 1u;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

// Reallocates the slot array to new_capacity slots; on failure the set keeps
// its old array and capacity.
void resize(sortedSet *set, uint32_t new_capacity) {
  void *grown = realloc(set->items, static_cast<size_t>(new_capacity) * sizeof(void *));
  if (grown == nullptr) return;
  set->items = static_cast<void **>(grown);
  set->capacity = new_capacity;
}

}  // namespace

extern "C" {

sortedSet *sortedSet_init(uint32_t capacity, sortedSet_compare_fn compare) {
  if (capacity < kMinCapacity) capacity = kMinCapacity;
  void **items = static_cast<void **>(malloc(static_cast<size_t>(capacity) * sizeof(void *)));
  sortedSet *set = static_cast<sortedSet *>(malloc(sizeof(sortedSet)));
  if (items == nullptr || set == nullptr) {
    free(items);
    free(set);
    return nullptr;
  }
  set->capacity = capacity;
  set->count = 0;
  set->items = items;
  set->compare = compare;
  return set;
}

int sortedSet_add(sortedSet *set, void *record) {
  const Place at = locate(set, record);
  if (at.equal) return 0;
  if (set->count >= set->capacity) {
    const uint32_t cap = set->capacity;
    const uint32_t new_capacity = (cap * 2u + cap) / 2u;
    // Past about 1.4e9 slots the wrapping product would give a smaller
    // array; never shrink a full set while growing it.
    if (new_capacity > cap) resize(set, new_capacity);
    if (set->count >= set->capacity) return -1;
  }
  memmove(&set->items[at.index + 1u], &set->items[at.index],
          static_cast<size_t>(set->count - at.index) * sizeof(void *));
  set->items[at.index] = record;
  set->count++;
  return 0;
}

int sortedSet_rem(sortedSet *set, const void *key) {
  const Place at = locate(set, key);
  if (!at.equal) return 0;
  set->count--;
  memmove(&set->items[at.index], &set->items[at.index + 1u],
          static_cast<size_t>(set->count - at.index) * sizeof(void *));
  const uint32_t cap = set->capacity;
  if (cap > kMinCapacity && set->count <= cap / 4u) {
    uint32_t new_capacity = cap / 4u + 1u;
    if (new_capacity < kMinCapacity) new_capacity = kMinCapacity;
    resize(set, new_capacity);
  }
  return 0;
}

void *sortedSet_find(sortedSet *set, const void *key) {
  const Place at = locate(set, key);
  return at.equal ? set->items[at.index] : nullptr;
}

void *sortedSet_first(sortedSet *set) {
  return set->count > 0 ? set->items[0] : nullptr;
}

uint32_t sortedSet_len(sortedSet *set) {
  return set->count;
}

void sortedSet_foreach(sortedSet *set, sortedSet_visit_fn visit, void *arg) {
  // count and items are read anew for every visit.
  for (uint32_t index = 0; index < set->count; index++) visit(set->items[index], index, arg);
}

void sortedSet_destroy(sortedSet *set) {
  if (set == nullptr) return;
  free(set->items);
  free(set);
}

}  // extern "C"
