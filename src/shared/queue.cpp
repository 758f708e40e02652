// The ring-buffer queue and its blocking variants.
#include "shared/queue.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps untyped pointers in a circular array, where front, rear and size describe the occupied run
// and a modulo wraps it past the last slot. Enqueue writes at rear and dequeue reads at front; a
// full array is first copied into a larger one. The multithreaded pair runs these two operations
// under the caller's mutex and uses the two conditions to make a producer wait for room and a
// consumer wait for items. The plain functions take no lock.
constexpr int QUEUE_GROWTH_FROM_ZERO = 100;

// Doubles the slots (100 when there are none) and lays the items out oldest first from
// slot 0. False, with the queue unchanged, when the new slots cannot be allocated.
bool queue_double_capacity(Queue *queue) {
    // Above this bound 2 * capacity would overflow int. errno is set by hand because no call has
    // failed here and perror prints its text.
    if (queue->capacity > INT_MAX / 2) {
        errno = ENOMEM;
        perror("ERROR: Could not allocate memory for doubling capacity of queue.");
        return false;
    }
    int new_capacity = queue->capacity == 0 ? QUEUE_GROWTH_FROM_ZERO : 2 * queue->capacity;
    auto **items =
        static_cast<void **>(std::calloc(static_cast<size_t>(new_capacity), sizeof(void *)));
    if (!items) {
        perror("ERROR: Could not allocate memory for doubling capacity of queue.");
        return false;
    }
    // Unwraps the ring: with capacity 4, front 3 and size 4, slots 3, 0, 1, 2 go to 0, 1, 2, 3,
    // and rear becomes 4 of 8. At capacity 0 the size is 0 too, so the modulo by zero is not
    // reached.
    for (int i = 0; i < queue->size; i++)
        items[i] = queue->items[(queue->front + i) % queue->capacity];
    std::free(queue->items);
    queue->items = items;
    queue->front = 0;
    queue->rear = queue->size;
    queue->capacity = new_capacity;
    return true;
}

} // namespace

Queue *queue_create(int capacity, QueueItemDestroyer destroyer) {
    if (capacity < 0)
        return nullptr;
    auto *queue = static_cast<Queue *>(std::malloc(sizeof(Queue)));
    if (!queue) {
        perror("ERROR: Could not allocate memory for queue structure");
        return nullptr;
    }
    // calloc sets every slot to null; one slot at least so that capacity 0 still gives
    // a distinct, freeable buffer.
    queue->items = static_cast<void **>(
        std::calloc(capacity > 0 ? static_cast<size_t>(capacity) : 1, sizeof(void *)));
    if (!queue->items) {
        std::free(queue);
        return nullptr;
    }
    queue->front = 0;
    queue->rear = 0;
    queue->size = 0;
    queue->capacity = capacity;
    queue->item_destroyer = destroyer;
    return queue;
}

void queue_destroy(Queue *queue) {
    if (!queue)
        return;
    // Without a destroyer the items are left alone; just the array and the structure are freed.
    if (queue->item_destroyer) {
        for (int i = 0; i < queue->size; i++) {
            int slot = (queue->front + i) % queue->capacity;
            queue->item_destroyer(queue->items[slot]);
            queue->items[slot] = nullptr;
        }
    }
    std::free(queue->items);
    std::free(queue);
}

bool queue_is_empty(const Queue *queue) { return !queue || queue->size == 0; }

// A capacity of 0 counts as full, since size is 0 too; this makes the first enqueue grow the array
// before it takes a modulo by capacity.
bool queue_is_full(const Queue *queue) { return queue && queue->size == queue->capacity; }

bool queue_enqueue(Queue *queue, void *item) {
    if (!queue || !item)
        return false;
    if (queue_is_full(queue) && !queue_double_capacity(queue))
        return false;
    queue->items[queue->rear] = item;
    queue->rear = (queue->rear + 1) % queue->capacity;
    queue->size++;
    assert(queue->size <= queue->capacity);
    return true;
}

void *queue_dequeue(Queue *queue) {
    if (queue_is_empty(queue)) {
        perror("ERROR: Could not dequeue from null or empty queue.");
        return nullptr;
    }
    void *item = queue->items[queue->front];
    queue->items[queue->front] = nullptr;
    queue->front = (queue->front + 1) % queue->capacity;
    queue->size--;
    return item;
}

bool queue_enqueue_multithreaded(Queue *queue, void *item, pthread_mutex_t *mutex,
                                 pthread_cond_t *condition_not_empty,
                                 pthread_cond_t *condition_not_full) {
    if (!queue || !item)
        return false;
    pthread_mutex_lock(mutex);
    // A queue of capacity 0 is never "full" in a way a consumer could relieve; it grows
    // on the first enqueue like the non-blocking form.
    while (queue->capacity > 0 && queue_is_full(queue))
        pthread_cond_wait(condition_not_full, mutex);
    // The mutex is still held since the fullness check, so the free slot cannot be taken in
    // between and growth happens here only from capacity 0.
    bool ok = queue_enqueue(queue, item);
    pthread_cond_signal(condition_not_empty);
    pthread_mutex_unlock(mutex);
    return ok;
}

void *queue_dequeue_multithreaded(Queue *queue, pthread_mutex_t *mutex,
                                  pthread_cond_t *condition_not_empty,
                                  pthread_cond_t *condition_not_full,
                                  const bool *other_thread_done) {
    if (!queue)
        return nullptr;
    pthread_mutex_lock(mutex);
    while (queue_is_empty(queue) && !*other_thread_done)
        pthread_cond_wait(condition_not_empty, mutex);
    // Still empty after the wait means the done flag was set; while items remain, the flag does
    // not matter.
    if (queue_is_empty(queue)) {
        pthread_mutex_unlock(mutex);
        return nullptr;
    }
    void *item = queue_dequeue(queue);
    pthread_cond_signal(condition_not_full);
    pthread_mutex_unlock(mutex);
    return item;
}
