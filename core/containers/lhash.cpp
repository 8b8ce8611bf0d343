// Hash table with linear hashing: it grows and shrinks one bucket at a time,
// so no operation ever rehashes the whole table.
#include <vtux/containers.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kStartLevel = 2;
// Hashes are cut to 32 bits, so at level 32 an address already uses every bit and another split
// could move nothing.
constexpr int kMaxLevel = 32;

uint64_t pow2(int level)
{
    return uint64_t{1} << level;
}

// A level gives 2^level buckets and grow() has appended split more: level 2 with split 1 makes 4 +
// 1 = 5.
size_t bucket_count(const lh_table *t)
{
    return static_cast<size_t>(pow2(t->level)) + static_cast<size_t>(t->split);
}

size_t bucket_of(const lh_table *t, const void *key)
{
    // Passing through uint32_t first keeps a negative int hash from being sign-extended to 64
    // bits.
    auto h = static_cast<uint64_t>(static_cast<uint32_t>(t->hash(key)));
    uint64_t i = h & (pow2(t->level) - 1);
    // Buckets below split are already divided, so one more hash bit picks the half. At level 2
    // with split 1, hash 12 gives 12 & 3 = 0, which is below 1, so 12 & 7 = 4 is used; hash 5
    // stays in 5 & 3 = 1.
    if (i < static_cast<uint64_t>(t->split))
        i = h & (pow2(t->level + 1) - 1);
    return static_cast<size_t>(i);
}

// An empty chain is a sentinel linked to itself, which spares unlink_entry() and push_front() any
// null checks.
lh_entry *new_sentinel()
{
    auto *s = static_cast<lh_entry *>(calloc(1, sizeof(lh_entry)));
    if (s != nullptr)
        s->next = s->prev = s;
    return s;
}

void unlink_entry(lh_entry *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

void push_front(lh_entry *sentinel, lh_entry *e)
{
    e->next = sentinel->next;
    e->prev = sentinel;
    sentinel->next->prev = e;
    sentinel->next = e;
}

// Divides the bucket at split, which need not be the one whose long chain triggered the call. Both
// allocations come before any entry moves, so a failure leaves the contents and addressing as they
// were.
int grow(lh_table *t)
{
    if (t->level >= kMaxLevel)
        return -7;
    lh_entry *sentinel = new_sentinel();
    if (sentinel == nullptr)
        return -12;
    size_t n = bucket_count(t);
    auto *grown = static_cast<lh_bucket *>(realloc(t->buckets, (n + 1) * sizeof(lh_bucket)));
    if (grown == nullptr) {
        free(sentinel);
        return -12;
    }
    t->buckets = grown;
    lh_bucket &fresh = t->buckets[n];
    fresh.count = 0;
    fresh.sentinel = sentinel;
    // Taken only after the realloc, which may have moved the array.
    lh_bucket &old = t->buckets[t->split];
    uint64_t mask = pow2(t->level + 1) - 1;
    lh_entry *e = old.sentinel->next;
    while (e != old.sentinel) {
        lh_entry *next = e->next;
        auto h = static_cast<uint64_t>(static_cast<uint32_t>(t->hash(e->key)));
        // With the extra bit an entry maps either to split, and stays, or to split + 2^level,
        // which is n, the new bucket.
        if ((h & mask) != static_cast<uint64_t>(t->split)) {
            unlink_entry(e);
            push_front(fresh.sentinel, e);
            --old.count;
            ++fresh.count;
        }
        e = next;
    }
    // Once the whole level is divided the next one starts: level 2 with split 4 becomes level 3
    // with split 0, still 8 buckets.
    if (static_cast<uint64_t>(++t->split) == pow2(t->level)) {
        ++t->level;
        t->split = 0;
    }
    return 0;
}

// Reverses the latest grow() by merging the last bucket into the one it was split from, whichever
// bucket became empty. No rehash is needed, because the entries of both share the shorter address.
void shrink(lh_table *t)
{
    if (t->level == kStartLevel && t->split == 0)
        return;
    // Stepping back from split 0 reopens the previous level: level 3 with split 0 becomes level 2
    // with split 3, and bucket 7 is merged into bucket 3.
    if (--t->split < 0) {
        --t->level;
        t->split = static_cast<int>(pow2(t->level) - 1);
    }
    size_t last_index = bucket_count(t);
    lh_bucket &last = t->buckets[last_index];
    lh_bucket &target = t->buckets[t->split];
    lh_entry *e = last.sentinel->next;
    while (e != last.sentinel) {
        lh_entry *next = e->next;
        push_front(target.sentinel, e);
        ++target.count;
        e = next;
    }
    free(last.sentinel);
    // Shrinking in place cannot fail in a way that matters: on failure the
    // larger block simply stays.
    auto *smaller = static_cast<lh_bucket *>(realloc(t->buckets, last_index * sizeof(lh_bucket)));
    if (smaller != nullptr)
        t->buckets = smaller;
}

// Only a zero result of compare matters here, so it need not define an order. The bucket is
// written only on a hit.
lh_entry *find(const lh_table *t, const void *key, lh_bucket **bucket)
{
    lh_bucket *b = &t->buckets[bucket_of(t, key)];
    for (lh_entry *e = b->sentinel->next; e != b->sentinel; e = e->next) {
        if (t->compare(key, e->key) == 0) {
            if (bucket != nullptr)
                *bucket = b;
            return e;
        }
    }
    return nullptr;
}

int string_compare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

} // namespace

extern "C" {

lh_table *lh_create(int max_chain, lh_hash_fn hash, lh_compare_fn compare)
{
    if (hash == nullptr || compare == nullptr)
        return nullptr;
    auto *t = static_cast<lh_table *>(calloc(1, sizeof(lh_table)));
    if (t == nullptr)
        return nullptr;
    t->level = kStartLevel;
    t->max_chain = max_chain > 0 ? max_chain : 4;
    t->hash = hash;
    t->compare = compare;
    size_t n = bucket_count(t);
    t->buckets = static_cast<lh_bucket *>(calloc(n, sizeof(lh_bucket)));
    if (t->buckets == nullptr) {
        free(t);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        t->buckets[i].sentinel = new_sentinel();
        if (t->buckets[i].sentinel == nullptr) {
            // Sentinel i is the one that failed, so only those before it are freed.
            for (size_t k = 0; k < i; ++k)
                free(t->buckets[k].sentinel);
            free(t->buckets);
            free(t);
            return nullptr;
        }
    }
    return t;
}

lh_table *lh_create_string_hash(int max_chain)
{
    return lh_create(max_chain, lh_default_string_hash, string_compare);
}

int lh_default_string_hash(const void *text)
{
    const auto *s = static_cast<const char *>(text);
    size_t n = strlen(s);
    // The length seeds the hash, and each byte is then XORed in after a left rotation by 5. The
    // final mask keeps the result non-negative.
    auto h = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        auto byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s[i])));
        h = ((h << 5) | (h >> 27)) ^ byte;
    }
    return static_cast<int>(h & 0x7FFFFFFFu);
}

// Equal keys are not looked for: a second add makes a second entry at the front of the chain. The
// table stores the pointers, so key must stay valid while the entry exists.
int lh_add(lh_table *table, void *key, void *data)
{
    if (table == nullptr || key == nullptr)
        return -EINVAL;
    auto *e = static_cast<lh_entry *>(calloc(1, sizeof(lh_entry)));
    if (e == nullptr)
        return -ENOMEM;
    e->key = key;
    e->data = data;
    lh_bucket &b = table->buckets[bucket_of(table, key)];
    push_front(b.sentinel, e);
    ++b.count;
    ++table->items;
    // Checked on every add but true only at intervals: with max_chain 4, at counts 5, 9, 13 and so
    // on.
    if (b.count > table->max_chain && b.count % table->max_chain == 1)
        grow(table); // a table that cannot grow still holds the entry
    return 0;
}

void *lh_lookup(lh_table *table, const void *key)
{
    if (table == nullptr || key == nullptr)
        return nullptr;
    lh_entry *e = find(table, key, nullptr);
    return e == nullptr ? nullptr : e->data;
}

void *lh_remove(lh_table *table, const void *key, lh_free_fn key_free)
{
    if (table == nullptr || key == nullptr)
        return nullptr;
    lh_bucket *b = nullptr;
    lh_entry *e = find(table, key, &b);
    if (e == nullptr)
        return nullptr;
    unlink_entry(e);
    --table->items;
    --b->count;
    void *data = e->data;
    lh_free_fn destroy = key_free != nullptr ? key_free : table->key_free;
    if (destroy != nullptr)
        destroy(e->key);
    free(e);
    // This comes last because shrink() may free or move the bucket array, after which b is no
    // longer valid.
    if (b->count == 0)
        shrink(table);
    return data;
}

// Keys fall back to the table's key_free, but data is released only through data_free, as the
// table holds no default for it.
void lh_destroy(lh_table *table, lh_free_fn key_free, lh_free_fn data_free)
{
    if (table == nullptr)
        return;
    lh_free_fn destroy_key = key_free != nullptr ? key_free : table->key_free;
    size_t n = bucket_count(table);
    for (size_t i = 0; i < n; ++i) {
        lh_entry *s = table->buckets[i].sentinel;
        lh_entry *e = s->next;
        while (e != s) {
            lh_entry *next = e->next;
            if (destroy_key != nullptr)
                destroy_key(e->key);
            if (data_free != nullptr)
                data_free(e->data);
            free(e);
            e = next;
        }
        free(s);
    }
    free(table->buckets);
    free(table);
}

} // extern "C"
