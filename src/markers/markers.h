// Design-rule markers: the marker engine flexgc_core (cover markers, then
// parallel-run-length markers). The box-local check and the worker's census
// of it are in markers/census.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "store/store.h"

namespace qv {

struct Marker {
    std::vector<Cell> cells;
    int32_t layer = 0;
    std::vector<int32_t> nets;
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

std::vector<Marker> flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                                MarkerScratch& scratch);

}  // namespace qv
