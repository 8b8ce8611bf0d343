// Bounded blocking queue. Writers wait on not_full, readers on not_empty;
// every wake-up is for one waiter except the shutdown's, and a writer or
// reader turned away by a closing queue wakes the next one, so that the
// shutdown reaches every thread waiting in the queue. queue_uninit waits
// for the queue to drain: records left in a closing queue still go to
// readers.
#include <vtux/queue.h>

#include <cerrno>
#include <cstring>

namespace {

// Guards queue_init and queue_uninit against each other.
pthread_mutex_t g_setup = PTHREAD_MUTEX_INITIALIZER;

bool usable(queue *q)
{
    return q != nullptr && q->magic == QUEUE_MAGIC;
}

// Takes the first record; the queue's mutex is held and it is not empty.
void *take(queue *q)
{
    queue_link *first = q->head;
    q->head = first->next;
    if (--q->length == 0)
        q->tail = nullptr;
    if (q->writers_waiting > 0)
        pthread_cond_signal(&q->not_full);
    if (q->closing)
        pthread_cond_signal(&q->not_empty);
    return first;
}

} // namespace

extern "C" {

int queue_init(queue *q, int capacity)
{
    if (q == nullptr)
        return EINVAL;
    pthread_mutex_lock(&g_setup);
    if (q->magic == QUEUE_MAGIC) {
        pthread_mutex_unlock(&g_setup);
        return EBUSY;
    }
    memset(static_cast<void *>(q), 0, sizeof *q);
    pthread_mutex_init(&q->mutex, nullptr);
    pthread_cond_init(&q->not_full, nullptr);
    pthread_cond_init(&q->not_empty, nullptr);
    q->capacity = capacity;
    q->magic = QUEUE_MAGIC;
    pthread_mutex_unlock(&g_setup);
    return 0;
}

int enqueue(queue *q, void *record)
{
    if (!usable(q) || record == nullptr)
        return EINVAL;
    pthread_mutex_lock(&q->mutex);
    while (q->length == q->capacity && !q->closing) {
        q->writers_waiting++;
        pthread_cond_wait(&q->not_full, &q->mutex);
        q->writers_waiting--;
    }
    if (q->closing) {
        pthread_cond_signal(&q->not_full);
        pthread_mutex_unlock(&q->mutex);
        return EINVAL;
    }
    auto *link = static_cast<queue_link *>(record);
    link->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = link;
    else
        q->head = link;
    q->tail = link;
    q->length++;
    if (q->readers_waiting > 0)
        pthread_cond_signal(&q->not_empty);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

void *dequeue(queue *q)
{
    if (!usable(q))
        return nullptr;
    pthread_mutex_lock(&q->mutex);
    while (q->length == 0) {
        if (q->closing) {
            pthread_cond_signal(&q->not_empty);
            pthread_mutex_unlock(&q->mutex);
            return nullptr;
        }
        q->readers_waiting++;
        pthread_cond_wait(&q->not_empty, &q->mutex);
        q->readers_waiting--;
    }
    void *record = take(q);
    pthread_mutex_unlock(&q->mutex);
    return record;
}

void *try_dequeue(queue *q)
{
    if (!usable(q))
        return nullptr;
    pthread_mutex_lock(&q->mutex);
    void *record = q->length > 0 ? take(q) : nullptr;
    pthread_mutex_unlock(&q->mutex);
    return record;
}

int queue_uninit(queue *q)
{
    if (q == nullptr)
        return 0;
    pthread_mutex_lock(&g_setup);
    if (q->magic == QUEUE_MAGIC) {
        pthread_mutex_lock(&q->mutex);
        q->closing = 1;
        pthread_cond_broadcast(&q->not_full);
        pthread_cond_broadcast(&q->not_empty);
        while (q->writers_waiting > 0)
            pthread_cond_wait(&q->not_full, &q->mutex);
        while (q->readers_waiting > 0 || q->length > 0)
            pthread_cond_wait(&q->not_empty, &q->mutex);
        pthread_cond_destroy(&q->not_full);
        pthread_cond_destroy(&q->not_empty);
        q->magic = 0;
        pthread_mutex_unlock(&q->mutex);
        pthread_mutex_destroy(&q->mutex);
        q->closing = q->writers_waiting = q->readers_waiting = q->length = q->capacity = 0;
        q->head = q->tail = nullptr;
    }
    return pthread_mutex_unlock(&g_setup);
}

} // extern "C"
