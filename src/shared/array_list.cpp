// The growable array of untyped pointers.
#include "shared/array_list.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int ARRAY_LIST_INITIAL_CAPACITY = 100;
}

// A null item_destroyer makes a list that only borrows its items: array_list_delete then frees the
// pointer array and leaves the items alone.
ArrayList *array_list_create(ArrayListItemDestroyer item_destroyer) {
    auto *list = static_cast<ArrayList *>(std::malloc(sizeof(ArrayList)));
    if (!list) {
        perror("ERROR: Could not allocate memory for array list struct");
        return nullptr;
    }
    list->items = static_cast<void **>(std::malloc(ARRAY_LIST_INITIAL_CAPACITY * sizeof(void *)));
    if (!list->items) {
        std::free(list);
        return nullptr;
    }
    list->size = 0;
    list->capacity = ARRAY_LIST_INITIAL_CAPACITY;
    list->item_destroyer = item_destroyer;
    return list;
}

void array_list_delete(ArrayList *array_list) {
    if (!array_list)
        return;
    if (array_list->item_destroyer) {
        for (int i = 0; i < array_list->size; i++) {
            array_list->item_destroyer(array_list->items[i]);
            array_list->items[i] = nullptr;
        }
    }
    std::free(array_list->items);
    std::free(array_list);
}

// Doubles the capacity (100, 200, 400 and so on), so that repeated adds rarely reallocate. On
// failure the list keeps its items and its old capacity.
bool array_list_extend(ArrayList *array_list) {
    if (!array_list)
        return false;
    // Beyond INT_MAX / 2 the doubling below would overflow int. No library call has failed here,
    // so errno is set by hand for perror to print.
    if (array_list->capacity > INT_MAX / 2) {
        errno = ENOMEM;
        perror("ERROR: Could not reallocate memory for array list items");
        return false;
    }
    // Doubling a capacity of 0 would stay at 0 and leave no room for the pending item.
    int new_capacity =
        array_list->capacity == 0 ? ARRAY_LIST_INITIAL_CAPACITY : 2 * array_list->capacity;
    // Held apart from array_list->items because a failed realloc leaves the old block allocated,
    // and the list still needs it.
    void **items = static_cast<void **>(
        std::realloc(array_list->items, static_cast<size_t>(new_capacity) * sizeof(void *)));
    if (!items) {
        perror("ERROR: Could not reallocate memory for array list items");
        return false;
    }
    array_list->items = items;
    array_list->capacity = new_capacity;
    return true;
}

// When this returns false the item was not stored, so array_list_delete will not destroy it.
bool array_list_add(ArrayList *array_list, void *item) {
    if (!array_list)
        return false;
    if (array_list->size == array_list->capacity && !array_list_extend(array_list))
        return false;
    array_list->items[array_list->size++] = item;
    return true;
}

// Copies the pointers, not what they point to: once array_list_delete has run a destroyer, the
// copied pointers dangle. The caller frees the returned array.
void **array_list_to_array(const ArrayList *array_list) {
    if (!array_list)
        return nullptr;
    // malloc(0) may return null; one spare slot keeps an empty result distinguishable
    // from a failure.
    size_t count = static_cast<size_t>(array_list->size);
    auto **array = static_cast<void **>(std::malloc((count ? count : 1) * sizeof(void *)));
    if (!array) {
        perror("Could not malloc space for array from array list!");
        return nullptr;
    }
    if (count)
        std::memcpy(array, array_list->items, count * sizeof(void *));
    return array;
}
