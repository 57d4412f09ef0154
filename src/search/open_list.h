// The open list of the box search: entries (f, g, state id) taken out least
// first by (f, g) and then by state id.
//
// Entries are grouped by their exact (f, g) pair: one bucket per pair, each a
// list of bare state ids in one shared node pool, so a bucket costs 24 bytes
// and a push one pool append, and nothing is allocated once the pool has grown
// to the largest search seen. Buckets are ordered by (f, g) in a small heap.
// When a bucket comes to the front its ids are copied to the run buffer and
// sorted once; ids pushed into the front bucket meanwhile go to a small heap
// beside the run, and a new least bucket puts the front's rest back into its
// list. The least entry therefore always comes out first, while the common
// case costs an append per push and a sequential read per pop.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "grid/types.h"

namespace qv::search_detail {

inline constexpr uint32_t kNoId = std::numeric_limits<uint32_t>::max();

// Maps doubles (not NaN) onto unsigned integers of the same order. -0.0 would
// sort below +0.0, but no cost or f value is ever -0.0: every one is a sum
// whose first term is +0.0, 1.0 or 2.0, and a sum is -0.0 only when both of
// its terms are.
inline uint64_t order_key(double x) {
    uint64_t u = std::bit_cast<uint64_t>(x);
    return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}

// One (f, g) pair of the open list. Its state ids form a singly linked list
// in the scratch's node pool, newest first. A bucket put back by
// suspend_front was pushed in ascending order; when nothing was pushed after
// (sorted == count) it is served without sorting.
struct Bucket {
    double g;
    uint32_t head;   // newest node in the pool, kNoId when empty
    uint32_t count;  // ids in the list
    uint32_t sorted; // the first `sorted` ids were pushed in ascending order
    uint32_t queued; // in the bucket heap
};

struct PoolNode {
    uint32_t state, next;
};

struct BucketRef {  // a bucket heap node
    uint64_t fk, gk;
    uint32_t id;
};
// (f, g) order of two heap nodes, compared as one 128-bit key.
inline bool before(const BucketRef& a, const BucketRef& b) {
    using U = unsigned __int128;
    return (U{a.fk} << 64 | a.gk) < (U{b.fk} << 64 | b.gk);
}

// Open-addressing map (f bits, g bits) -> bucket id, valid for one search
// generation, so a search starts with it empty without clearing it.
struct BucketSlot {
    uint64_t fb, gb;
    uint32_t id, stamp;
};

inline uint64_t pair_hash(uint64_t fb, uint64_t gb) { return ((fb * kHashMul) ^ gb) * 0xbf58476d1ce4e5b9ULL; }

struct OpenList {
    std::vector<Bucket> buckets;
    uint32_t n_buckets = 0;
    // pool_n of pool_cap nodes in use; grown, never shrunk, and never
    // initialised beyond what is written.
    std::unique_ptr<PoolNode[]> pool;
    uint32_t pool_n = 0;
    size_t pool_cap = 0;
    size_t bucket_limit = 0;     // buckets.size(), kept to spare a division per new bucket
    size_t slot_limit = 0;       // slots.size() / 2: the most buckets before the map grows
    std::vector<BucketRef> bucket_heap;  // a binary min-heap in its first heap_n nodes
    size_t heap_n = 0;
    std::vector<BucketSlot> slots;
    uint32_t gen = 0;  // generation of the slot map: a slot is live when its stamp equals it
    size_t slot_mask = 0, slot_count = 0;
    unsigned slot_shift = 58;
    // The front bucket (the heap top) once its ids are taken out: run_buf
    // holds them sorted, run is the next one, run_stop the end. pop() reads
    // them directly while run != run_end; run_end is cut back to run while
    // `late` (a min-heap of ids pushed into the front bucket) is not empty.
    uint32_t front = kNoId;
    uint64_t front_fk = 0, front_gk = 0;
    std::vector<uint32_t> run_buf, late;
    const uint32_t* run = nullptr;
    const uint32_t* run_end = nullptr;
    const uint32_t* run_stop = nullptr;
    double run_g = 0.0;

    size_t slot_of(uint64_t fb, uint64_t gb) const { return static_cast<size_t>(pair_hash(fb, gb) >> slot_shift); }

    // Empties the list for a new search, keeping its capacity.
    void reset() {
        if (++gen == 0) {
            for (BucketSlot& sl : slots) sl.stamp = 0;
            gen = 1;
        }
        n_buckets = 0;
        pool_n = 0;
        heap_n = 0;
        slot_count = 0;
        front = kNoId;
        late.clear();
        run = run_end = run_stop = nullptr;
        if (slots.empty()) {
            slots.assign(64, BucketSlot{0, 0, 0, 0});
            slot_mask = 63;
            slot_limit = 32;
            slot_shift = 58;
        }
    }

    // The id of the bucket of (f, g), created empty when absent.
    uint32_t bucket(double f, double g) {
        uint64_t fb = std::bit_cast<uint64_t>(f), gb = std::bit_cast<uint64_t>(g);
        size_t i = slot_of(fb, gb);
        for (;;) {
            const BucketSlot& sl = slots[i];
            if (sl.stamp != gen) break;
            if (sl.fb == fb && sl.gb == gb) return sl.id;
            i = (i + 1) & slot_mask;
        }
        return new_bucket(g, fb, gb, i);
    }

    [[gnu::noinline]] uint32_t new_bucket(double g, uint64_t fb, uint64_t gb, size_t i) {
        if (slot_count + 1 > slot_limit) {
            grow_slots();
            i = slot_of(fb, gb);
            while (slots[i].stamp == gen) i = (i + 1) & slot_mask;
        }
        uint32_t id = n_buckets++;
        if (id == bucket_limit) {
            buckets.emplace_back();
            bucket_limit = buckets.size();
        }
        buckets[id] = Bucket{g, kNoId, 0, 0, 0};
        slots[i] = BucketSlot{fb, gb, id, gen};
        ++slot_count;
        return id;
    }

    void grow_slots() {
        std::vector<BucketSlot> old(slots.size() * 2, BucketSlot{0, 0, 0, 0});
        old.swap(slots);
        slot_mask = slots.size() - 1;
        slot_limit = slots.size() / 2;
        --slot_shift;
        for (const BucketSlot& s : old) {
            if (s.stamp != gen) continue;
            size_t i = slot_of(s.fb, s.gb);
            while (slots[i].stamp == gen) i = (i + 1) & slot_mask;
            slots[i] = s;
        }
    }

    uint32_t add_node(uint32_t state, uint32_t next) {
        if (pool_n == pool_cap) grow_pool();
        pool[pool_n] = PoolNode{state, next};
        return pool_n++;
    }
    [[gnu::noinline]] void grow_pool() {
        // Node numbers must stay below kNoId.
        if (pool_cap >= kNoId / 2) throw std::bad_alloc();
        size_t cap = std::max<size_t>(1024, pool_cap * 2);
        auto grown = std::make_unique_for_overwrite<PoolNode[]>(cap);
        if (pool_n) std::memcpy(grown.get(), pool.get(), pool_n * sizeof(PoolNode));
        pool = std::move(grown);
        pool_cap = cap;
    }

    [[gnu::always_inline]] void push(double f, double g, uint32_t state) {
        uint32_t id = bucket(f, g);
        if (id == front) {
            push_late(state);
            return;
        }
        Bucket& b = buckets[id];
        b.head = add_node(state, b.head);
        ++b.count;
        if (!b.queued) enqueue(b, id, f, g);
    }

    // An id for the front bucket: kept beside its sorted run.
    [[gnu::noinline]] void push_late(uint32_t state) {
        late.push_back(state);
        std::push_heap(late.begin(), late.end(), std::greater<uint32_t>());
        run_end = run;
    }

    void heap_push(const BucketRef& x) {
        if (heap_n == bucket_heap.size()) bucket_heap.resize(std::max<size_t>(64, heap_n * 2));
        BucketRef* h = bucket_heap.data();
        size_t i = heap_n++;
        while (i > 0) {
            size_t p = (i - 1) / 2;
            if (!before(x, h[p])) break;
            h[i] = h[p];
            i = p;
        }
        h[i] = x;
    }

    void heap_pop() {  // removes the least node
        BucketRef* h = bucket_heap.data();
        const BucketRef x = h[--heap_n];
        size_t i = 0;
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= heap_n) break;
            if (c + 1 < heap_n && before(h[c + 1], h[c])) ++c;
            if (!before(h[c], x)) break;
            h[i] = h[c];
            i = c;
        }
        h[i] = x;
    }

    [[gnu::noinline]] void enqueue(Bucket& b, uint32_t id, double f, double g) {
        b.queued = 1;
        uint64_t fk = order_key(f), gk = order_key(g);
        heap_push(BucketRef{fk, gk, id});
        if (front != kNoId && (fk != front_fk ? fk < front_fk : gk < front_gk)) suspend_front();
    }

    // A new least bucket: the front's remaining ids, run and late heap merged,
    // go back into its list in ascending order.
    void suspend_front() {
        Bucket& b = buckets[front];
        size_t pos = static_cast<size_t>(run - run_buf.data());
        size_t stop = static_cast<size_t>(run_stop - run_buf.data());
        run_buf.resize(stop);
        if (!late.empty()) {
            run_buf.insert(run_buf.end(), late.begin(), late.end());
            std::sort(run_buf.begin() + static_cast<std::ptrdiff_t>(pos), run_buf.end());
            late.clear();
        }
        b.head = kNoId;
        b.count = static_cast<uint32_t>(run_buf.size() - pos);
        for (size_t i = pos; i < run_buf.size(); ++i) {
            b.head = add_node(run_buf[i], b.head);
        }
        b.sorted = b.count;
        front = kNoId;
        run = run_end = run_stop = nullptr;
    }

    // Takes out the least entry; false when the open list is empty.
    [[gnu::always_inline]] bool pop(double& g, uint32_t& state) {
        if (run != run_end) {
            state = *run++;
            g = run_g;
            return true;
        }
        return pop_slow(g, state);
    }

    [[gnu::noinline]] bool pop_slow(double& g, uint32_t& state) {
        for (;;) {
            if (front != kNoId) {
                if (!late.empty()) {
                    if (run != run_stop && *run < late.front()) {
                        state = *run++;
                    } else {
                        std::pop_heap(late.begin(), late.end(), std::greater<uint32_t>());
                        state = late.back();
                        late.pop_back();
                    }
                    run_end = late.empty() ? run_stop : run;
                    g = run_g;
                    return true;
                }
                // Drained: it may be filled again later under the same (f, g).
                buckets[front].queued = 0;
                heap_pop();
                front = kNoId;
                run = run_end = run_stop = nullptr;
            }
            if (heap_n == 0) return false;
            const BucketRef top = bucket_heap[0];
            Bucket& b = buckets[top.id];
            // The list runs newest first: filled from the back, the buffer
            // holds the ids in push order.
            run_buf.resize(b.count);
            uint32_t* out = run_buf.data() + b.count;
            for (uint32_t k = b.head; k != kNoId; k = pool[k].next) *--out = pool[k].state;
            bool sorted = b.sorted == b.count;
            b.head = kNoId;
            b.count = b.sorted = 0;
            if (run_buf.empty()) {
                b.queued = 0;
                heap_pop();
                continue;
            }
            if (!sorted && run_buf.size() > 1) std::sort(run_buf.begin(), run_buf.end());
            front = top.id;
            front_fk = top.fk;
            front_gk = top.gk;
            run_g = b.g;
            run = run_buf.data();
            run_stop = run_end = run + run_buf.size();
            state = *run++;
            g = run_g;
            return true;
        }
    }
};

}  // namespace qv::search_detail
