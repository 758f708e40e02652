// array_list: a growable array of untyped pointers that keeps items in the order they
// were added (the files of a chunk, the paths of a manifest). With an item destroyer
// the list owns its items and destroys them when it is deleted.
#pragma once

#include <memory>

using ArrayListItemDestroyer = void (*)(void *);

struct ArrayList {
    void **items;                          // slots 0 .. size-1 hold the items
    int size;                              // number of items
    int capacity;                          // number of slots allocated
    ArrayListItemDestroyer item_destroyer; // null: the list does not own its items
};

// New empty list with 100 slots, or null after printing why. The caller deletes it.
[[nodiscard]] ArrayList *array_list_create(ArrayListItemDestroyer item_destroyer);

// Destroys the remaining items (when the list owns them), the slots and the record.
// Null is ignored.
void array_list_delete(ArrayList *array_list);

struct ArrayListDeleter {
    void operator()(ArrayList *l) const { array_list_delete(l); }
};
using ArrayListPtr = std::unique_ptr<ArrayList, ArrayListDeleter>;

// Doubles the capacity (100 when it is 0). False, with the list unchanged, on failure.
[[nodiscard]] bool array_list_extend(ArrayList *array_list);

// Appends item (null allowed). False for a null list or when growing failed.
[[nodiscard]] bool array_list_add(ArrayList *array_list, void *item);

// New malloc'ed array with a copy of the size item pointers (released with free; the
// items stay in the list), or null. An empty list gives a non-null empty array.
[[nodiscard]] void **array_list_to_array(const ArrayList *array_list);
