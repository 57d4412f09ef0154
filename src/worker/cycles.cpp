/*
 * Decides when the reroute loop has come back to an earlier state and moves its reroute counts
 * forward by whole periods. The hash functions reduce routes, marker counts and the waiting queue
 * to one 64-bit fingerprint, which the skipper compares on each take with that of its saved state.
 * Equal fingerprints lead to a full comparison, and only then are the counts advanced; queue,
 * routes and markers stay untouched, since they are the same after a whole period. The marker
 * count container keeps its values in one array, reached through a position table or a hash map.
 */
#include "worker/cycles.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qv {

namespace {

uint64_t fold(uint64_t h, uint64_t v) { return (h ^ v) * kHashMul; }

uint64_t cell_hash(const Cell& c) { return KeyHash<Cell>()(c); }

// Comparing bits lets a NaN match itself, which == would refuse, and keeps 0.0 apart from -0.0.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

uint64_t route_hash(int32_t net, const std::vector<Cell>& cells, const std::vector<Edge>& edges) {
    uint64_t h = mix64(static_cast<uint32_t>(net));
    // Each list is preceded by its length, so the hash also depends on where the cells end and the
    // edges begin. The fold depends on order, so the same cells in another order hash differently.
    h = fold(h, cells.size());
    for (const Cell& c : cells) h = fold(h, cell_hash(c));
    h = fold(h, edges.size());
    for (const Edge& e : edges) h = fold(fold(h, cell_hash(e.a)), cell_hash(e.b));
    return mix64(h);
}

bool marker_count_blank(double count, double decay) {
    // Doubles just below 1.0 are 2^-53 apart, so adding 1.0 to a value smaller than half that step
    // rounds to exactly 1.0. A NaN fails the comparison and is not blank.
    return std::fabs(decay) <= 1.0 && std::fabs(count) < 0x1p-54;
}

double marker_count_class(double count, double decay) {
    if (std::isnan(count)) return std::numeric_limits<double>::quiet_NaN();
    if (decay >= 1.0 && count >= 0.5) return std::numeric_limits<double>::infinity();
    if (marker_count_blank(count, decay)) return 0.0;
    return count;
}

uint64_t marker_entry_hash(int64_t cell, double count, double decay) {
    if (marker_count_blank(count, decay)) return 0;
    return mix64(static_cast<uint64_t>(cell) * kHashMul +
                 mix64(std::bit_cast<uint64_t>(marker_count_class(count, decay))));
}

void MarkerCounts::reset(int32_t nx, int32_t ny, int32_t nz, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    nx_ = nx, ny_ = ny, nz_ = nz;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, int64_t{nx} - 1), y1 = std::min<int64_t>(y1, int64_t{ny} - 1);
    // Dividing the limit by nz, instead of multiplying the area by it, keeps the test from
    // overflowing. The earlier conditions guarantee that nz is positive here.
    const bool box = nx > 0 && ny > 0 && nz > 0 && x0 <= x1 && y0 <= y1 &&
                     static_cast<uint64_t>(x1 - x0 + 1) * static_cast<uint64_t>(y1 - y0 + 1) <= kBoxLimit / static_cast<uint64_t>(nz);
    // Without a box the width and height are 0, so no cell gets a slot and every count goes
    // through the hash map.
    x0_ = x0, y0_ = y0, w_ = box ? x1 - x0 + 1 : 0, h_ = box ? y1 - y0 + 1 : 0;
    slot_entry_.assign(static_cast<size_t>(w_ * h_) * static_cast<size_t>(box ? nz : 0), 0);
    other_ = {};
    cells_.clear();
    counts_.clear();
}

int64_t MarkerCounts::dense_slot(int64_t k) const {
    if (w_ == 0) return kNoSlot;
    const int64_t plane = int64_t{nx_} * ny_;
    // Undoes the index arithmetic layer by layer: with nx = 10 and ny = 5, index 73 gives z = 1, r
    // = 23, y = 2 and x = 3. Indices off the grid have no slot.
    if (k < 0 || k >= plane * nz_) return kNoSlot;
    const int64_t z = k / plane, r = k - z * plane, y = r / nx_;
    return slot_in(Cell{static_cast<int32_t>(r - y * nx_), static_cast<int32_t>(y), static_cast<int32_t>(z)}, x0_, y0_,
                   static_cast<uint64_t>(w_), static_cast<uint64_t>(h_), static_cast<uint32_t>(nz_));
}

double& MarkerCounts::count_at(int64_t k, int64_t slot) {
    uint32_t* e;
    if (slot != kNoSlot) {
        e = &slot_entry_[static_cast<size_t>(slot)];
    } else {
        e = other_.try_emplace(k).first;
    }
    // Entries are stored plus one, so 0 means that the cell has no count yet. Appending may move
    // the counts array, so a reference returned earlier must not be used after a new cell is
    // added.
    if (*e == 0) {
        cells_.push_back(k);
        counts_.push_back(0.0);
        *e = static_cast<uint32_t>(counts_.size());
    }
    return counts_[*e - 1];
}

const double* MarkerCounts::find(int64_t k) const {
    const int64_t slot = dense_slot(k);
    const uint32_t* e = slot != kNoSlot ? &slot_entry_[static_cast<size_t>(slot)] : other_.find(k);
    return e && *e ? &counts_[*e - 1] : nullptr;
}

uint64_t marker_counts_hash(const MarkerCounts& counts, double decay) {
    uint64_t h = 0;
    counts.for_each([&](int64_t k, double v) { h += marker_entry_hash(k, v, decay); });
    return h;
}

uint64_t loop_fingerprint(const std::vector<int32_t>& queue, size_t head, uint64_t local_hash, uint64_t marker_hash) {
    // The xor makes the two parts mix differently; otherwise equal local and marker hashes would
    // cancel to 0.
    uint64_t h = fold(mix64(local_hash), mix64(marker_hash ^ kHashMul));
    // Only the queue from head on counts, as nets already taken no longer matter. head must not
    // exceed the queue size, or the subtraction wraps.
    h = fold(h, queue.size() - head);
    for (size_t i = head; i < queue.size(); ++i) h = fold(h, static_cast<uint32_t>(queue[i]));
    return mix64(h);
}

uint64_t CycleSkipper::step(uint64_t fingerprint, const std::vector<int32_t>& queue, size_t head,
                            const LocalRouteMap& local, const MarkerCounts& markers, RerouteCounts& counts) {
    if (!saved_) {
        save(fingerprint, queue, head, local, markers, counts);
        power_ = 1;
        return 0;
    }
    ++since_save_;
    // This test comes before the periodic save below, so a period exactly as long as power_ is
    // still noticed.
    if (fingerprint == fp_ && same_as_saved(queue, head, local, markers)) {
        const uint64_t period = since_save_;
        const int64_t k = periods_to_skip(counts);
        if (k > 0) {
            // Every net taken in the period is in `counts`, so only existing
            // entries change.
            counts.for_each([&](int32_t net, int32_t& c) {
                const int32_t* before = counts_.find(net);
                const int64_t per_period = int64_t{c} - (before ? *before : 0);
                c = static_cast<int32_t>(c + k * per_period);
            });
        }
        // Start over from here: after the skip, or close to the limit, the
        // loop may settle into a different cycle once some net is refused.
        save(fingerprint, queue, head, local, markers, counts);
        power_ = 1;
        return k > 0 ? static_cast<uint64_t>(k) * period : 0;
    }
    // The saved state is replaced at calls 1, 2, 4, 8 and so on until a match, so the window grows
    // until it spans a whole period, while the number of full copies stays logarithmic.
    if (since_save_ == power_) {
        save(fingerprint, queue, head, local, markers, counts);
        power_ *= 2;
    }
    return 0;
}

void CycleSkipper::save(uint64_t fingerprint, const std::vector<int32_t>& queue, size_t head,
                        const LocalRouteMap& local, const MarkerCounts& markers, const RerouteCounts& counts) {
    saved_ = true;
    since_save_ = 0;
    fp_ = fingerprint;
    queue_.assign(queue.begin() + static_cast<std::ptrdiff_t>(head), queue.end());
    local_ = local;
    markers_ = markers;
    counts_ = counts;
}

bool CycleSkipper::same_as_saved(const std::vector<int32_t>& queue, size_t head, const LocalRouteMap& local,
                                 const MarkerCounts& markers) const {
    if (queue.size() - head != queue_.size() ||
        !std::equal(queue_.begin(), queue_.end(), queue.begin() + static_cast<std::ptrdiff_t>(head)))
        return false;
    // Equal sizes, together with every current net being found in the saved map, make the two maps
    // equal without a second walk.
    if (local.size() != local_.size()) return false;
    bool same = true;
    local.for_each([&](int32_t net, const NetRoute& r) {
        if (!same) return;
        const NetRoute* s = local_.find(net);
        same = s && s->cells == r.cells && s->edges == r.edges;
    });
    if (!same) return false;
    // Blank counts behave like absent entries: compare the others class by
    // class, and their numbers, which makes the match one to one.
    size_t live_now = 0, live_saved = 0;
    markers_.for_each([&](int64_t, double v) { live_saved += !marker_count_blank(v, decay_); });
    markers.for_each([&](int64_t k, double v) {
        if (!same || marker_count_blank(v, decay_)) return;
        ++live_now;
        const double* s = markers_.find(k);
        same = s && !marker_count_blank(*s, decay_) &&
               same_bits(marker_count_class(*s, decay_), marker_count_class(v, decay_));
    });
    return same && live_now == live_saved;
}

int64_t CycleSkipper::periods_to_skip(const RerouteCounts& counts) const {
    int64_t k = std::numeric_limits<int64_t>::max();
    bool any = false;
    counts.for_each([&](int32_t net, int32_t c) {
        const int32_t* before = counts_.find(net);
        const int64_t per_period = int64_t{c} - (before ? *before : 0);
        // A net not taken in the period, such as one already refused at the limit, sets no bound
        // on the skip.
        if (per_period <= 0) return;
        any = true;
        // Keep every count below the limit through the skipped periods, and
        // leave two more whole periods to run normally before any net can
        // reach it.
        const int64_t room = (int64_t{limit_} - 1 - c) / per_period - 2;
        // The tightest net decides. With limit 100, count 10 and 2 takes per period, room is 89 /
        // 2 - 2 = 42; the skip brings the count to 94, and two normal periods bring it to 98.
        k = std::min(k, room);
    });
    return any && k > 0 ? k : 0;
}

}  // namespace qv
