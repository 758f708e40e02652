// queue: a first-in-first-out ring buffer of untyped pointers that doubles when full,
// with blocking variants that hand items from one producer thread to one consumer
// thread. With an item destroyer the queue owns the items it holds.
//
// Threads: the blocking variants take the caller's mutex and two condition variables
// (one set per queue). queue_enqueue_multithreaded waits while the queue is full, so a
// queue used only through it never grows past its creation capacity. The producer ends
// the hand-over by setting its done flag while holding the mutex and then signalling
// condition_not_empty; queue_dequeue_multithreaded then hands out what is left, one item
// per call, and null once the queue is empty.
#pragma once

#include <pthread.h>

using QueueItemDestroyer = void (*)(void *);

struct Queue {
    void **items;                      // ring buffer of capacity slots; empty slots are null
    int front;                         // slot of the oldest item
    int rear;                          // slot where the next item goes
    int size;                          // number of items
    int capacity;                      // number of slots
    QueueItemDestroyer item_destroyer; // called on the remaining items by queue_destroy
};

// New empty queue with capacity slots (0 allowed: it grows to 100 on the first enqueue),
// or null after printing why.
[[nodiscard]] Queue *queue_create(int capacity, QueueItemDestroyer destroyer);

// Destroys the remaining items oldest first (when the queue owns them), then the queue.
// Null is ignored.
void queue_destroy(Queue *queue);

[[nodiscard]] bool queue_is_empty(const Queue *queue); // true for null
[[nodiscard]] bool queue_is_full(const Queue *queue);  // false for null

// Appends item (not null), doubling the queue when it is full. False for a null queue
// or item, or when doubling failed (the queue is then unchanged).
[[nodiscard]] bool queue_enqueue(Queue *queue, void *item);

// Takes out the oldest item; null (after printing) for a null or empty queue.
[[nodiscard]] void *queue_dequeue(Queue *queue);

// Waits while the queue is full, appends item, signals condition_not_empty.
[[nodiscard]] bool queue_enqueue_multithreaded(Queue *queue, void *item, pthread_mutex_t *mutex,
                                               pthread_cond_t *condition_not_empty,
                                               pthread_cond_t *condition_not_full);

// Waits while the queue is empty and *other_thread_done is false. Returns the oldest
// item (signalling condition_not_full), or null when the queue is empty and the
// producer has finished. *other_thread_done is read only under mutex.
[[nodiscard]] void *queue_dequeue_multithreaded(Queue *queue, pthread_mutex_t *mutex,
                                                pthread_cond_t *condition_not_empty,
                                                pthread_cond_t *condition_not_full,
                                                const bool *other_thread_done);
