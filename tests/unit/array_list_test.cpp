/*
 * Exercises a growable list of untyped pointers through its functions and its raw fields. Small
 * integers cast to pointers stand for items, so identity and order can be checked without
 * allocating anything. A destroyer passed at creation is observed through a shared record that the
 * test using it clears first; the other tests pass null, and their items are left alone on
 * deletion.
 */
#include "shared/array_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The result is only compared or cast back, so it must not be dereferenced, nor given to a
// destroyer that frees it.
void *as_item(intptr_t n) { return reinterpret_cast<void *>(n); }

std::vector<int> g_destroyed;
void record_destroy(void *item) {
    g_destroyed.push_back(static_cast<int>(reinterpret_cast<intptr_t>(item)));
}

TEST(ArrayList, GrowsFrom100To200AndKeepsOrder) {
    ArrayList *list = array_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->capacity, 100);
    for (intptr_t i = 1; i <= 101; i++)
        ASSERT_TRUE(array_list_add(list, as_item(i)));
    // 101 is the smallest count that cannot fit in 100 slots, so it forces a growth.
    EXPECT_EQ(list->size, 101);
    EXPECT_EQ(list->capacity, 200);
    for (intptr_t i = 1; i <= 101; i++)
        EXPECT_EQ(list->items[i - 1], as_item(i));
    array_list_delete(list);
}

TEST(ArrayList, NullItemsAreKeptAndNullListsRejected) {
    EXPECT_FALSE(array_list_add(nullptr, as_item(1)));
    EXPECT_EQ(array_list_to_array(nullptr), nullptr);
    array_list_delete(nullptr);

    ArrayList *list = array_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(array_list_add(list, nullptr));
    EXPECT_EQ(list->size, 1);
    EXPECT_EQ(list->items[0], nullptr);
    array_list_delete(list);
}

TEST(ArrayList, ExtendFromZeroCapacityGivesHundred) {
    ArrayList *list = array_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    // Releasing the array before clearing the pointer avoids a leak. Zero capacity is the case
    // where plain doubling would stay at 0, so extending needs a starting value of its own.
    std::free(list->items);
    list->items = nullptr;
    list->capacity = 0;
    ASSERT_TRUE(array_list_extend(list));
    EXPECT_EQ(list->capacity, 100);
    array_list_delete(list);
}

TEST(ArrayList, DestroyerRunsOnceEachInIndexOrderOnlyWhenSet) {
    g_destroyed.clear();
    ArrayList *borrowed = array_list_create(nullptr);
    ArrayList *owned = array_list_create(record_destroy);
    ASSERT_NE(borrowed, nullptr);
    ASSERT_NE(owned, nullptr);
    for (intptr_t i = 1; i <= 250; i++) {
        ASSERT_TRUE(array_list_add(borrowed, as_item(i)));
        ASSERT_TRUE(array_list_add(owned, as_item(i)));
    }
    array_list_delete(borrowed);
    // borrowed is deleted first, since the record could not show its silence once owned has filled
    // it.
    EXPECT_TRUE(g_destroyed.empty());
    array_list_delete(owned);
    ASSERT_EQ(g_destroyed.size(), 250u);
    for (int i = 0; i < 250; i++)
        EXPECT_EQ(g_destroyed[i], i + 1);
}

TEST(ArrayList, ToArrayCopiesPointersAndEmptyIsNotAFailure) {
    ArrayList *list = array_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    void **empty = array_list_to_array(list);
    EXPECT_NE(empty, nullptr);
    std::free(empty);

    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_TRUE(array_list_add(list, as_item(i)));
    void **array = array_list_to_array(list);
    ASSERT_NE(array, nullptr);
    for (intptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(array[i - 1], as_item(i));
    std::free(array);
    array_list_delete(list);
}

} // namespace
