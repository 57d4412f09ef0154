// Cycle skipping for the box worker's reroute loop.
//
// Where a marker cannot be removed (two pins of different nets side by side)
// the loop keeps rerouting the same nets until each has been taken
// maze_end_iter times. The loop's future depends only on the queue (in
// order), the local route map, the marker count map (exact bits) and, through
// the comparisons with maze_end_iter, the reroute counts; the local delta is
// a function of the local route map. So once that state, counts left out,
// comes back exactly after P takes, the loop is periodic, and whole periods
// can be skipped by adding their count increments, as long as no count can
// reach the limit inside the skipped periods. A count that has already
// reached the limit stays there, so comparisons that refused a net keep
// refusing it; comparisons that let a net through keep doing so while its
// count stays below the limit, which the choice of the skip length ensures.
//
// Marker counts enter the comparison by what they can still do, not by their
// bits alone: the loop reads a count only through "count >= 0.5" and through
// later additions of 1.0 and multiplications by the decay d. So
// - a NaN count stays NaN and never marks a position (one class);
// - with d >= 1 a count >= 0.5 stays >= 0.5 forever (one class, "live");
// - with |d| <= 1 a count of magnitude below 2^-54 never reaches 0.5 and
//   turns into exactly 1.0 when 1.0 is added, like an absent entry, so it
//   counts as absent;
// - every other count is compared by its exact bits.
// Two states whose counts agree class by class have the same future.
//
// Repetition is found with Brent's method over a 64-bit fingerprint of the
// state per take; a fingerprint match is confirmed by a full comparison with
// the saved state before anything is skipped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "grid/types.h"
#include "store/store.h"

namespace qv {

// Marker counts by cell index (as a hash map by index would keep them: a
// cell off the grid whose index equals that of a cell on it shares its
// count). The cells of one box of positions, on every layer of the grid,
// are found through a table by position, others through a hash map; every
// count also lies in one array, in the order of first use, which is what a
// walk over them all reads (the cell indices in another beside it, so that
// scaling every count reads the counts alone).
class MarkerCounts {
public:
    // Empties the counts; the box is x0..x1, y0..y1 of an nx x ny x nz grid,
    // clipped to it (none when empty or larger than kBoxLimit cells).
    void reset(int32_t nx, int32_t ny, int32_t nz, int64_t x0, int64_t y0, int64_t x1, int64_t y1);
    static constexpr uint64_t kBoxLimit = uint64_t{1} << 20;

    // The count of cell index k, 0 when new.
    double& operator[](int64_t k) { return count_at(k, dense_slot(k)); }
    // The count of cell c of the grid given to reset(), 0 when new.
    double& at(const Cell& c) {
        // The box lies on the grid: a cell in it on one of the grid's layers
        // is the cell of its index.
        const int64_t slot = slot_in(c, x0_, y0_, static_cast<uint64_t>(w_), static_cast<uint64_t>(h_), static_cast<uint32_t>(nz_));
        if (slot == kNoSlot) [[unlikely]] {
            const int64_t k = cell_index(nx_, ny_, c);
            return count_at(k, dense_slot(k));
        }
        const uint32_t e = slot_entry_[static_cast<size_t>(slot)];
        if (e == 0) [[unlikely]]
            return count_at(cell_index(nx_, ny_, c), slot);
        return counts_[e - 1];
    }
    const double* find(int64_t k) const;
    // Adds 1.0 to the count of each of cells[from..] (as at()), in order,
    // and calls rose(c, v) for each whose count was not at least 0.5
    // before, with the count v after. rose must change neither the counts
    // nor the cells.
    template <class F>
    void add_one_each(const std::vector<Cell>& cells, size_t from, F&& rose) {
        // The box in locals, which rose() cannot change.
        const int64_t x0 = x0_, y0 = y0_;
        const uint64_t w = static_cast<uint64_t>(w_), h = static_cast<uint64_t>(h_);
        const uint32_t nz = static_cast<uint32_t>(nz_);
        const uint32_t* const table = slot_entry_.data();
        const Cell* const cell = cells.data();
        add_one_range(cell, std::min(from, cells.size()), cells.size(), [&](size_t i) -> uint32_t {
            const int64_t slot = slot_in(cell[i], x0, y0, w, h, nz);
            return slot != kNoSlot ? table[slot] : 0;
        }, rose);
    }
    // Whether the table by position covers x0..x0 + w - 1, y0..y0 + h - 1
    // (on every layer of the grid), laid out as slots of that box.
    bool table_is(int64_t x0, int64_t y0, int64_t w, int64_t h) const {
        return w_ != 0 && x0 == x0_ && y0 == y0_ && w == w_ && h == h_;
    }
    // add_one_each(cells, 0, rose) for the first slots.size() cells, given
    // with their places in the table (of a box table_is() confirms); returns
    // how many cells it took.
    template <class F>
    size_t add_one_each_at(const std::vector<uint32_t>& slots, const std::vector<Cell>& cells, F&& rose) {
        const uint32_t* const table = slot_entry_.data();
        const uint32_t* const place = slots.data();
        const size_t n = std::min(slots.size(), cells.size()), places = slot_entry_.size();
        add_one_range(cells.data(), 0, n, [&](size_t i) { return place[i] < places ? table[place[i]] : 0u; }, rose);
        return n;
    }
    template <class F>
    void for_each(F&& f) {
        for (size_t i = 0; i < counts_.size(); ++i) f(static_cast<const int64_t&>(cells_[i]), counts_[i]);
    }
    template <class F>
    void for_each(F&& f) const {
        for (size_t i = 0; i < counts_.size(); ++i) f(cells_[i], counts_[i]);
    }
    // Multiplies every count by d, and calls crossed(k, v) for each count v
    // of cell index k that was at least 0.5 before and is not after, or the
    // other way round, in the order of for_each. crossed must not change the
    // counts.
    template <class F>
    void scale(double d, F&& crossed) {
        double* const c = counts_.data();
        const size_t n = counts_.size();
        size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
        // Two counts at a time, four per step while four are left: the
        // products are those of one at a time.
        const __m128d half = _mm_set1_pd(0.5), by = _mm_set1_pd(d);
        const auto flips = [&](__m128d was, __m128d now) {
            return _mm_xor_pd(_mm_cmpge_pd(was, half), _mm_cmpge_pd(now, half));
        };
        for (; i + 4 <= n; i += 4) {
            const __m128d was0 = _mm_loadu_pd(c + i), now0 = _mm_mul_pd(was0, by);
            const __m128d was1 = _mm_loadu_pd(c + i + 2), now1 = _mm_mul_pd(was1, by);
            _mm_storeu_pd(c + i, now0);
            _mm_storeu_pd(c + i + 2, now1);
            if (_mm_movemask_pd(_mm_or_pd(flips(was0, now0), flips(was1, now1))) != 0) [[unlikely]] {
                const int flip = _mm_movemask_pd(flips(was0, now0)) | _mm_movemask_pd(flips(was1, now1)) << 2;
                for (int j = 0; j < 4; ++j)
                    if (flip >> j & 1) crossed(cells_[i + static_cast<size_t>(j)], c[i + static_cast<size_t>(j)]);
            }
        }
        for (; i + 2 <= n; i += 2) {
            const __m128d was = _mm_loadu_pd(c + i), now = _mm_mul_pd(was, by);
            _mm_storeu_pd(c + i, now);
            const int flip = _mm_movemask_pd(flips(was, now));
            if (flip != 0) [[unlikely]] {
                if (flip & 1) crossed(cells_[i], c[i]);
                if (flip & 2) crossed(cells_[i + 1], c[i + 1]);
            }
        }
#endif
        for (; i < n; ++i) {
            const bool was = c[i] >= 0.5;
            c[i] *= d;
            if (was != (c[i] >= 0.5)) crossed(cells_[i], c[i]);
        }
    }

private:
    // The loop of add_one_each and add_one_each_at over cells[from..to):
    // entry_of(i) is the table entry of cells[i], 0 for none or outside the
    // table, which at() then finds or makes. The arrays are read through
    // locals, which rose() cannot change; only at() can move the counts.
    template <class EntryOf, class F>
    void add_one_range(const Cell* cells, size_t from, size_t to, EntryOf&& entry_of, F& rose) {
        double* counts = counts_.data();
        for (size_t i = from; i < to; ++i) {
            const uint32_t e = entry_of(i);
            double* v;
            if (e != 0) [[likely]] {
                v = &counts[e - 1];
            } else {
                v = &at(cells[i]);
                counts = counts_.data();
            }
            const bool was = *v >= 0.5;
            *v += 1.0;
            if (!was) rose(cells[i], *v);
        }
    }
    static constexpr int64_t kNoSlot = -1;
    // The table slot of cell c in a table over the w x h positions from
    // (x0, y0) on nz layers, or kNoSlot outside it. One unsigned comparison
    // per axis: an offset below 0 wraps past the bound.
    static int64_t slot_in(const Cell& c, int64_t x0, int64_t y0, uint64_t w, uint64_t h, uint32_t nz) {
        const uint64_t dx = static_cast<uint64_t>(c.ix - x0), dy = static_cast<uint64_t>(c.iy - y0);
        if (static_cast<uint32_t>(c.layer) >= nz || dx >= w || dy >= h) return kNoSlot;
        return static_cast<int64_t>((static_cast<uint64_t>(c.layer) * h + dy) * w + dx);
    }
    // The table slot of the cell of index k, or kNoSlot.
    int64_t dense_slot(int64_t k) const;
    double& count_at(int64_t k, int64_t slot);

    int32_t nx_ = 0, ny_ = 0, nz_ = 0;
    int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
    std::vector<uint32_t> slot_entry_;  // by table slot: entry + 1, 0 for none
    HashMap<int64_t, uint32_t> other_;  // entries of the cells outside the box
    // The entries, in the order of first use: cell index and count.
    std::vector<int64_t> cells_;
    std::vector<double> counts_;
};
using RerouteCounts = HashMap<int32_t, int32_t>;

// Fingerprint parts. The route and marker parts are summed over entries, so
// they can be kept up to date entry by entry and do not depend on any
// iteration order.
uint64_t route_hash(int32_t net, const std::vector<Cell>& cells, const std::vector<Edge>& edges);
// Whether a count behaves exactly like an absent entry under decay d.
bool marker_count_blank(double count, double decay);
// A representative of the count's class under decay d (see above).
double marker_count_class(double count, double decay);
// 0 for a blank entry, so that sums skip it.
uint64_t marker_entry_hash(int64_t cell, double count, double decay);
uint64_t marker_counts_hash(const MarkerCounts& counts, double decay);
uint64_t loop_fingerprint(const std::vector<int32_t>& queue, size_t head, uint64_t local_hash, uint64_t marker_hash);

class CycleSkipper {
public:
    CycleSkipper(int32_t limit, double decay) : limit_(limit), decay_(decay) {}

    // Called at the top of every take with the current state. When the state
    // equals a saved one and whole periods can be skipped, adds their
    // increments to `counts` and returns the number of takes skipped.
    uint64_t step(uint64_t fingerprint, const std::vector<int32_t>& queue, size_t head, const LocalRouteMap& local,
                  const MarkerCounts& markers, RerouteCounts& counts);

private:
    void save(uint64_t fingerprint, const std::vector<int32_t>& queue, size_t head, const LocalRouteMap& local,
              const MarkerCounts& markers, const RerouteCounts& counts);
    bool same_as_saved(const std::vector<int32_t>& queue, size_t head, const LocalRouteMap& local,
                       const MarkerCounts& markers) const;
    // Whole periods that may be skipped given the counts now and one period
    // ago; 0 when some net comes too close to the limit.
    int64_t periods_to_skip(const RerouteCounts& counts) const;

    int32_t limit_;
    double decay_;
    bool saved_ = false;
    uint64_t since_save_ = 0, power_ = 1;
    uint64_t fp_ = 0;
    std::vector<int32_t> queue_;
    LocalRouteMap local_;
    MarkerCounts markers_;
    RerouteCounts counts_;
};

}  // namespace qv
