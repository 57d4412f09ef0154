// Design-rule markers: the marker engine flexgc_core (cover markers, then
// parallel-run-length markers). The box-local check and the worker's census
// of it are in markers/census.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "store/store.h"

namespace qv {

// One design-rule marker, owned: its cells (all on `layer`, at least one)
// and the nets it names.
struct Marker {
    std::vector<Cell> cells;
    int32_t layer = 0;
    std::vector<int32_t> nets;
};

// One marker of a MarkerList, read in place; valid while the list is unchanged.
struct MarkerRef {
    std::span<const Cell> cells;
    int32_t layer = 0;
    std::span<const int32_t> nets;
};

// The markers of one flexgc_core call in three flat arrays, so that a result
// of many markers costs a few allocations instead of two per marker. Marker i
// lists cells[ends[i - 1].cells .. ends[i].cells) and nets[ends[i - 1].nets ..
// ends[i].nets) (from 0 for i = 0); its layer is that of its cells.
struct MarkerList {
    struct Ends {
        size_t cells = 0, nets = 0;
        friend bool operator==(const Ends&, const Ends&) = default;
    };
    std::vector<Cell> cells;
    std::vector<int32_t> nets;
    std::vector<Ends> ends;

    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    MarkerRef operator[](size_t i) const {
        const Ends from = i ? ends[i - 1] : Ends{};
        const Ends to = ends[i];
        return {std::span<const Cell>(cells.data() + from.cells, to.cells - from.cells), cells[from.cells].layer,
                std::span<const int32_t>(nets.data() + from.nets, to.nets - from.nets)};
    }
    MarkerRef back() const { return (*this)[size() - 1]; }
    // Ends the marker made of the cells and nets appended since the last one;
    // it needs at least one cell.
    void close() { ends.push_back({cells.size(), nets.size()}); }
    void clear() {
        cells.clear();
        nets.clear();
        ends.clear();
    }
    friend bool operator==(const MarkerList&, const MarkerList&) = default;

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = MarkerRef;
        using difference_type = std::ptrdiff_t;
        using reference = MarkerRef;
        using pointer = void;
        iterator() = default;
        iterator(const MarkerList* list, size_t i) : list_(list), i_(i) {}
        MarkerRef operator*() const { return (*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        const MarkerList* list_ = nullptr;
        size_t i_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
};

// Passes of flexgc_core an entry of the net source takes part in.
enum : uint8_t { kCoverPass = 1, kOwnerPass = 2, kBothPasses = kCoverPass | kOwnerPass };

// One entry of an ordered net source, read in place.
struct NetView {
    int32_t net = 0;
    const std::vector<Cell>* cells = nullptr;  // route cells
    const std::vector<Cell>* via = nullptr;    // via cells
    // An entry without kCoverPass covers nothing; one without kOwnerPass owns
    // nothing in the parallel-run pass.
    uint8_t passes = kBothPasses;
};

struct Region {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive
};

struct MarkerParams {
    int32_t wire_halo = 0, via_halo = 0;
    const Region* region = nullptr;  // null = no clipping
    int32_t prl_halo = 0, prl_len = 0;
    const std::vector<uint8_t>* vertical = nullptr;  // per layer, 1 = vertical
};

// Reusable per-thread marker memory.
struct MarkerScratch {
    MarkerScratch();
    ~MarkerScratch();
    MarkerScratch(const MarkerScratch&) = delete;
    MarkerScratch& operator=(const MarkerScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The markers of `source`: the cover markers, then the parallel-run-length
// markers. The second form fills `out`, dropping its old markers and reusing
// its memory.
MarkerList flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                       MarkerScratch& scratch);
void flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                 MarkerScratch& scratch, MarkerList& out);

}  // namespace qv
