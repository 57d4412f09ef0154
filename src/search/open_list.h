// The open list of the box search: entries (f, g, state id) with f = h + g
// for a whole heuristic h, taken out least first by (f, g) and then by id.
//
// Entries with equal (f, g) form a bucket: a list of bare state ids in one
// shared node pool, newest first, so a push is one pool append. When a bucket
// of several ids comes to the front they are copied to a run buffer and
// sorted once; ids pushed into the front bucket meanwhile go to a small heap
// beside the run, and a push below the front puts the front's rest back into its list.
// The least entry therefore always comes out first, while the common case
// costs an append per push and a sequential read per pop.
//
// Buckets are found in one of two layouts, chosen per search:
// - Levels, while every g is a whole number: f and h are then whole too, and
//   a bucket is addressed directly by (f mod 64, h) in a ring of 64 f levels
//   starting at the least live f. A bit per bucket, a summary word per level
//   and one word over the levels find the least bucket, that is the least f
//   and, within it, the largest h (the least g), with a few bit scans.
// - Pairs, for any other keys (fractions, huge values, infinities, an f span
//   of 64 or more, h of 4096 or more): buckets by the exact (f, g) bits in an
//   open-addressing map, ordered in a binary heap by (f, g).
// Each search starts in levels; the first push that does not fit moves every
// entry to pairs for the rest of the search, which keeps the order exact. A
// search whose moves all cost a whole number of at least 1 says so in
// reset(), and pushes through push_rising(), which needs only the ring test.
// Nothing is allocated once the buffers have grown to the largest search.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "grid/types.h"

namespace qv::search_detail {

// An array of trivially copyable T in memory of the C allocator, so that it
// can come zeroed (calloc: large blocks are demand-zero pages) and grow by
// realloc, which moves large blocks by remapping their pages instead of
// copying them.
template <class T>
struct CArray {
    static_assert(std::is_trivially_copyable_v<T>);
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> mem;

    T* get() const { return mem.get(); }
    T& operator[](size_t i) const { return mem.get()[i]; }
    explicit operator bool() const { return static_cast<bool>(mem); }
    // n zeroed elements.
    void zeroed(size_t n) {
        T* p = static_cast<T*>(std::calloc(n, sizeof(T)));
        if (!p) throw std::bad_alloc();
        mem.reset(p);
    }
    // Room for n elements; the first ones keep their values, the new ones
    // are left as they come.
    void resize(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        T* p = static_cast<T*>(std::realloc(mem.get(), n * sizeof(T)));
        if (!p) throw std::bad_alloc();
        (void)mem.release();
        mem.reset(p);
    }
};

inline constexpr uint32_t kNoId = std::numeric_limits<uint32_t>::max();

// Maps doubles (not NaN) onto unsigned integers of the same order. -0.0 would
// sort below +0.0, but no cost or f value is ever -0.0: every one is a sum
// whose first term is +0.0, 1.0 or 2.0, and a sum is -0.0 only when both of
// its terms are.
inline uint64_t order_key(double x) {
    uint64_t u = std::bit_cast<uint64_t>(x);
    return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}

// True, with w = x, when x is a whole number that int64_t holds.
inline bool whole_number(double x, int64_t& w) {
#if defined(__SSE2__) || defined(_M_X64)
    // Truncates; out of range and NaN give INT64_MIN, which converts back to
    // -2^63 and so equals x only when x is exactly that.
    w = _mm_cvttsd_si64(_mm_set_sd(x));
    return static_cast<double>(w) == x;
#else
    if (!(std::fabs(x) < 0x1p63)) return false;
    w = static_cast<int64_t>(x);
    return static_cast<double>(w) == x;
#endif
}

// Sorts a few ids in place.
inline void insertion_sort_ids(uint32_t* a, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        uint32_t x = a[i];
        size_t j = i;
        for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// Sorts ids that are nearly in order: each id out of order is moved down
// past the larger ones before it. The largest id so far stays in a register,
// so an id already in place costs one comparison and no store.
inline void settle_ids(uint32_t* a, size_t n) {
    uint32_t top = a[0];
    const auto settle = [a](size_t i, uint32_t x, uint32_t above) {
        a[i] = above;
        size_t j = i - 1;
        for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
        a[j] = x;
    };
    size_t i = 1;
    for (; i + 2 <= n; i += 2) {
        const uint32_t x = a[i], y = a[i + 1];
        if (x < top) [[unlikely]] {
            settle(i, x, top);
            if (y < top) settle(i + 1, y, top);
            else top = y;
        } else if (y < x) [[unlikely]] {
            settle(i + 1, y, x);
            top = x;
        } else {
            top = y;
        }
    }
    if (i < n && a[i] < top) settle(i, a[i], top);
}

// The least and the greatest of a[0, n), n >= 1.
inline void id_range(const uint32_t* a, size_t n, uint32_t& lo, uint32_t& hi) {
#if defined(__SSE2__) || defined(_M_X64)
    if (n >= 8) {
        // Eight ids a step, their top bit flipped so that signed comparisons
        // order them as unsigned ones: one comparison orders the two halves
        // lane by lane, and two more fold the lesser into `least` and the
        // greater into `most`. The last step overlaps the one before it when
        // n is not a multiple of eight.
        const __m128i flip = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
        const auto load = [&](size_t i) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), flip);
        };
        // x where `take` is set, else y.
        const auto pick = [](__m128i take, __m128i x, __m128i y) {
            return _mm_xor_si128(y, _mm_and_si128(take, _mm_xor_si128(x, y)));
        };
        __m128i least = load(0), most = least;
        const auto add = [&](size_t i) {
            const __m128i x = load(i), y = load(i + 4);
            const __m128i swap = _mm_and_si128(_mm_cmpgt_epi32(x, y), _mm_xor_si128(x, y));
            const __m128i less = _mm_xor_si128(x, swap), more = _mm_xor_si128(y, swap);
            least = pick(_mm_cmplt_epi32(less, least), less, least);
            most = pick(_mm_cmpgt_epi32(more, most), more, most);
        };
        for (size_t i = 0; i + 8 <= n; i += 8) add(i);
        add(n - 8);
        alignas(16) uint32_t l4[4], m4[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(l4), _mm_xor_si128(least, flip));
        _mm_store_si128(reinterpret_cast<__m128i*>(m4), _mm_xor_si128(most, flip));
        lo = std::min(std::min(l4[0], l4[1]), std::min(l4[2], l4[3]));
        hi = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
        return;
    }
#endif
    lo = hi = a[0];
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, a[i]);
        hi = std::max(hi, a[i]);
    }
}

// Sorts the ids of a bucket. Buckets are mostly short and sorted by
// insertion, which for fewer than kSpread ids beats a comparison sort; big
// ones (long searches have buckets of hundreds of ids spread over the
// window, pushed as a few dozen ascending runs) are spread by their leading bits into groups
// of two to four ids each, in order of the groups, and then settled, which
// moves about one id in three. That is much cheaper than comparison sorting.
// The buffers grow to the largest bucket and are kept.
struct IdSorter {
    static constexpr size_t kSpread = 32;  // spread by leading bits from this
    // A group of this many ids or more is sorted on its own before the ids
    // are settled, so that ids crowded into few groups cost no more than a
    // comparison sort.
    static constexpr uint32_t kCrowded = 32;
    static_assert(std::has_single_bit(kCrowded));

    std::unique_ptr<uint32_t[]> tmp, count;
    size_t tmp_cap = 0, count_cap = 0;

    // Sorts a[0, n) and returns where the sorted ids are: a itself, or for a
    // big bucket the sorter's own buffer, valid until the next call. The
    // ids in a may be reordered either way.
    const uint32_t* sort(uint32_t* a, size_t n) {
        if (n < kSpread) {
            insertion_sort_ids(a, n);
            return a;
        }
        return spread_sort(a, n);
    }

    // sort() that leaves the sorted ids in a.
    void sort_in_place(uint32_t* a, size_t n) {
        const uint32_t* sorted = sort(a, n);
        if (sorted != a) std::memcpy(a, sorted, n * sizeof(uint32_t));
    }

    [[gnu::noinline]] const uint32_t* spread_sort(const uint32_t* a, size_t n) {
        uint32_t lo, hi;
        id_range(a, n, lo, hi);
        // The least shift that leaves at most n / 2 groups: that many or
        // half as many hold ids, two to four in each when they are even.
        // Id x goes to group (x >> shift) - (lo >> shift), one more group at
        // most; its count is addressed from a base moved back by lo >> shift,
        // which spares the subtraction per id.
        const uint32_t span = hi - lo;
        const int shift = std::bit_width(span / static_cast<uint32_t>(n / 2));
        const size_t groups = (hi >> shift) - (lo >> shift) + 1;
        if (tmp_cap < n) {
            tmp.reset();
            tmp = std::make_unique_for_overwrite<uint32_t[]>(n);
            tmp_cap = n;
        }
        if (count_cap < groups) {
            count.reset();
            count = std::make_unique_for_overwrite<uint32_t[]>(groups);
            count_cap = groups;
        }
        uint32_t* const c = count.get();
        uint32_t* const t = tmp.get();
        std::fill(c, c + groups, 0u);
        const uintptr_t base = reinterpret_cast<uintptr_t>(c) - uintptr_t{lo >> shift} * sizeof(uint32_t);
        const auto group = [base, shift](uint32_t x) -> uint32_t& {
            return *reinterpret_cast<uint32_t*>(base + uintptr_t{x >> shift} * sizeof(uint32_t));
        };
        // Two ids a step in the count and scatter passes, which halves their
        // loop overhead.
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            ++group(a[i]);
            ++group(a[i + 1]);
        }
        if (i < n) ++group(a[i]);
        // c[k] becomes the start of group k; `any` has every bit of every
        // count, so it reaches kCrowded only when a group does.
        uint32_t any = 0, start = 0;
        for (size_t k = 0; k < groups; ++k) {
            const uint32_t m = c[k];
            any |= m;
            c[k] = start;
            start += m;
        }
        for (i = 0; i + 2 <= n; i += 2) {
            const uint32_t x = a[i], y = a[i + 1];
            t[group(x)++] = x;
            t[group(y)++] = y;
        }
        if (i < n) t[group(a[i])++] = a[i];
        // Now c[k] is the end of group k.
        if (any >= kCrowded) {
            start = 0;
            for (size_t k = 0; k < groups; ++k) {
                if (c[k] - start >= kCrowded) std::sort(t + start, t + c[k]);
                start = c[k];
            }
        }
        // Every id is in its group and groups are in order: only ids within
        // a group are out of order.
        settle_ids(t, n);
        return t;
    }
};

// One (f, g) pair of the pairs layout. Its state ids form a singly linked
// list in the node pool, newest first. A bucket put back by suspend_front was
// pushed in ascending order; when nothing was pushed after (sorted == count)
// it is served without sorting.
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
static_assert(sizeof(PoolNode) == 8 && offsetof(PoolNode, next) == 4);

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

// An entry of the levels layout, as moved into the pairs layout.
struct LevelEntry {
    int64_t f;
    uint32_t h, state;
};

struct OpenList {
    // Levels layout: ring slot s holds level f where f mod 64 == s, for f in
    // [fbase, fbase + 64). Bucket (s, h) starts its list at
    // level_head[h * 64 + s], and is empty when that head is below pool_base
    // (see pool_base); only the first head_rows rows of h are in use.
    // Bit h % 64 of level_words[(h / 64) * 64 + s] is set while the bucket
    // is not empty, bit w of level_sum[s] while word w of slot s is not zero,
    // bit s of level_mask while slot s has a bucket. A bucket that becomes
    // the front is emptied. A narrow search (every h below 64, as in small
    // windows) uses only word 0 of each slot and leaves level_sum zero: its
    // sum would be 1 for every slot with a bucket.
    static constexpr uint32_t kLevels = 64;
    static constexpr uint32_t kHeights = 4096;  // h below this
    static constexpr uint32_t kWords = kHeights / 64;
    // The least live f is never further than this from zero, so that f, g
    // and h + g stay exact as doubles.
    static constexpr int64_t kLevelRange = int64_t{1} << 50;
    static constexpr int64_t kNoFront = std::numeric_limits<int64_t>::min();

    // kRisingLevels: levels, with the keys of push_rising() promised (see
    // reset); kLevelsMode: levels, each g tested; kPairs: pairs for the rest
    // of the search, with fbase at kPairsBase, so that no f passes the ring
    // test of push_rising().
    static constexpr uint8_t kRisingLevels = 0, kLevelsMode = 1, kPairs = 2;
    static constexpr int64_t kPairsBase = int64_t{1} << 62;
    uint8_t mode = kLevelsMode;
    int64_t fbase = 0;  // no live entry has f below it
    uint32_t head_rows = 0;
    // The rows of h this search places without growing them: 64 when narrow
    // (reset's promise keeps every h below), else head_rows.
    uint32_t row_limit = 0;
    bool narrow = false;
    // `narrow`, known to the caller as N (1 or 0) or tested (N = -1).
    template <int N>
    bool is_narrow() const {
        assert(N < 0 || narrow == (N == 1));
        return N < 0 ? narrow : N == 1;
    }
    uint64_t level_mask = 0;
    uint64_t level_sum[kLevels] = {};
    // Both come zeroed, which is an empty head and no bit, for every row (see
    // add_head_rows).
    CArray<uint64_t> level_words;
    CArray<uint32_t> level_head;
    // g of the front bucket of the levels layout, which lies at f = fbase,
    // or kNoFront without one. A push of a larger g cannot come before it or
    // join it. A front whose ids have all been taken out keeps its g until a
    // push that reads it (level_push) finds it drained: the pop of the next
    // bucket needs no test of it, and front_has_ids() tells a drained front
    // from a live one. Only a live front's g decides anything.
    int64_t front_g = kNoFront;
    std::vector<LevelEntry> moved;
    // The front's ids as taken from its list, around level_run[pool_n]
    // (see open_level_front); never initialised beyond what is written.
    std::unique_ptr<uint32_t[]> level_run;
    size_t level_run_cap = 0;
    // Ids of a new front that are sorted as they are read.
    static constexpr size_t kSortedRead = 24;
    // The ids of the last front opened. A search's fronts are mostly all
    // small or all big, so after one of kBigFront ids or more the next is
    // read plainly and sorted at once (see open_big_front); the order is
    // exact either way.
    static constexpr uint32_t kBigFront = 32;
    uint32_t last_front = 0;

    // Pairs layout.
    std::vector<Bucket> buckets;
    uint32_t n_buckets = 0;
    size_t bucket_limit = 0;     // buckets.size(), kept to spare a division per new bucket
    size_t slot_limit = 0;       // slots.size() / 2: the most buckets before the map grows
    std::vector<BucketRef> bucket_heap;  // a binary min-heap in its first heap_n nodes
    size_t heap_n = 0;
    std::vector<BucketSlot> slots;
    uint32_t gen = 0;  // generation of the slot map: a slot is live when its stamp equals it
    size_t slot_mask = 0, slot_count = 0;
    unsigned slot_shift = 58;
    uint32_t front = kNoId;  // the front bucket of the pairs layout
    uint64_t front_fk = 0, front_gk = 0;

    // Both layouts: the nodes of a search are numbered from pool_base up,
    // and node k is nodes[k], held in pool[k - pool_base]; pool_n is the next
    // number, pool_end the first without room. pool is grown, never shrunk,
    // and never initialised beyond what is written.
    //
    // Each search numbers its nodes on from where the last one stopped, so a
    // bucket head left over from an earlier search is below pool_base and
    // reads as empty: the heads need no clearing between searches. A
    // popped bucket's head is set to kNoHead, which is below every pool_base;
    // a list of the levels layout ends at the first number below pool_base,
    // one of the pairs layout at kNoId. Once the numbers pass kRenumber the
    // heads are cleared and numbering starts over; then every number stays
    // below kRenumber + the largest pool, 2^31, and so below kNoId.
    static constexpr uint32_t kNoHead = 0;
    static constexpr uint32_t kRenumber = uint32_t{1} << 30;
    CArray<PoolNode> pool;
    PoolNode* nodes = nullptr;
    uint32_t pool_base = kNoHead + 1;
    uint32_t pool_n = kNoHead + 1;
    uint32_t pool_end = kNoHead + 1;
    uint32_t pool_cap = 0;
    // The most push_rising() calls between two pops (see reset), 0 when the
    // search may not use it. Such a push appends its node without a room
    // test: every slow path that pops without one may follow (reset, a pop
    // that opens a front, finds a single id or none, or takes a late id, and
    // a front put back) first makes room for push_room nodes for each pop
    // up to the next slow path, counting the one in progress.
    uint32_t push_room = 0;
    // The front bucket once its ids are taken out: run_buf (pairs), or
    // level_run or the sorter's buffer (levels), holds them sorted, run is
    // the next one, run_stop the end. pop() reads them
    // directly while run != run_end; run_end is cut back to run while `late`
    // (a min-heap of ids pushed into the front bucket) is not empty.
    std::vector<uint32_t> run_buf, late;
    const uint32_t* run = nullptr;
    const uint32_t* run_end = nullptr;
    const uint32_t* run_stop = nullptr;
    double run_g = 0.0;
    IdSorter sorter;

    // Empties the list for a new search, keeping its capacity. Must be called
    // before the first push. `rising` allows push_rising() for this search:
    // the caller promises that every g is a whole number of magnitude below
    // 2^52, every h at most h_max, and every push made after a pop has a g
    // above that of the entry taken out last, as when every move costs at
    // least 1, and that at most max_pushes push_rising() calls come after
    // reset() or a pop before the next pop. A push then needs only the ring
    // test; keys that fall outside the ring still take the general path.
    // With h_max of kHeights or more, which the levels have no rows for,
    // the list keeps the pairs layout from the start.
    void reset(bool rising = false, uint32_t h_max = 0, uint32_t max_pushes = 0) {
        if (!level_head) {
            level_words.zeroed(size_t{kWords} * kLevels);
            level_head.zeroed(size_t{kHeights} * kLevels);
        }
        clear_levels();
        if (pool_n > kRenumber) {
            std::fill(level_head.get(), level_head.get() + size_t{head_rows} * kLevels, kNoHead);
            pool_n = kNoHead + 1;
        }
        set_pool_base(pool_n);
        again = late_pushes = 0;
        // Heuristics past the rows: the pairs layout from the start.
        const bool tall = rising && h_max >= kHeights;
        if (rising && !tall && h_max >= head_rows) add_head_rows(h_max);
        narrow = rising && h_max < 64;
        row_limit = narrow ? 64 : head_rows;
        mode = rising ? kRisingLevels : kLevelsMode;
        push_room = rising ? max_pushes : 0;
        fbase = 0;
        front_g = kNoFront;
        front = kNoId;
        late.clear();
        run = run_end = run_stop = nullptr;
        if (tall) enter_pairs();
        make_push_room(1);
    }

    // Pushes (f = h + g, g, state); f is computed as the search computes it.
    [[gnu::always_inline]] void push(double g, uint32_t h, uint32_t state) { push_other(g, h, state); }

    // push() for a search that made reset()'s promise. A key inside the ring
    // joins its bucket at once: it cannot join or precede the front, which
    // has a smaller g, and its h has a row. In the pairs layout fbase is far
    // out, so every key goes on to the general path.
    // N: 1 when the list is narrow, 0 when it is not, -1 to test `narrow`
    // (the caller may know it for the whole search: it is set by reset).
    template <int N = -1>
    [[gnu::always_inline]] void push_rising(double g, uint32_t h, uint32_t state) {
        assert(mode == kPairs || (mode == kRisingLevels && h < row_limit));
        // g is whole and far inside int64_t: truncation is exact.
        const int64_t gi = static_cast<int64_t>(g);
        assert(static_cast<double>(gi) == g && (front_g == kNoFront || !front_has_ids() || gi > front_g));
        const uint64_t f = static_cast<uint64_t>(gi) + h;
        if (f - static_cast<uint64_t>(fbase) < kLevels) [[likely]] {
            level_add<true, N>(static_cast<uint32_t>(f) & (kLevels - 1), h, state);
            return;
        }
        push_other(g, h, state);
    }

    // Takes out the least entry and returns its state, its g left in run_g;
    // -1 when the open list is empty. Nothing goes through memory but the
    // list's own fields, so the caller can keep both in registers.
    // Inline: the pop of a new bucket is written into the caller, which
    // spares a call for each bucket where most buckets hold one id (small
    // windows); where buckets are big it is called, as it then comes seldom
    // and would only crowd the caller's registers.
    template <bool Inline = false, int N = -1>
    [[gnu::always_inline]] int64_t take() {
        if (run != run_end) return *run++;
        // The pairs layout keeps no bucket in the levels: its pops come
        // through the test for empty levels (see pop_levels_inline).
        return Inline ? pop_levels_inline<N>() : pop_levels();
    }
    // A state that take() returns soon, for prefetching: the one after next
    // while the run has it, else the next; kNoId when the run is spent.
    uint32_t upcoming() const { return run_end - run > 1 ? run[1] : run != run_end ? run[0] : kNoId; }
    // take() for callers that want both at once; false when empty.
    bool pop(double& g, uint32_t& state) {
        const int64_t k = take();
        if (k < 0) return false;
        state = static_cast<uint32_t>(k);
        g = run_g;
        return true;
    }

    // Every push that the inline test does not place.
    [[gnu::noinline]] void push_other(double g, uint32_t h, uint32_t state) {
        if (mode == kPairs) {
            pair_add(static_cast<double>(h) + g, g, state);
            return;
        }
        int64_t gi;
        if (whole_number(g, gi) && level_place(gi, h, state)) return;
        level_push_slow(g, h, state);
    }

    // Adds (g = gi, h, state) to its bucket when the ring holds it as it
    // stands and it comes after the front; false otherwise.
    [[gnu::always_inline]] bool level_place(int64_t gi, uint32_t h, uint32_t state) {
        // Unsigned, so that keys below fbase or far out wrap instead of
        // overflowing; they fail the range test.
        const uint64_t f = static_cast<uint64_t>(gi) + h;
        if (f - static_cast<uint64_t>(fbase) < kLevels && h < row_limit && gi > front_g) [[likely]] {
            level_add(static_cast<uint32_t>(f) & (kLevels - 1), h, state);
            return true;
        }
        return false;
    }

    // ---- shared by both layouts ----

    // Roomy: room was made for this node (see push_room).
    template <bool Roomy = false>
    uint32_t add_node(uint32_t state, uint32_t next) {
        const uint32_t n = pool_n;
        if (!Roomy && n == pool_end) grow_pool(1);
        nodes[n] = PoolNode{state, next};
        pool_n = n + 1;
        return n;
    }
    // The nodes in use, numbered from pool_base.
    uint32_t pool_used() const { return pool_n - pool_base; }
    // The pushes since reset(): each appended a node, or went to `late`.
    // `again` counts the nodes appended for entries pushed before (a front
    // put back, the move to pairs).
    uint64_t pushes() const { return uint64_t{pool_used()} - again + late_pushes; }
    uint64_t again = 0, late_pushes = 0;
    void set_pool_base(uint32_t base) {
        pool_base = base;
        pool_end = base + pool_cap;
        // Node k at pool[k - base], the offset taken out once here.
        nodes = reinterpret_cast<PoolNode*>(reinterpret_cast<uintptr_t>(pool.get()) - uintptr_t{base} * sizeof(PoolNode));
    }
    // Room for push_room nodes for each of `pops` pops.
    void make_push_room(size_t pops) {
        if (!has_push_room(pops)) [[unlikely]] grow_pool(uint64_t{push_room} * pops);
    }
    bool has_push_room(size_t pops) const { return pool_end - pool_n >= uint64_t{push_room} * pops; }
    // Room for at least `need` more nodes.
    [[gnu::noinline]] void grow_pool(uint64_t need) {
        // Node numbers must stay below kNoId (see kRenumber).
        uint64_t cap = std::max<uint64_t>(1024, uint64_t{pool_cap} * 2);
        while (cap < pool_used() + need) cap *= 2;
        if (cap > uint64_t{1} << 31) throw std::bad_alloc();
        pool.resize(cap);
        pool_cap = static_cast<uint32_t>(cap);
        set_pool_base(pool_base);
    }

    // An id for the front bucket: kept beside its sorted run.
    [[gnu::noinline]] void push_late(uint32_t state) {
        ++late_pushes;
        late.push_back(state);
        std::push_heap(late.begin(), late.end(), std::greater<uint32_t>());
        run_end = run;
    }

    // The next id of a front bucket that has late ids (its g is run_g); out
    // of line, so that the pops that find none stay small.
    [[gnu::noinline]] int64_t take_late() {
        uint32_t state;
        if (run != run_stop && *run < late.front()) {
            state = *run++;
        } else {
            std::pop_heap(late.begin(), late.end(), std::greater<uint32_t>());
            state = late.back();
            late.pop_back();
        }
        run_end = late.empty() ? run_stop : run;
        make_push_room(static_cast<size_t>(run_end - run) + 1);
        return state;
    }

    bool front_has_ids() const { return run != run_stop || !late.empty(); }

    void close_front() {
        run = run_end = run_stop = nullptr;
        late.clear();
    }

    // Makes the list at pool node k the front (run_buf) and takes out its
    // least id; `sorted` says the list holds the ids newest first in
    // descending order.
    void open_front(uint32_t k, uint32_t count, bool sorted, double g, uint32_t& state) {
        // The list runs newest first: filled from the back, the buffer holds
        // the ids in push order.
        run_buf.resize(count);
        uint32_t* out = run_buf.data() + count;
        for (; k != kNoId; k = nodes[k].next) *--out = nodes[k].state;
        if (!sorted) sorter.sort_in_place(run_buf.data(), count);
        run_g = g;
        run = run_buf.data();
        run_stop = run_end = run + count;
        state = *run++;
    }

    // ---- levels layout ----

    uint32_t level_slot(int64_t f) const { return static_cast<uint32_t>(static_cast<uint64_t>(f) & (kLevels - 1)); }
    // Offset from fbase of the least and the greatest level with a live
    // bucket; level_mask must not be zero.
    uint32_t lowest_level() const {
        return static_cast<uint32_t>(std::countr_zero(std::rotr(level_mask, static_cast<int>(level_slot(fbase)))));
    }
    uint32_t highest_level() const {
        return 63u - static_cast<uint32_t>(std::countl_zero(std::rotr(level_mask, static_cast<int>(level_slot(fbase)))));
    }

    // Adds to bucket (slot, h); h < row_limit. Roomy: see add_node.
    template <bool Roomy = false, int N = -1>
    [[gnu::always_inline]] void level_add(uint32_t slot, uint32_t h, uint32_t state) {
        uint32_t* const head = &level_head[size_t{h} * kLevels + slot];
        const uint32_t next = *head;
        *head = add_node<Roomy>(state, next);
        if (next < pool_base) {
            // Bucket (slot, h) from its head's place: nothing but the
            // address stays live across the append.
            const size_t at = static_cast<size_t>(head - level_head.get());
            mark_bucket<N>(static_cast<uint32_t>(at % kLevels), static_cast<uint32_t>(at / kLevels));
        }
    }

    template <int N = -1>
    void mark_bucket(uint32_t slot, uint32_t h) {
        if (is_narrow<N>()) {
            level_words[slot] |= uint64_t{1} << h;
        } else {
            const uint32_t w = h >> 6;
            level_words[size_t{w} * kLevels + slot] |= uint64_t{1} << (h & 63);
            level_sum[slot] |= uint64_t{1} << w;
        }
        level_mask |= uint64_t{1} << slot;
    }
    // The words in use of a slot that has a bucket, as a bit per word.
    uint64_t slot_words(uint32_t slot) const { return narrow ? 1 : level_sum[slot]; }

    // Makes rows of h up to at least h usable: their heads empty, and their
    // words, 64 rows to a word, zero.
    // Rows past head_rows are never written, so they are as calloc left
    // them: every head kNoHead and every word zero.
    void add_head_rows(uint32_t h) {
        static_assert(kNoHead == 0);
        head_rows = std::min(kHeights, (h + 64) & ~63u);
    }

    // Called without a front, so nothing in level_run is kept.
    [[gnu::noinline]] void grow_level_run() {
        level_run.reset();
        level_run = std::make_unique_for_overwrite<uint32_t[]>(size_t{pool_cap} + kSortedRead);
        level_run_cap = size_t{pool_cap} + kSortedRead;
    }

    // Clears the bits of every bucket. Their heads stay as they are: the
    // next search's pool_base leaves them below it, and a search that
    // leaves the levels layout does not come back to it.
    void clear_levels() {
        uint64_t* const words = level_words.get();
        for (uint64_t m = level_mask; m; m &= m - 1) {
            const uint32_t s = static_cast<uint32_t>(std::countr_zero(m));
            uint64_t ws = slot_words(s);
            level_sum[s] = 0;
            // Most often only the first word, of h below 64, is in use.
            if (ws == 1) {
                words[s] = 0;
                continue;
            }
            for (; ws; ws &= ws - 1) words[static_cast<size_t>(std::countr_zero(ws)) * kLevels + s] = 0;
        }
        level_mask = 0;
    }

    uint32_t front_h() const { return static_cast<uint32_t>(fbase - front_g); }

    // Puts the front's remaining ids back into their bucket (fbase, h).
    void suspend_level_front() {
        const uint32_t h = front_h(), slot = level_slot(fbase);
        again += static_cast<uint64_t>(run_stop - run) + late.size();
        for (const uint32_t* p = run; p != run_stop; ++p) level_add(slot, h, *p);
        for (uint32_t id : late) level_add(slot, h, id);
        close_front();
        front_g = kNoFront;
        make_push_room(1);  // for the pushes left before the next pop
    }

    // A push that the inline test does not place in the ring as it stands.
    [[gnu::noinline]] void level_push_slow(double g, uint32_t h, uint32_t state) {
        int64_t gi;
        if (whole_number(g, gi) && h < kHeights && gi > -kLevelRange && gi < kLevelRange) {
            if (h >= row_limit) {
                // Only a search without the promise finds a taller h; it is
                // never narrow.
                assert(!narrow);
                add_head_rows(h);
                row_limit = head_rows;
            }
            if (level_push(gi + h, h, state)) return;
        }
        leave_levels();
        pair_push(static_cast<double>(h) + g, g, state);
    }

    // Places (f, h, state) by moving the ring or the front as needed; false
    // when the live levels would span 64 or more.
    bool level_push(int64_t f, uint32_t h, uint32_t state) {
        if (front_g != kNoFront && !front_has_ids()) {
            close_front();
            front_g = kNoFront;
        }
        const bool front_live = front_g != kNoFront;
        if (!front_live && level_mask == 0) {
            fbase = f;  // empty: the ring starts here
        } else if (f < fbase) {
            // The new least level; the front, at fbase, is no longer least.
            const int64_t top = fbase + (level_mask ? highest_level() : 0);
            if (top - f >= kLevels) return false;
            if (front_live) suspend_level_front();
            fbase = f;
        } else if (f - fbase >= kLevels) {
            if (front_live) return false;
            fbase += lowest_level();  // levels below may have emptied
            if (f - fbase >= kLevels) return false;
        } else if (front_live && f == fbase) {
            if (h == front_h()) {
                push_late(state);
                return true;
            }
            if (h > front_h()) suspend_level_front();  // a smaller g at the front's f
        }
        if (fbase <= -kLevelRange || fbase >= kLevelRange) return false;
        level_add(level_slot(f), h, state);
        return true;
    }

    // The pop once the front's run is spent. The pop of a bucket of one id
    // keeps to the registers a call may clobber, so that as a call it saves
    // none: a bucket of several ids and an empty list are finished out of
    // line. Late ids exist only while a front has ids left, in either
    // layout, and are taken first. The pairs layout's other pops go to
    // pop_no_level: it keeps level_mask at 0 (leave_levels and reset clear
    // it, and no level bucket is added after).
    [[gnu::noinline]] int64_t pop_levels() { return pop_levels_inline(); }
    template <int N = -1>
    [[gnu::always_inline]] int64_t pop_levels_inline() {
        if (!late.empty()) return take_late();
        if (level_mask == 0) return pop_no_level();
        const int64_t fb = fbase + lowest_level();
        fbase = fb;
        const uint32_t slot = level_slot(fb);
        const uint32_t h = is_narrow<N>() ? take_narrow_bucket(slot) : take_bucket(slot);
        uint32_t& head = level_head[size_t{h} * kLevels + slot];
        const uint32_t k = head;
        head = kNoHead;
        const int64_t gi = fb - h;
        const double g = static_cast<double>(gi);
        if (nodes[k].next < pool_base) {  // a bucket of one id needs no run
            run_g = g;
            const uint32_t state = nodes[k].state;
            if (!has_push_room(1)) [[unlikely]] return pop_grown(state);
            return state;
        }
        return pop_front(k, gi, g);
    }
    // The pop when the levels hold no bucket: the pairs layout's, or none.
    [[gnu::noinline]] int64_t pop_no_level() {
        if (mode == kPairs) return pop_pairs();
        return pop_grown(-1);
    }
    // Returns k once there is room for the pushes before the next pop.
    [[gnu::noinline]] int64_t pop_grown(int64_t k) {
        make_push_room(1);
        return k;
    }
    // The least id of the bucket of several ids at pool node k, of g = gi,
    // which becomes the front.
    [[gnu::noinline]] int64_t pop_front(uint32_t k, int64_t gi, double g) {
        open_level_front(k, gi, g);
        return *run++;
    }

    // The largest h of a bucket in `slot`, its bit cleared. Narrow: one word.
    [[gnu::always_inline]] uint32_t take_narrow_bucket(uint32_t slot) {
        uint64_t& word = level_words[slot];
        if (word == 0) __builtin_unreachable();  // the slot has a bucket
        const uint32_t b = 63u - static_cast<uint32_t>(std::countl_zero(word));
        word &= ~(uint64_t{1} << b);
        if (word == 0) level_mask &= ~(uint64_t{1} << slot);
        return b;
    }
    [[gnu::always_inline]] uint32_t take_bucket(uint32_t slot) {
        const uint64_t sum = level_sum[slot];
        if (sum == 0) __builtin_unreachable();  // the slot has a bucket
        const uint32_t w = 63u - static_cast<uint32_t>(std::countl_zero(sum));
        uint64_t& word = level_words[size_t{w} * kLevels + slot];
        if (word == 0) __builtin_unreachable();  // so has the word
        const uint32_t b = 63u - static_cast<uint32_t>(std::countl_zero(word));
        word &= ~(uint64_t{1} << b);
        if (word == 0) {
            const uint64_t rest = sum & ~(uint64_t{1} << w);
            level_sum[slot] = rest;
            if (rest == 0) level_mask &= ~(uint64_t{1} << slot);
        }
        return w * 64 + b;
    }

    // Makes the bucket whose list starts at pool node k, of several ids and
    // g = gi, the front: its ids sorted in the run. Part of pop_levels, which
    // is already out of the search loop.
    [[gnu::always_inline]] void open_level_front(uint32_t k, int64_t gi, double g) {
        // The list runs newest first. Its first kSortedRead ids are sorted
        // as they are read, in a run that grows either way from `mid`: an
        // id goes in front when it is the least so far and at the back when
        // it is the greatest, which is most of them, since the pushes into
        // a bucket mostly rise or mostly fall. Most buckets end there; the
        // rest of a longer one is read plainly in front of the run and the
        // whole sorted at once, since sorting a few hundred ids of several
        // rising runs one by one would cost far more. A bucket has at most
        // pool_used() ids, so the buffer holds them all before `mid` and up
        // to kSortedRead after it.
        if (level_run_cap < size_t{pool_used()} + kSortedRead) grow_level_run();
        uint32_t* const mid = level_run.get() + pool_used();
        uint32_t* lo = mid;
        uint32_t* hi = mid;
        if (last_front >= kBigFront) {
            open_big_front(k, gi, g);
            return;
        }
        uint32_t least = nodes[k].state, most = least;
        *hi++ = least;
        k = nodes[k].next;
        size_t left = kSortedRead - 1;
        do {
            const uint32_t x = nodes[k].state;
            k = nodes[k].next;
            if (x <= least) {
                *--lo = x;
                least = x;
            } else if (x >= most) {
                *hi++ = x;
                most = x;
            } else {
                // The smaller ids move one place towards the front; `most`
                // stops the scan.
                uint32_t* p = --lo;
                for (; p[1] < x; ++p) p[0] = p[1];
                *p = x;
            }
        } while (k >= pool_base && --left != 0);
        const uint32_t* sorted = lo;
        if (k >= pool_base) {
            for (; k >= pool_base; k = nodes[k].next) *--lo = nodes[k].state;
            sorted = sorter.sort(lo, static_cast<size_t>(hi - lo));
        }
        set_level_front(sorted, static_cast<uint32_t>(hi - lo), gi, g);
    }
    // Makes the n sorted ids from `sorted` on the front, of g = gi.
    void set_level_front(const uint32_t* sorted, uint32_t n, int64_t gi, double g) {
        last_front = n;
        run_g = g;
        run = sorted;
        run_stop = run_end = sorted + n;
        front_g = gi;
        make_push_room(n);  // a pop for each id
    }

    // open_level_front() for a bucket expected to be big: its ids read in
    // push order and sorted at once.
    [[gnu::noinline]] void open_big_front(uint32_t k, int64_t gi, double g) {
        uint32_t* const hi = level_run.get() + pool_used();
        uint32_t* lo = hi;
        for (; k >= pool_base; k = nodes[k].next) *--lo = nodes[k].state;
        const uint32_t n = static_cast<uint32_t>(hi - lo);
        set_level_front(sorter.sort(lo, n), n, gi, g);
    }

    // Moves every entry to the pairs layout, which takes every later push of
    // this search.
    [[gnu::noinline]] void leave_levels() {
        moved.clear();
        if (front_g != kNoFront) {
            const uint32_t h = front_h();
            for (const uint32_t* p = run; p != run_stop; ++p) moved.push_back({fbase, h, *p});
            for (uint32_t id : late) moved.push_back({fbase, h, id});
        }
        for (uint64_t m = level_mask; m; m &= m - 1) {
            const uint32_t s = static_cast<uint32_t>(std::countr_zero(m));
            const int64_t f = fbase + ((s - level_slot(fbase)) & (kLevels - 1));
            for (uint64_t ws = slot_words(s); ws; ws &= ws - 1) {
                const uint32_t w = static_cast<uint32_t>(std::countr_zero(ws));
                for (uint64_t bits = level_words[size_t{w} * kLevels + s]; bits; bits &= bits - 1) {
                    const uint32_t h = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
                    for (uint32_t k = level_head[size_t{h} * kLevels + s]; k >= pool_base; k = nodes[k].next)
                        moved.push_back({f, h, nodes[k].state});
                }
            }
        }
        clear_levels();
        close_front();
        front_g = kNoFront;
        enter_pairs();
        // Numbering goes on: the levels' heads of this search must stay
        // below the next search's pool_base.
        again += moved.size();
        for (const LevelEntry& e : moved) {
            const double g = static_cast<double>(e.f - e.h);
            pair_push(static_cast<double>(e.h) + g, g, e.state);
        }
    }

    // ---- pairs layout ----

    // The pairs layout for the rest of the search, empty.
    void enter_pairs() {
        mode = kPairs;
        push_room = 0;
        fbase = kPairsBase;
        reset_pairs();
    }

    void reset_pairs() {
        if (++gen == 0) {
            for (BucketSlot& sl : slots) sl.stamp = 0;
            gen = 1;
        }
        n_buckets = 0;
        heap_n = 0;
        slot_count = 0;
        front = kNoId;
        if (slots.empty()) {
            slots.assign(64, BucketSlot{0, 0, 0, 0});
            slot_mask = 63;
            slot_limit = 32;
            slot_shift = 58;
        }
    }

    size_t slot_of(uint64_t fb, uint64_t gb) const { return static_cast<size_t>(pair_hash(fb, gb) >> slot_shift); }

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

    [[gnu::noinline]] void pair_push(double f, double g, uint32_t state) { pair_add(f, g, state); }

    // Adds (f, g, state) to its bucket of the pairs layout.
    [[gnu::always_inline]] void pair_add(double f, double g, uint32_t state) {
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
        if (front != kNoId && (fk != front_fk ? fk < front_fk : gk < front_gk)) suspend_pair_front();
    }

    // A new least bucket: the front's remaining ids, run and late heap merged,
    // go back into its list in ascending order.
    void suspend_pair_front() {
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
        again += b.count;
        for (size_t i = pos; i < run_buf.size(); ++i) {
            b.head = add_node(run_buf[i], b.head);
        }
        b.sorted = b.count;
        front = kNoId;
        run = run_end = run_stop = nullptr;
    }

    [[gnu::noinline]] int64_t pop_pairs() {
        for (;;) {
            if (front != kNoId) {
                // Drained, since late ids were taken before (see
                // pop_levels_inline): it may be filled again later under the
                // same (f, g).
                buckets[front].queued = 0;
                heap_pop();
                front = kNoId;
                close_front();
            }
            if (heap_n == 0) return -1;
            const BucketRef top = bucket_heap[0];
            Bucket& b = buckets[top.id];
            if (b.count == 0) {
                b.queued = 0;
                heap_pop();
                continue;
            }
            const uint32_t head = b.head, count = b.count;
            const bool sorted = b.sorted == b.count;
            b.head = kNoId;
            b.count = b.sorted = 0;
            front = top.id;
            front_fk = top.fk;
            front_gk = top.gk;
            uint32_t state;
            open_front(head, count, sorted, b.g, state);
            return state;
        }
    }
};

}  // namespace qv::search_detail
