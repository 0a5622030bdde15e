/*
 * sortedset.cpp - a set of record addresses kept in ascending order of a
 * caller-supplied comparison, in one contiguous slot array.
 *
 * Insertions and removals write one slot and re-sort the array with qsort;
 * lookups use bsearch. The array grows by half when full and shrinks to a
 * quarter plus one slot (never below 4) when three quarters are empty.
 */
#include <stdlib.h>

#include <cstdint>

#include "tq.h"

namespace {

constexpr uint32_t kMinCapacity = 4;

// The slot that holds a record comparing equal to key, or nullptr. The key
// is handed to compare through a local slot, like the held records.
void **find_slot(const sortedSet *set, const void *key) {
  const void *key_slot = key;
  return static_cast<void **>(
      bsearch(&key_slot, set->items, set->count, sizeof(void *), set->compare));
}

void resort(sortedSet *set) {
  qsort(set->items, set->count, sizeof(void *), set->compare);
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
  if (find_slot(set, record) != nullptr) return 0;
  if (set->count >= set->capacity) {
    const uint32_t cap = set->capacity;
    const uint32_t new_capacity = (cap * 2u + cap) / 2u;
    // Past about 1.4e9 slots the wrapping product would give a smaller
    // array; never shrink a full set while growing it.
    if (new_capacity > cap) resize(set, new_capacity);
    if (set->count >= set->capacity) return -1;
  }
  set->items[set->count] = record;
  set->count++;
  resort(set);
  return 0;
}

int sortedSet_rem(sortedSet *set, const void *key) {
  void **slot = find_slot(set, key);
  if (slot == nullptr) return 0;
  set->count--;
  *slot = set->items[set->count];
  resort(set);
  const uint32_t cap = set->capacity;
  if (cap > kMinCapacity && set->count <= cap / 4u) {
    uint32_t new_capacity = cap / 4u + 1u;
    if (new_capacity < kMinCapacity) new_capacity = kMinCapacity;
    resize(set, new_capacity);
  }
  return 0;
}

void *sortedSet_find(sortedSet *set, const void *key) {
  void **slot = find_slot(set, key);
  return slot != nullptr ? *slot : nullptr;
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
