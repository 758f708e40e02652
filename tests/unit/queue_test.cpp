/*
 * Checks a pointer queue kept in a ring, first through its plain calls on one thread and then
 * through its blocking calls with two. The plain tests read the queue's own fields to pin down
 * where items sit after wrapping, doubling and refusals. The blocking tests go through a small
 * wrapper that holds the queue with its mutex, two conditions and end flag. A producer there puts
 * items and then sets the flag, and the consumer takes until it gets null.
 */
#include "shared/queue.h"
#include "support/thread_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The pointers only carry numbers and are not dereferenced. Numbering starts at 1 because 0 would
// turn into null, which the queue refuses.
void *as_item(intptr_t n) { return reinterpret_cast<void *>(n); }
intptr_t as_int(void *item) { return reinterpret_cast<intptr_t>(item); }

// Global because the destroy callback receives nothing but the item. A test that uses it has to
// clear it first.
std::vector<intptr_t> g_destroyed;
void record_destroy(void *item) { g_destroyed.push_back(as_int(item)); }

TEST(Queue, NullQueueAnswers) {
    EXPECT_TRUE(queue_is_empty(nullptr));
    EXPECT_FALSE(queue_is_full(nullptr));
    EXPECT_FALSE(queue_enqueue(nullptr, as_item(1)));
    EXPECT_EQ(queue_dequeue(nullptr), nullptr);
    queue_destroy(nullptr);
}

TEST(Queue, ZeroCapacityGrowsToHundredOnFirstEnqueue) {
    Queue *q = queue_create(0, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(queue_is_empty(q));
    EXPECT_EQ(queue_dequeue(q), nullptr);
    ASSERT_TRUE(queue_enqueue(q, as_item(7)));
    EXPECT_EQ(q->capacity, 100);
    EXPECT_EQ(as_int(queue_dequeue(q)), 7);
    queue_destroy(q);
}

TEST(Queue, NullItemIsRefusedAndLeavesQueueUnchanged) {
    Queue *q = queue_create(2, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(queue_enqueue(q, as_item(1)));
    EXPECT_FALSE(queue_enqueue(q, nullptr));
    EXPECT_EQ(q->size, 1);
    // rear is the slot for the next item, so a refused null must not move it.
    EXPECT_EQ(q->rear, 1);
    EXPECT_EQ(q->capacity, 2);
    queue_destroy(q);
}

// A full queue whose oldest item sits in the middle of the ring keeps its order when it
// doubles, and the invariants hold throughout.
TEST(Queue, WrappedFullQueueKeepsFifoThroughDoubling) {
    Queue *q = queue_create(4, nullptr);
    ASSERT_NE(q, nullptr);
    intptr_t next_in = 1, next_out = 1;
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(queue_enqueue(q, as_item(next_in++)));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(as_int(queue_dequeue(q)), next_out++);
    // Items 1 to 3 have left slots 0 to 2, so 5, 6 and 7 land there while the oldest, 4, stays in
    // slot 3.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(queue_enqueue(q, as_item(next_in++)));
    ASSERT_TRUE(queue_is_full(q));
    EXPECT_EQ(q->front, 3);
    ASSERT_TRUE(queue_enqueue(q, as_item(next_in++)));
    EXPECT_EQ(q->capacity, 8);
    // Doubling lays the items out again from slot 0: 4 to 7 take slots 0 to 3, item 8 takes slot
    // 4, and rear becomes 5.
    EXPECT_EQ(q->front, 0);
    EXPECT_EQ(q->rear, 5);
    while (!queue_is_empty(q)) {
        EXPECT_EQ(as_int(queue_dequeue(q)), next_out++);
        EXPECT_EQ(q->rear, (q->front + q->size) % q->capacity);
    }
    EXPECT_EQ(next_out, next_in);
    // Slots given up by a dequeue must hold null again, not a stale pointer.
    for (int i = 0; i < q->capacity; i++)
        EXPECT_EQ(q->items[i], nullptr);
    queue_destroy(q);
}

TEST(Queue, DestroyReleasesOnlyRemainingItemsOldestFirst) {
    g_destroyed.clear();
    Queue *q = queue_create(3, record_destroy);
    ASSERT_NE(q, nullptr);
    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_TRUE(queue_enqueue(q, as_item(i)));
    EXPECT_EQ(as_int(queue_dequeue(q)), 1);
    EXPECT_EQ(as_int(queue_dequeue(q)), 2);
    ASSERT_TRUE(queue_enqueue(q, as_item(4))); // wraps to slot 0
    ASSERT_TRUE(queue_enqueue(q, as_item(5)));
    queue_destroy(q);
    // Items 1 and 2 went to the caller, so they are not destroyed here. Item 3 sits in slot 2 and
    // 4 and 5 in slots 0 and 1, so this order shows a walk from front, not by index.
    EXPECT_EQ(g_destroyed, (std::vector<intptr_t>{3, 4, 5}));
}

// Threads using a channel must be joined before it goes out of scope, since the destructor frees
// the queue and destroys the mutex and conditions.
struct Channel {
    Queue *queue = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;
    pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
    bool done = false;

    explicit Channel(int capacity) : queue(queue_create(capacity, nullptr)) {}
    ~Channel() {
        queue_destroy(queue);
        pthread_mutex_destroy(&mutex);
        pthread_cond_destroy(&not_empty);
        pthread_cond_destroy(&not_full);
    }
    bool put(intptr_t n) {
        return queue_enqueue_multithreaded(queue, as_item(n), &mutex, &not_empty, &not_full);
    }
    void *take() {
        return queue_dequeue_multithreaded(queue, &mutex, &not_empty, &not_full, &done);
    }
    // The flag changes under the mutex, so a consumer cannot check it, miss the signal and then
    // sleep forever. One signal is enough for the single consumer used here.
    void finish() {
        pthread_mutex_lock(&mutex);
        done = true;
        pthread_cond_signal(&not_empty);
        pthread_mutex_unlock(&mutex);
    }
    int size() {
        pthread_mutex_lock(&mutex);
        int s = queue->size;
        pthread_mutex_unlock(&mutex);
        return s;
    }
};

TEST(QueueBlocking, ItemsLeftAfterDoneAreHandedOutThenNull) {
    Channel ch(10);
    ASSERT_NE(ch.queue, nullptr);
    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_TRUE(ch.put(i));
    ch.finish();
    for (intptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(as_int(ch.take()), i);
    EXPECT_EQ(ch.take(), nullptr);
    // The flag stays set, so a further take on the empty queue returns null again instead of
    // waiting.
    EXPECT_EQ(ch.take(), nullptr);
}

TEST(QueueBlocking, WaitingConsumerWakesWithNullWhenProducerFinishes) {
    Channel ch(10);
    ASSERT_NE(ch.queue, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    // Starts non-null so that the final check proves take() stored the null.
    void *result = as_item(1);
    std::thread consumer([&] {
        tid = corvane_test::this_thread_tid();
        result = ch.take();
        returned = true;
    });
    // Without this wait finish() could run first, and the consumer would return null without ever
    // having slept.
    EXPECT_TRUE(corvane_test::wait_until_blocked(&tid)) << "the consumer never waited";
    EXPECT_FALSE(returned.load());
    ch.finish();
    consumer.join();
    EXPECT_EQ(result, nullptr);
}

TEST(QueueBlocking, FullQueueBlocksProducerAndNeverGrows) {
    Channel ch(3);
    ASSERT_NE(ch.queue, nullptr);
    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_TRUE(ch.put(i));
    std::atomic<bool> fourth_in{false};
    std::atomic<pid_t> tid{0};
    std::thread producer([&] {
        tid = corvane_test::this_thread_tid();
        EXPECT_TRUE(ch.put(4));
        fourth_in = true;
    });
    EXPECT_TRUE(corvane_test::wait_until_blocked(&tid)) << "the producer never waited";
    EXPECT_FALSE(fourth_in.load());
    // Taking one item frees the slot the blocked producer needs; 2, 3 and 4 then remain.
    EXPECT_EQ(as_int(ch.take()), 1);
    producer.join();
    EXPECT_TRUE(fourth_in.load());
    EXPECT_EQ(ch.queue->capacity, 3);
    EXPECT_EQ(ch.size(), 3);
}

// A fast producer and a slow consumer through a small queue: every item arrives once,
// in order, and the queue never holds more than its capacity.
TEST(QueueBlocking, ProducerConsumerHandOverKeepsOrderWithinBound) {
    constexpr intptr_t COUNT = 5000;
    Channel ch(4);
    ASSERT_NE(ch.queue, nullptr);
    std::thread producer([&] {
        for (intptr_t i = 1; i <= COUNT; i++)
            EXPECT_TRUE(ch.put(i));
        ch.finish();
    });
    std::vector<intptr_t> got;
    int max_size = 0;
    while (void *item = ch.take()) {
        got.push_back(as_int(item));
        // The producer may already have refilled the freed slot, so 4 is a valid reading.
        max_size = std::max(max_size, ch.size());
        // Ten short pauses over the 5000 items give the producer time to fill the four slots and
        // block.
        if (got.size() % 500 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(COUNT));
    for (intptr_t i = 0; i < COUNT; i++)
        ASSERT_EQ(got[i], i + 1);
    EXPECT_LE(max_size, 4);
    EXPECT_EQ(ch.queue->capacity, 4);
}

} // namespace
