// The locked list and the bounded queue: order, capacities, and the
// shutdown of a queue that threads wait in.
#include <vtux/queue.h>

#include <vt_test/poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vt_test::poll_until;

// Exercises the intrusive list on one thread and the blocking queue on several. The records embed
// their links and belong to the tests; the list and the queue are given addresses, so a record
// must outlive its stay in them. Where a thread has to be blocked first, the test polls the state
// the queue keeps under its own mutex and acts once the wait shows there. Shutdown is driven from
// a separate thread where it has to wait for readers to empty the queue.
struct Item {
    synclist link;
    int id;
};

// enqueue is given the address of the whole record and the result of dequeue is cast straight back
// to it. This works because link is the first member and so shares the record's address.
struct Record {
    queue_link link;
    int id;
};

TEST(LockedList, HeadAndTailOrder)
{
    synclist list;
    ASSERT_EQ(0, synclist_init(&list));
    EXPECT_EQ(1, synclist_is_empty(&list));
    EXPECT_EQ(nullptr, synclist_remove_head(&list));
    EXPECT_EQ(nullptr, synclist_remove_tail(&list));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    // Builds a, b, c: b alone, then a in front of it, then c behind it.
    synclist_add_tail(&list, &b.link);
    synclist_add_head(&list, &a.link);
    synclist_add_tail(&list, &c.link);
    // A linked record carries its list's lock, so synclist_remove_item can be called with the
    // record alone.
    EXPECT_EQ(list.lock, b.link.lock);
    EXPECT_EQ(0, synclist_is_empty(&list));
    EXPECT_EQ(0, synclist_remove_item(&b.link));
    EXPECT_EQ(nullptr, b.link.lock);
    EXPECT_EQ(&b.link, b.link.next) << "a removed record points to itself";
    EXPECT_EQ(0, synclist_remove_item(&b.link)) << "removed already: nothing changes";
    // With b gone the list is a, c, so the tail gives c and the head gives a.
    EXPECT_EQ(&c.link, synclist_remove_tail(&list));
    EXPECT_EQ(&a.link, synclist_remove_head(&list));
    EXPECT_EQ(1, synclist_is_empty(&list));
    EXPECT_EQ(0, synclist_uninit(&list));
    EXPECT_EQ(0, synclist_uninit(&list)) << "no mutex any more";
    EXPECT_EQ(-22, synclist_lock(&list));
    EXPECT_EQ(-22, synclist_unlock(nullptr));
}

TEST(LockedList, UninitWhileAnotherThreadHoldsTheLock)
{
    synclist list;
    ASSERT_EQ(0, synclist_init(&list));
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        synclist_lock(&list);
        held = true;
        while (!release)
            std::this_thread::yield();
        synclist_unlock(&list);
    });
    // Uninit is tried once the holder has reported the lock; earlier it could find the mutex free
    // and succeed.
    ASSERT_TRUE(poll_until([&] { return held.load(); }));
    // The refusal leaves the list usable: the holder can still unlock it, and the second uninit
    // succeeds.
    EXPECT_EQ(-16, synclist_uninit(&list));
    release = true;
    holder.join();
    EXPECT_EQ(0, synclist_uninit(&list));
}

// Threads waiting in the queue, as the queue counts them.
int waiting(queue *q, int queue::*counter)
{
    // The member pointer picks the counter, so one helper serves both readers and writers.
    pthread_mutex_lock(&q->mutex);
    int n = q->*counter;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

TEST(BoundedQueue, CapacityTwoBlocksTheThirdWriterAndKeepsOrder)
{
    queue q{};
    ASSERT_EQ(0, queue_init(&q, 2));
    EXPECT_EQ(16, queue_init(&q, 5));
    EXPECT_EQ(2, q.capacity) << "a second init changes nothing";
    Record r[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    EXPECT_EQ(0, enqueue(&q, &r[0]));
    EXPECT_EQ(0, enqueue(&q, &r[1]));
    std::atomic<bool> third_in{false};
    std::thread writer([&] {
        EXPECT_EQ(0, enqueue(&q, &r[2]));
        third_in = true;
    });
    // Two records fill the queue, so the third writer must block. Without this wait the check of
    // third_in could pass merely because the thread had not started yet.
    ASSERT_TRUE(poll_until([&] { return waiting(&q, &queue::writers_waiting) == 1; }));
    EXPECT_FALSE(third_in.load());
    // The first dequeue makes room for the blocked writer, and the third may itself wait until
    // that record has arrived.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(i, static_cast<Record *>(dequeue(&q))->id);
    writer.join();
    EXPECT_EQ(nullptr, try_dequeue(&q));
    EXPECT_EQ(0, queue_uninit(&q));
    EXPECT_EQ(0, q.magic);
}

TEST(BoundedQueue, CapacityZeroWaitsUntilClosedAndNegativeIsUnbounded)
{
    queue zero{};
    ASSERT_EQ(0, queue_init(&zero, 0));
    Record r{{}, 1};
    // -1 differs from both 0 and the expected 22, so the final check proves that enqueue returned.
    std::atomic<int> result{-1};
    std::thread writer([&] { result = enqueue(&zero, &r); });
    ASSERT_TRUE(poll_until([&] { return waiting(&zero, &queue::writers_waiting) == 1; }));
    // No reader could ever make room at capacity 0, so closing the queue is what ends the writer's
    // wait.
    EXPECT_EQ(0, queue_uninit(&zero));
    writer.join();
    EXPECT_EQ(22, result.load());

    queue unbounded{};
    ASSERT_EQ(0, queue_init(&unbounded, -1));
    std::vector<Record> many(1000);
    for (Record &m : many)
        ASSERT_EQ(0, enqueue(&unbounded, &m));
    EXPECT_EQ(1000, unbounded.length);
    // Emptied before the uninit, which waits while records are left in the queue.
    while (try_dequeue(&unbounded) != nullptr) {
    }
    EXPECT_EQ(0, queue_uninit(&unbounded));
}

TEST(BoundedQueue, ShutdownWakesWaitingReadersAndDrainsWhatIsLeft)
{
    queue q{};
    ASSERT_EQ(0, queue_init(&q, 4));
    std::vector<std::thread> readers;
    std::atomic<int> nulls{0};
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            if (dequeue(&q) == nullptr)
                nulls++;
        });
    // The three readers must be asleep before the queue closes, so that the test covers waking
    // them and not refusing a late call.
    ASSERT_TRUE(poll_until([&] { return waiting(&q, &queue::readers_waiting) == 3; }));
    std::thread closer([&] { EXPECT_EQ(0, queue_uninit(&q)); });
    for (auto &t : readers)
        t.join();
    closer.join();
    EXPECT_EQ(3, nulls.load());

    // Records left in a closing queue still go to readers; writers are refused.
    ASSERT_EQ(0, queue_init(&q, 4));
    Record r[2] = {{{}, 0}, {{}, 1}};
    enqueue(&q, &r[0]);
    enqueue(&q, &r[1]);
    std::atomic<bool> closed{false};
    std::thread second_closer([&] {
        queue_uninit(&q);
        closed = true;
    });
    // Once closing is set, late is refused because of the shutdown and not for lack of room: two
    // of the four places are taken.
    ASSERT_TRUE(poll_until([&] {
        pthread_mutex_lock(&q.mutex);
        bool c = q.closing != 0;
        pthread_mutex_unlock(&q.mutex);
        return c;
    }));
    Record late{{}, 9};
    EXPECT_EQ(22, enqueue(&q, &late));
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(0, static_cast<Record *>(dequeue(&q))->id);
    // Taking the last record lets the closer finish; with one left over, the join below would
    // hang.
    EXPECT_EQ(1, static_cast<Record *>(try_dequeue(&q))->id);
    second_closer.join();
    EXPECT_TRUE(closed.load());
}

TEST(BoundedQueue, NullAndUninitialisedQueues)
{
    queue q{};
    Record r{{}, 0};
    EXPECT_EQ(22, queue_init(nullptr, 1));
    EXPECT_EQ(22, enqueue(nullptr, &r));
    EXPECT_EQ(22, enqueue(&q, &r));
    EXPECT_EQ(nullptr, dequeue(&q));
    EXPECT_EQ(nullptr, try_dequeue(nullptr));
    EXPECT_EQ(0, queue_uninit(nullptr));
    EXPECT_EQ(0, queue_uninit(&q));
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing)
{
    queue q{};
    ASSERT_EQ(0, queue_init(&q, 8));
    constexpr int kEach = 2000;
    // Sized up front, because the queue holds pointers to the elements and a reallocation would
    // move them.
    std::vector<Record> records(4 * kEach);
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                records[p * kEach + i].id = p * kEach + i;
                enqueue(&q, &records[p * kEach + i]);
            }
        });
    for (int c = 0; c < 4; c++)
        threads.emplace_back([&] {
            // Four consumers taking 2000 each match the 8000 records put in, so no reader is left
            // waiting at the end.
            for (int i = 0; i < kEach; i++)
                sum += static_cast<Record *>(dequeue(&q))->id;
        });
    for (auto &t : threads)
        t.join();
    long n = 4L * kEach;
    // The ids run from 0 to 7999, so the sum is 8000 * 7999 / 2 = 31996000. A record delivered
    // twice in place of another would change it.
    EXPECT_EQ(n * (n - 1) / 2, sum.load());
    EXPECT_EQ(0, queue_uninit(&q));
}

} // namespace
