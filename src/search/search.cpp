// A* box search over flat per-cell records and a bucketed open list.
//
// Every cell the search can enter lies in the "window": the bounding box of
// the in-grid gcells of the extended corridor, over all layers. Goals and
// starts are in it too, because their gcells are part of the extended
// corridor. The window is kept inside a frame one position wide, whose cells
// are never entered, so a planar step from any window cell lands on a
// record and needs no edge test. Framed cells are numbered in cell order,
// (ix, iy, layer) ascending, so a state id (framed cell * 8 + direction)
// orders states exactly as the open list's last four keys do, and splits
// into its cell and direction by a shift and a mask.
//
// Each framed cell has one record holding its penalty bits in one byte, its
// heuristic (0 exactly at a goal), the best cost and predecessor of its
// entered states, and their closed bits beside its via fact; records carry a
// generation stamp, which also says whether the cell can be entered, so a
// new search invalidates all of them without clearing memory. Cell facts are
// looked up once, on the first touch of a cell (the grid keeps the blocked,
// pad and via-blocked facts of a cell in one byte). What a window position
// shares over its layers (the corridor gate, closed on the frame) is kept in
// one byte per position, built when the search starts.
//
// The open list (search/open_list.h) orders entries by (f, g, state id),
// which is the order (f, g, ix, iy, layer, direction).
#include "search/search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "grid/pages.h"
#include "search/open_list.h"

namespace qv {

using namespace search_detail;

namespace {

// Cell facts, one byte per record: the three penalty bits and nothing else,
// so that the byte indexes the cost tables as it is. Whether a record can be
// entered is in its stamp, whether it is a goal in its heuristic (0 exactly
// at a goal), and whether a via can leave it in its closed byte.
constexpr uint8_t kOcc = 1;         // occupied by another net
constexpr uint8_t kMarker = 2;      // in the marker set
constexpr uint8_t kFixed = 4;       // in the fixed set
// In a record's closed byte, above the seven direction bits: no via from
// here (the grid's kCellNoVia).
constexpr uint8_t kClosedNoVia = 128;
// The closed bits of a goal's record in the whole-cost loop: every
// direction bit, the bits below the via fact (see Search::loop).
constexpr uint8_t kGoalClosed = kClosedNoVia - 1;

// Window position facts, one byte per position.
constexpr uint8_t kPosGate = 1;       // its gcell is in the extended corridor (must be 1: see build_positions)

// How a search loop makes its first touches: kRest finishes them through
// Search::touch_rest, chosen when the search starts; kPlain needs nothing
// more (see plain_touch); kOcc reads the occupancy in place: one goal, the
// occupancy read by row and column with no delta, and no cell set; kWorker
// reads a box worker's cell facts in place (see worker_touch), one goal,
// facts that cover the window and keep the grid's bits (see run).
enum class Touch : uint8_t { kRest, kPlain, kOcc, kWorker };

constexpr uint32_t kDirs = kDirections;
// A state id is framed cell << kStateShift | direction.
constexpr unsigned kStateShift = 3;
constexpr uint32_t kStateDir = (1u << kStateShift) - 1;
static_assert(kDirs <= kStateDir + 1);
static_assert(kGoalClosed == (1u << kDirs) - 1);
constexpr uint32_t kStart = static_cast<uint32_t>(Direction::kStart);
constexpr uint32_t kPlusX = static_cast<uint32_t>(Direction::kPlusX);
constexpr uint32_t kMinusX = static_cast<uint32_t>(Direction::kMinusX);
constexpr uint32_t kPlusY = static_cast<uint32_t>(Direction::kPlusY);
constexpr uint32_t kMinusYOrOther = static_cast<uint32_t>(Direction::kMinusYOrOtherSameLayer);
constexpr uint32_t kViaUp = static_cast<uint32_t>(Direction::kViaUp);
constexpr uint32_t kViaDown = static_cast<uint32_t>(Direction::kViaDown);

// 64 bytes per window cell, one cache line. A start state (direction 6)
// always costs 0 and has no predecessor, so only the six entered directions
// keep a cost and a predecessor.
//
// A predecessor is kept as the move that produced the state, in one byte:
// the low three bits are the predecessor's direction, the high five say
// where its cell lies. 0 there means a planar step, whose direction locates
// the cell; 1 + k means a via over k layers (k = 0: a same-layer rule, the
// cell itself), the direction giving up or down. kFarPred marks a via over
// more layers than that, whose predecessor is kept in a side map.
//
// The bytes the search loop writes are of a type of their own: a store of
// a character type could alias any object, and the compiler would then
// reload every value the loop keeps in memory after each one.
enum class Byte : uint8_t {};
struct CellRec {
    double g[6];        // best cost per entry direction 0..5 (capped in the whole-cost loop: see relax)
    // The search that initialised the record, and whether the record can be
    // entered: its gen if so, gen - 1 if not (see Impl::gen).
    uint32_t stamp;
    uint32_t h;         // heuristic (an integer), valid when the record can be entered
    Byte pred[6];       // predecessor move per entry direction (valid once g is finite)
    Byte flags;         // penalty bits
    Byte closed;        // bit d set: state (cell, direction d) was expanded (or a goal: kGoalClosed); and kClosedNoVia
};
static_assert(sizeof(CellRec) == 64);

// Window records up to this many bytes are taken to stay in a core's caches
// between the reads of one search (more than the L2 cache of many x86-64
// cores, far less than a shared L3): the search loop prefetches records
// only past it (see loop).
constexpr uint64_t kNearRecords = uint64_t{1} << 20;

// Asks for the cache line of record r, to be read soon.
inline void prefetch(const CellRec* r) {
#if defined(__GNUC__)
    __builtin_prefetch(r);
#else
    (void)r;
#endif
}

constexpr unsigned kPredShift = 3;
constexpr uint8_t kFarPred = 31;  // high bits of a predecessor kept in the side map

// Planar candidates in move order, with their direction codes.
constexpr uint32_t kPlanarDir[4] = {kPlusX, kMinusX, kPlusY, kMinusYOrOther};

struct ViaMove {
    int32_t layer;      // the layer the via leads to, inside the grid
    uint32_t offset;    // layer - from layer, added to a window cell id (wrapping)
    uint8_t dir;        // kViaUp, kViaDown, or kMinusYOrOther for a same-layer rule
    uint8_t pred_hi;    // high bits of the predecessor byte of this move (see CellRec)
    double cost[kDirs][8];  // by (entry direction, penalty bits): ((base + step) + drc) + marker) + fixed
    double price[kDirs][8];  // the same at scale 1 (see Impl::table_scale)
};

// The via moves of one layer: [first, last) in rule order, up to the first
// rule that leads outside the grid, whose layer is `bad` (when has_bad).
// 64 bytes, so that an expansion finds its layer's by one shift.
struct alignas(64) ViaLayer {
    const ViaMove* first = nullptr;
    const ViaMove* last = nullptr;
    // With simple vias (see Impl::simple_vias): the move to the layer below
    // and the one to the layer above, or null.
    const ViaMove* down = nullptr;
    const ViaMove* up = nullptr;
    uint32_t begin = 0, end = 0;  // the same as positions in the move table
    int32_t bad = 0;
    bool has_bad = false;
};

// A window row: the grid index on layer 0 of the cell one column before the
// window (see fill_rows), its distance to the only goal (0 with several
// goals) and its iy.
struct RowFacts {
    int64_t index;
    uint32_t dist;
    int32_t iy;
};

struct GcellPos {
    int64_t qx, qy;  // |gx|, |gy|: gcell coordinates with the sign of gc removed
};

// A window's gate: a byte per gcell, 1 in the extended corridor, else 0.
// A gate of at most kRoom bytes is kept in kRoom zeroed bytes, so that two
// of them compare as two words, and is cleared without a call.
struct Gate {
    static constexpr size_t kRoom = 16;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kRoom);  // at least n + kRoom
    size_t n = 0;

    // n zero bytes.
    uint8_t* clear(size_t count) {
        if (bytes.size() < count + kRoom) bytes.resize(count + kRoom);
        n = count;
        uint8_t* const b = bytes.data();
        if (count <= kRoom)
            std::memset(b, 0, kRoom);  // a constant size: two stores
        else
            std::memset(b, 0, count);
        return b;
    }
    friend bool operator==(const Gate& a, const Gate& b) {
        if (a.n != b.n) return false;
        if (a.n <= kRoom) {
            uint64_t x[2], y[2];
            std::memcpy(x, a.bytes.data(), kRoom);
            std::memcpy(y, b.bytes.data(), kRoom);
            return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
        }
        return std::memcmp(a.bytes.data(), b.bytes.data(), a.n) == 0;
    }
};

int64_t floor_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceil_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    return (a % b != 0 && a > 0) ? q + 1 : q;
}

// The price of a move: base + step, then each penalty whose bit is set, added
// in this order (the sums must match the reference to the last bit).
double move_cost(double base, double step, unsigned penalties, double drc, double marker, double fixed) {
    double c = base + step;
    if (penalties & kOcc) c = c + drc;
    if (penalties & kMarker) c = c + marker;
    if (penalties & kFixed) c = c + fixed;
    return c;
}

// Whether every move cost is a whole number in [least, 2^52], with `most`
// raised to the greatest. A search whose window has N states, whose paths
// therefore have at most N moves (each comes from an expansion of a
// distinct state), keeps every path cost a whole number below 2^52 when
// most * N < 2^52 (see Search::run): then every sum is exact and never NaN,
// and for two such costs a and b, a <= b + 1e-12 exactly when a <= b:
// b + 1e-12 rounds to a double in [b, b + 1). And with least >= 1 every move
// adds at least 1 to the cost it starts from, as the open list's fast push
// requires. A scaled table asks for more than 1 (see Impl::weight_scale).
bool all_whole(const double* c, size_t n, double least, double& most) {
    for (size_t i = 0; i < n; ++i) {
        if (!(c[i] >= least && c[i] <= 0x1p52) || std::trunc(c[i]) != c[i]) return false;
        most = std::max(most, c[i]);
    }
    return true;
}

// The most a search scales its costs by (see Impl::table_scale).
constexpr uint32_t kMostScale = 64;

}  // namespace

struct SearchScratch::Impl {
    CellRec* recs = nullptr;  // zero-initialised on allocation; stamps start at 0
    ZeroedPages rec_block;  // the block recs lies in, aligned up to a cache line
    size_t rec_cap = 0;
    HashMap<uint32_t, uint32_t> far_pred;  // state id -> predecessor id, for kFarPred
    // The stamp of an enterable record of this search: odd, and 2 more for
    // each search; gen - 1 stamps the records of this search that cannot be
    // entered. So one comparison finds a record both current and open.
    uint32_t gen = 1;

    OpenList open;

    std::vector<Cell> starts, goals;
    std::vector<GcellPos> gcells;
    std::vector<uint8_t> pos;        // facts per framed position (kPosGate)
    int64_t pos_w = -1, pos_h = 0, pos_gm = 0;  // what pos was built for (see pos_gate)
    // The window's rows and columns as a first touch reads them (see
    // build_axes).
    std::vector<RowFacts> rows;
    std::vector<uint32_t> col_dist;
    // A box worker's search (Touch::kWorker): per framed position, its
    // heuristic on the goal's layer; per layer, the heuristic's term for
    // it; and per framed cell, the address of its entry in the box facts
    // (see build_box_places).
    std::vector<uint32_t> place_h, place_gap;
    std::vector<BoxCellFacts::Entry*> place_entry;
    std::vector<uint32_t> place_col;  // the row distances of one column, with room for a 4-lane read
    // What place_entry was built for: the window's width and height, the
    // layer count, the facts' row and layer steps and offset, and where
    // their entries lie (see build_box_places).
    int64_t place_key[7] = {-1, -1, -1, -1, -1, -1, -1};
    std::vector<ViaLayer> via_layers;
    std::vector<ViaMove> vias;
    // What vias and via_layers were built for: the rules, the grid's layer
    // count and the weights.
    std::vector<ViaRule> via_rules;
    int32_t via_nz = -1;
    double via_weights[3] = {std::nan(""), 0.0, 0.0};
    bool via_whole = false;  // every cost in vias is a whole number (see all_whole)
    // Costs that are not whole may be whole multiples of 1/S for a power of
    // two S, as halves and quarters are. Multiplying every cost and every
    // heuristic by S is exact in floating point and keeps every sum exact,
    // so a search on the scaled costs compares and orders its states as on
    // the given ones (for such costs a <= b + 1e-12 exactly when a <= b)
    // and returns the same path, and it can take the whole-cost loop. That
    // loop's proofs need every move to cost at least one step (S, scaled)
    // and a turn to add one step, which scaling keeps, and f to fall by at
    // most 1 across a move (see relax): the heuristic counts two steps for
    // the layer, so every via must cost at least 2 * S - 1. A via of one
    // step, which is fine unscaled, is not then: across it f falls by a
    // whole step, and a state can come out before its cheaper path is
    // found (as the search that takes the costs as they are allows).
    //
    // weight_scale: the least such S up to kMostScale for the prices, 1
    // when there is none (or the prices are whole as they are).
    // table_scale: the S the cost tables (planar_cost, planar_onward_cost,
    // and each via's cost) are scaled by now; the prices at scale 1 are in
    // planar_price and each via's price.
    uint32_t weight_scale = 1, table_scale = 1;
    // The greatest move cost of the tables at table_scale, valid while they
    // are whole (see all_whole).
    double most_cost = 0.0;
    // Every layer's moves are at most one via to the layer below and one to
    // the layer above, and none leads outside the grid. Then the moves of a
    // state are relaxed down first and up second in any rule order: they
    // reach distinct states, so what each finds and leaves is the same, and
    // the open list orders its entries by key alone.
    bool simple_vias = false;
    // The most moves of a state: four planar ones and the most via moves of
    // a layer. An expansion pushes at most that many entries.
    uint32_t most_moves = 4;
    std::vector<Cell> trail;  // a path's cells, filled from the end (see build_path)
    OccMap empty_occ;
    // Box facts that keep no cell, for a worker's search without any: its
    // touch reads them and finds nothing (they are never written).
    BoxCellFacts no_box_facts;

    // Planar move prices by (entry direction, candidate, penalty bits), for
    // the weights they were built with, at scale 1 and at table_scale.
    double planar_price[kDirs][4][8];
    double planar_cost[kDirs][4][8];
    // The same with the move back, opposite to the entry direction, priced
    // at infinity, for the whole-cost loop (see expand).
    double planar_onward_cost[kDirs][4][8];
    double cost_weights[3] = {std::nan(""), 0.0, 0.0};
    bool planar_whole = false;  // every planar_cost is a whole number (see all_whole)

    Gate gate;  // window gcells of the extended corridor
    // What pos was built from: the gate, the window's width and height and
    // the gcell side, which give the gate's shape (pos_w < 0: nothing).
    // Searches in the same box share it.
    Gate pos_gate;

    // Whether every move cost of the current tables is a whole number of at
    // least 1 (see all_whole); valid once both tables are built.
    bool whole_moves() const { return planar_whole && via_whole; }

    // Makes room for n records and starts a new generation. fast: the search
    // uses the whole-cost loop, whose pushes make the open list's promise for
    // heuristics at most h_max and most_moves pushes between pops.
    void begin(size_t n, bool fast, uint32_t h_max) {
        if (n > rec_cap) {
            size_t cap = std::max(n, rec_cap + rec_cap / 2);
            recs = nullptr;
            rec_cap = 0;
            // Faulted in as first touched, and in huge pages for a large
            // window (see ZeroedPages). One record more than asked leaves
            // room to start on a cache line.
            rec_block.reset(cap + 1, sizeof(CellRec));
            auto at = reinterpret_cast<uintptr_t>(rec_block.data());
            recs = reinterpret_cast<CellRec*>((at + 63) & ~uintptr_t{63});
            rec_cap = cap;
        }
        gen += 2;
        if (gen == 1) {  // wrapped: no stamp may repeat an old one
            std::memset(static_cast<void*>(recs), 0, rec_cap * sizeof(CellRec));
            gen = 3;
        }
        if (!far_pred.empty()) far_pred.clear();
        open.reset(fast, h_max, most_moves);
    }

    // The planar prices for these weights; true when they were built anew
    // (the tables are then at scale 1).
    bool build_planar_costs(double drc, double marker, double fixed) {
        const double weights[3] = {drc, marker, fixed};
        if (std::memcmp(cost_weights, weights, sizeof weights) == 0) return false;
        for (uint32_t d = 0; d < kDirs; ++d)
            for (int k = 0; k < 4; ++k) {
                double step = (d == kStart || kPlanarDir[k] == d) ? 1.0 : 2.0;
                for (unsigned p = 0; p < 8; ++p) planar_price[d][k][p] = move_cost(0.0, step, p, drc, marker, fixed);
            }
        std::memcpy(cost_weights, weights, sizeof weights);
        return true;
    }

    // weight_scale for the current prices, and the tables at scale 1.
    void choose_scale() {
        weight_scale = 1;
        table_scale = 0;  // none: apply_scale(1) writes them
        apply_scale(1);
        // Whole as they are; or vias that are not simple, whose loops are
        // left unscaled (see run).
        if (whole_moves() || !simple_vias) return;
        for (uint32_t sc = 2; sc <= kMostScale && weight_scale == 1; sc *= 2) {
            apply_scale(sc);
            if (whole_moves()) weight_scale = sc;
        }
        apply_scale(1);
    }

    // The cost tables at scale sc, a power of two (exact), and whether they
    // are whole: every planar move costing at least sc and every via at
    // least 2 * sc - 1 (see weight_scale).
    void apply_scale(uint32_t sc) {
        if (sc == table_scale) return;
        const double f = sc;
        for (uint32_t d = 0; d < kDirs; ++d)
            for (int k = 0; k < 4; ++k)
                for (unsigned p = 0; p < 8; ++p) planar_cost[d][k][p] = planar_price[d][k][p] * f;
        most_cost = 0.0;
        planar_whole = all_whole(&planar_cost[0][0][0], sizeof planar_cost / sizeof(double), f, most_cost);
        std::memcpy(planar_onward_cost, planar_cost, sizeof planar_cost);
        for (int k = 0; k < 4; ++k)
            for (unsigned p = 0; p < 8; ++p)
                planar_onward_cost[kPlanarDir[k ^ 1]][k][p] = std::numeric_limits<double>::infinity();
        via_whole = true;
        for (const ViaLayer& vl : via_layers)
            for (uint32_t i = vl.begin; i < vl.end; ++i) {
                ViaMove& m = vias[i];
                for (uint32_t d = 0; d < kDirs; ++d)
                    for (unsigned p = 0; p < 8; ++p) m.cost[d][p] = m.price[d][p] * f;
                via_whole = via_whole && all_whole(&m.cost[0][0], sizeof m.cost / sizeof(double), 2.0 * f - 1.0, most_cost);
            }
        table_scale = sc;
    }

};

SearchScratch::SearchScratch() : impl(std::make_unique<Impl>()) {}
SearchScratch::~SearchScratch() = default;

namespace {

// One search: the input, the window geometry and the scratch it writes.
struct Search {
    const SearchInput& in;
    const Grid& grid;
    SearchScratch::Impl& s;
    SearchStats stats;  // copied to the scratch when the search returns
    const OccMap& occ;
    int32_t net;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // window, inclusive, inside the grid
    int64_t w = 0, h = 0;                    // window width and height
    int64_t plane = 0;                       // positions with the frame: (w + 2) * (h + 2)
    uint32_t nz = 0;
    uint32_t col_stride = 0;                 // framed cells per column: col_h * nz
    // The planar neighbours of a record in move order (see kPlanarDir), as
    // byte offsets between records.
    int64_t planar_bytes[4] = {};
    uint32_t col_h = 0;                      // h + 2, the position step of one column
    int64_t gate_w = 0, gate_h = 0;         // gate columns and rows
    int64_t gm = 1;                          // gcell side |gc|; the window starts on a gcell corner
    uint64_t closed_improvements = 0;  // improvements of closed states (not pushed)
    // Planar candidates that were not relaxed (not enterable, the frame
    // included, or left out by expand_straight). The planar relaxations are
    // not counted one by one: each expansion has four candidates, so they
    // are 4 * expansions - this, added to stats.relaxed when the search ends
    // (see finish_counts).
    uint64_t planar_missed = 0;
    // The cost scale of this search (see Impl::table_scale) as a shift,
    // which heuristics are scaled by too; the heuristic's term for a cell
    // off the goal's layer (2, scaled); and the scale itself, which the
    // whole-cost loop's capped costs are kept above a cell's least (see
    // relax).
    uint32_t h_shift = 0;
    uint32_t layer_gap = 2;
    double dom_cap = 1.0;
    // The only goal's cell, when there is one goal (the common case).
    bool one_goal = false;
    int64_t goal_x = 0, goal_y = 0;
    int32_t goal_layer = 0;

    // The cell sets, null when absent or empty, so that a touch skips them.
    const HashSet<CellIndex>* hard;
    // in.hard_bits when given for this grid and hard is not null.
    const TiledBits* hard_bits;
    const HashSet<CellIndex>* shape;
    const HashSet<CellIndex>* marker;
    const HashSet<CellIndex>* fixed;
    // in.box_facts (read by a worker's touch, see worker_touch), or facts
    // that keep no cell.
    BoxCellFacts* box_facts;
    // Occupied when use_occ: read the dense slots of `occ` by row and column
    // (its plane is the grid's) or look cells up by index.
    bool occ_by_cell;
    // Whether a first touch reads any cell set or the occupancy.
    bool any_cell_facts;
    // A first touch needs no cell set, no occupancy and one goal's distance.
    bool plain_touch = false;
    bool far_records = false;  // see loop
    // Otherwise the rest of a first touch after touch() (see touch_open),
    // chosen when the search starts.
    using TouchRest = CellRec& (*)(Search&, CellRec&, CellIndex, int32_t, int64_t);
    TouchRest touch_rest = nullptr;
    int64_t grid_nx, grid_ny, grid_plane;
    // s.pos, once built (see build_positions).
    const uint8_t* pos_bytes = nullptr;
    // s.rows and s.col_dist, once built (see build_axes).
    const RowFacts* rows = nullptr;
    const uint32_t* col_dist = nullptr;
    // s.place_h, s.place_gap and s.place_entry, once built (see
    // build_box_places).
    const uint32_t* place_h = nullptr;
    const uint32_t* place_gap = nullptr;
    BoxCellFacts::Entry* const* place_entry = nullptr;

    static const HashSet<CellIndex>* nonempty(const HashSet<CellIndex>* set) {
        return set && !set->empty() ? set : nullptr;
    }

    Search(const SearchInput& i, SearchScratch& sc)
        : in(i),
          grid(*i.grid),
          s(*sc.impl),
          occ(i.occ ? *i.occ : sc.impl->empty_occ),
          net(i.net),
          hard(nonempty(i.hard)),
          hard_bits(hard && i.hard_bits && i.hard_bits->has_grid(i.grid->nx, i.grid->ny, i.grid->nz) ? i.hard_bits
                                                                                                     : nullptr),
          shape(i.use_occ ? nullptr : nonempty(i.route_shape)),
          marker(nonempty(i.marker_pos)),
          fixed(nonempty(i.fixed)),
          box_facts(i.box_facts ? i.box_facts : &sc.impl->no_box_facts),
          occ_by_cell(occ.has_plane(i.grid->nx, i.grid->ny)),
          any_cell_facts(hard || shape || marker || fixed || (i.use_occ && (!occ.empty() || i.delta))),
          grid_nx(i.grid->nx),
          grid_ny(i.grid->ny),
          grid_plane(grid_nx * grid_ny) {}

    static bool has(const HashSet<CellIndex>* set, CellIndex k) { return set && set->contains(k); }
    // How a box worker searches: the occupancy with a delta, read by row and
    // column, and no fixed cells.
    bool worker_touch() const { return in.use_occ && in.delta && occ_by_cell && !fixed; }

    bool passable(const Cell& c) const {
        if (!grid.in_grid(c)) return false;
        CellIndex idx = grid.index(c);
        return grid.open_for(idx, net) && !has(hard, idx);
    }

    // Framed cell id of a window cell, in (ix, iy, layer) order.
    uint32_t local(int32_t ix, int32_t iy, int32_t layer) const {
        return static_cast<uint32_t>(((ix - x0 + 1) * int64_t{col_h} + (iy - y0 + 1)) * static_cast<int64_t>(nz) + layer);
    }
    Cell cell_of(uint32_t id) const {
        uint32_t layer = id % nz, p = id / nz;
        return Cell{static_cast<int32_t>(x0 + static_cast<int32_t>(p / col_h) - 1),
                    static_cast<int32_t>(y0 + static_cast<int32_t>(p % col_h) - 1), static_cast<int32_t>(layer)};
    }

    // The distance to the nearest goal, scaled. Goals lie in the window, and
    // the window holds fewer than 2^32 / 8 cells, so a distance fits; a
    // search is scaled only when its scaled distances stay below 2^31.
    [[gnu::noinline]] uint32_t nearest_goal(int32_t ix, int32_t iy, int32_t layer) const {
        int64_t best = std::numeric_limits<int64_t>::max();
        for (const Cell& g : s.goals) {
            int64_t d = std::abs(static_cast<int64_t>(ix) - g.ix) + std::abs(static_cast<int64_t>(iy) - g.iy) +
                        (layer != g.layer ? 2 : 0);
            best = std::min(best, d);
        }
        return static_cast<uint32_t>(best) << h_shift;
    }

    // The stamp and heuristic of record r.
    static void set_head(CellRec& r, uint32_t stamp, uint32_t h) {
        r.stamp = stamp;
        r.h = h;
    }
    // The facts and closed byte (no direction closed, and the via fact) of
    // record r. Its predecessors are read only once set.
    static void set_tail(CellRec& r, uint8_t flags, uint8_t via = 0) {
        r.flags = Byte{flags};
        r.closed = Byte{via};
    }
    // The penalty bits of record r.
    static uint8_t facts(const CellRec& r) { return static_cast<uint8_t>(r.flags); }
    static void add_facts(CellRec& r, uint8_t f) { r.flags = Byte(facts(r) | f); }
    // A record that is never entered: its costs are never read.
    CellRec& shut(CellRec& r) { return shut(r, s.gen); }
    static CellRec& shut(CellRec& r, uint32_t gen) {
        set_head(r, gen - 1, 0);
        set_tail(r, 0);
        return r;
    }

    // The grid index, column and grid row (layer * ny + iy) of the cell at
    // window position p and layer `layer`.
    struct GridPlace {
        CellIndex index;
        int32_t ix;
        int64_t row;
    };
    GridPlace grid_place(uint32_t p, uint32_t layer) const {
        const uint32_t col = p / col_h;
        const RowFacts& rf = rows[p - col * col_h];
        return {static_cast<int64_t>(layer) * grid_plane + rf.index + col, x0 + static_cast<int32_t>(col) - 1,
                static_cast<int64_t>(layer) * grid_ny + rf.iy};
    }

    // Initialises the record of window cell `id`, at window position p and
    // layer `layer`, for this search. The common case (no cell sets, no
    // occupancy, one goal) is finished here; otherwise the record is written
    // as if it were, and a tail call corrects it, so this part keeps no
    // registers to save. The search loop writes its first touches in place;
    // K says what they need (see Touch): kPlain, no tail call; kOcc, the
    // occupancy read here; kWorker, the box facts' entry read here instead
    // of the grid's bits. Gated: p may fail the corridor gate; a via's
    // target lies at the position of the cell it leaves, which passed it.
    // r is the record and gen is s.gen. Returns whether the record can be
    // entered: the caller then needs no second read of its stamp. Fill:
    // the costs are set to infinity; the whole-cost loop sets them itself
    // (see relax_new).
    template <Touch K = Touch::kRest, bool Gated = true, bool Fill = true>
    [[gnu::always_inline]] bool touch_here(CellRec& r, uint32_t gen, uint32_t id, uint32_t p, uint32_t layer) {
        if (Gated && !(pos_bytes[p] & kPosGate)) {
            shut(r, gen);
            return false;
        }
        if constexpr (K == Touch::kWorker) {
            // touch_open<Bits, true> with the entry of the box facts read
            // here, saving the call. The facts cover the window and keep
            // the grid's bits (see run), so the entry, found by its place
            // alone, is all that is read of the cell; the position's tables
            // give the entry and the heuristic without the column and row,
            // which only the rare cases need (see grid_place).
            BoxCellFacts::Entry& e = *place_entry[id];
            const uint8_t bits = e.cell;
            if ((bits & (kCellBlocked | kCellPad)) && !grid.open_for(grid_place(p, layer).index, bits, net)) [[unlikely]] {
                shut(r, gen);
                return false;
            }
            if (Fill) set_costs(r, std::numeric_limits<double>::infinity());
            set_head(r, gen, place_h[p] + place_gap[layer]);
            const uint8_t f = BoxCellFacts::facts_for(e, net);
            if (f < BoxCellFacts::kHard) [[likely]] {
                set_tail(r, f, via_fact(bits));
                return true;
            }
            set_tail(r, 0, via_fact(bits));
            const GridPlace g = grid_place(p, layer);
            return touch_rare_facts(*this, r, e, g.index, g.ix, g.row).stamp == gen;
        }
        // Framed column and row: the row and column tables are framed too.
        const uint32_t col = p / col_h, row = p - col * col_h;
        const RowFacts& rf = rows[row];
        // The cell's grid index (in the grid, so it needs no wrapping
        // arithmetic), and its column and grid row, layer * ny + iy, which
        // are computed where they are needed: computed before the record's
        // stores, they would be kept across them.
        const auto index = [&] { return static_cast<int64_t>(layer) * grid_plane + rf.index + col; };
        const auto where = [&] {
            return std::pair{x0 + static_cast<int32_t>(col) - 1, static_cast<int64_t>(layer) * grid_ny + rf.iy};
        };
        const auto head = [&] {
            if (Fill) set_costs(r, std::numeric_limits<double>::infinity());
            set_head(r, gen, col_dist[col] + rf.dist + (static_cast<int32_t>(layer) != goal_layer ? layer_gap : 0));
        };
        const CellIndex idx = index();
        const uint8_t bits = grid.cell_bits[static_cast<size_t>(idx)];
        if (!grid.open_for(idx, bits, net)) {
            shut(r, gen);
            return false;
        }
        head();
        if constexpr (K == Touch::kOcc) {
            const auto [ix, grid_row] = where();
            uint8_t f = 0;
            const bool decided = occ_bit(ix, grid_row, f);
            set_tail(r, f, via_fact(bits));
            if (!decided) touch_facts(*this, r, idx, ix, grid_row);  // adds penalty bits only
            return true;
        }
        set_tail(r, 0, via_fact(bits));
        if (K == Touch::kPlain || plain_touch) return true;
        const auto [ix, grid_row] = where();
        return touch_rest(*this, r, idx, ix, grid_row).stamp == gen;
    }

    // A first touch out of the search loop (the starts).
    [[gnu::noinline]] CellRec& touch(uint32_t id, uint32_t p, uint32_t layer) {
        touch_here(s.recs[id], s.gen, id, p, layer);
        return s.recs[id];
    }

    // kClosedNoVia from a cell's grid bits.
    static uint8_t via_fact(uint8_t bits) {
        static_assert(kClosedNoVia == kCellNoVia << 5);
        return static_cast<uint8_t>((bits & kCellNoVia) << 5);
    }

    // The rest of a first touch for an open cell, whose record touch() wrote
    // for a cell without facts: shut when the cell is hard, else its penalty
    // bits added. `row` is the cell's grid row, layer * ny + iy. Bits: the
    // hard cells are read from hard_bits, else from the hash set.
    // Worker: the occupancy is read by row and column, with a delta (see
    // worker_touch), and a cell in the worker's box facts is read there;
    // the other cells go to touch_sets apart, so that this part keeps no
    // registers to save.
    template <bool Bits, bool Worker = false>
    [[gnu::noinline]] static CellRec& touch_open(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        if constexpr (Worker) {
            BoxCellFacts::Entry* e;
            if (!t.box_facts->find(ix, row, e)) return touch_sets_apart<Bits>(t, r, idx, ix, row);
            const uint8_t f = BoxCellFacts::facts_for(*e, t.net);
            static_assert(BoxCellFacts::kOccupied == kOcc && BoxCellFacts::kMarked == kMarker);
            static_assert(BoxCellFacts::kUnknown > BoxCellFacts::kHard && BoxCellFacts::kHard > (kOcc | kMarker));
            // Below kHard the facts are penalty bits alone.
            if (f >= BoxCellFacts::kHard) [[unlikely]]
                return touch_rare_facts(t, r, *e, idx, ix, row);
            add_facts(r, f);
            return r;
        } else {
            return touch_sets<Bits, false>(t, r, idx, ix, row);
        }
    }
    // Whether the grid cell of index idx, at column ix of grid row `row`
    // (layer * ny + iy), is hard. Bits: read from hard_bits (the caller
    // knows it is set), else from the hash set.
    template <bool Bits>
    [[gnu::always_inline]] bool hard_at(CellIndex idx, int32_t ix, int64_t row) const {
        return Bits ? hard_bits->contains(row, ix) : has(hard, idx);
    }
    bool is_hard(CellIndex idx, int32_t ix, int64_t row) const {
        return hard_bits ? hard_at<true>(idx, ix, row) : hard_at<false>(idx, ix, row);
    }
    // The cell's facts from the cell sets and the occupancy.
    template <bool Bits, bool Worker>
    [[gnu::always_inline]] static CellRec& touch_sets(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        if (t.hard_at<Bits>(idx, ix, row)) return t.shut(r);
        add_facts(r, t.penalty_facts<Worker>(idx, ix, row));
        return r;
    }
    template <bool Bits>
    [[gnu::noinline]] static CellRec& touch_sets_apart(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        return touch_sets<Bits, true>(t, r, idx, ix, row);
    }
    // touch_open for an entry e of the box facts that is unknown or hard.
    [[gnu::noinline]] static CellRec& touch_rare_facts(Search& t, CellRec& r, BoxCellFacts::Entry& e, CellIndex idx,
                                                       int32_t ix, int64_t row) {
        uint8_t f = BoxCellFacts::facts_for(e, t.net);
        if (f & BoxCellFacts::kUnknown) {
            t.box_facts->fill(e, idx, ix, row);
            f = BoxCellFacts::facts_for(e, t.net);
        }
        if (f & BoxCellFacts::kHard) return t.shut(r);
        add_facts(r, f);
        return r;
    }
    // touch_open for a search that reads the occupancy by row and column and
    // has no delta. The usual slots (none, empty, or another net first) are
    // decided here; the rest goes to the general test out of line, so that
    // this part saves fewer registers. Sets: the search has a hard, marker
    // or fixed set; without one, only the occupancy is read.
    template <bool Bits, bool Sets = true>
    [[gnu::noinline]] static CellRec& touch_occ(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        if (Sets && t.hard_at<Bits>(idx, ix, row)) return t.shut(r);
        uint8_t f;
        if (!t.occ_bit(ix, row, f)) [[unlikely]]
            return touch_facts(t, r, idx, ix, row);
        if (Sets && has(t.marker, idx)) f |= kMarker;
        if (Sets && has(t.fixed, idx)) f |= kFixed;
        add_facts(r, f);
        return r;
    }
    // The occupancy bit (kOcc or 0) of the cell at column ix of grid row
    // `row`, read from its dense slot with no delta, in f; false when the
    // slot does not decide it (no dense row, or this net's own covering
    // first), which penalty_facts then does.
    [[gnu::always_inline]] bool occ_bit(int32_t ix, int64_t row, uint8_t& f) const {
        const OccSlot* slot;
        if (!occ.banded_slot(ix, row, slot) || (slot && slot->count != 0 && slot->net == net)) return false;
        f = slot && slot->count != 0 ? kOcc : 0;
        return true;
    }
    [[gnu::noinline]] static CellRec& touch_facts(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        add_facts(r, t.penalty_facts(idx, ix, row));
        return r;
    }
    // touch_open with several goals: the heuristic is the nearest goal's
    // distance. The row is split here, so that touch() keeps fewer values
    // for its tail calls.
    template <bool Bits>
    [[gnu::noinline]] static CellRec& touch_goals(Search& t, CellRec& r, CellIndex idx, int32_t ix, int64_t row) {
        const int64_t lz = row / t.grid_ny;
        set_head(r, t.s.gen, t.nearest_goal(ix, static_cast<int32_t>(row - lz * t.grid_ny), static_cast<int32_t>(lz)));
        return touch_open<Bits>(t, r, idx, ix, row);
    }

    // The first touch of goal c, whose record is `id`: a goal passes the
    // corridor gate, and it is open (see run). A goal is never left, so it
    // needs no heuristic; 0 keeps the f of a start that is also a goal.
    // Whole: for the whole-cost loop, whose goal records come with every
    // direction closed (see loop).
    void touch_goal(uint32_t id, const Cell& c, bool whole) {
        CellRec& r = s.recs[id];
        const CellIndex idx = grid.index(c);
        const int64_t row = static_cast<int64_t>(c.layer) * grid_ny + c.iy;
        if (is_hard(idx, c.ix, row)) {
            shut(r);
            return;
        }
        set_costs(r, std::numeric_limits<double>::infinity());
        // Its heuristic, 0, marks it a goal; every other cell lies at least
        // one step from the goals. A goal is never expanded, so its via fact
        // is never read.
        set_head(r, s.gen, 0);
        set_tail(r, penalty_facts(idx, c.ix, row), whole ? kGoalClosed : 0);
    }
    // The penalty bits of a cell that is not hard.
    template <bool Worker = false>
    [[gnu::always_inline]] uint8_t penalty_facts(CellIndex idx, int32_t ix, int64_t row) const {
        uint8_t f = 0;
        bool occupied;
        if (Worker) {
            // The delta first: so the compiler keeps fewer values across
            // the lookups.
            const NetCounts* d = in.delta->find(idx);
            occupied = occupied_by_other(occ.find_row(ix, row, idx), d, net);
        } else if (!in.use_occ) {
            occupied = has(shape, idx);
        } else {
            const CellNets g = occ_by_cell ? occ.find_row(ix, row, idx) : occ.find(idx);
            occupied = in.delta ? occupied_by_other(g, in.delta, idx, net)
                                : g.any([this](int32_t n, int32_t) { return n != net; });
        }
        if (occupied) f |= kOcc;
        if (has(marker, idx)) f |= kMarker;
        if (!Worker && has(fixed, idx)) f |= kFixed;
        return f;
    }

    // Sets every cost of record r to c; Capped: lowers each to at most c.
    template <bool Capped = false>
    [[gnu::always_inline]] static void set_costs(CellRec& r, double c) {
#if defined(__SSE2__) || defined(_M_X64)
        // Records lie on cache lines, so the costs are three aligned pairs.
        const __m128d cc = _mm_set1_pd(c);
        for (int i = 0; i < 6; i += 2) _mm_store_pd(r.g + i, Capped ? _mm_min_pd(_mm_load_pd(r.g + i), cc) : cc);
#else
        for (double& g : r.g) g = Capped ? std::min(g, c) : c;
#endif
    }

    // Whether record r was initialised by this search.
    bool current(const CellRec& r) const { return (r.stamp | 1) == s.gen; }

    // The record of window cell `id` on `layer`, touched if new.
    CellRec& rec(uint32_t id, int32_t layer) {
        CellRec& r = s.recs[id];
        return current(r) ? r : touch(id, id / nz, static_cast<uint32_t>(layer));
    }
    // The move from state `from` (path cost g) into direction v of record
    // t, at position p and layer `layer`, priced by costs[t's penalty bits]:
    // relaxed when t can be entered, which touches t if new, in place (see
    // touch_here); false when it cannot. gen is s.gen (kept by the caller).
    // The common case, a current and open record, is one comparison.
    // Gated: see touch_here; Whole and Counted: see relax.
    template <bool Whole, bool Counted, Touch K, bool Gated = true, int N = -1>
    [[gnu::always_inline]] bool move_to(uint32_t from, uint8_t code, double g, uint32_t tid, CellRec& t, uint32_t v,
                                        const double* costs, uint32_t gen, uint32_t p, uint32_t layer) {
        if (t.stamp == gen) [[likely]] {
            relax<Whole, Counted, N>(from, code, g, tid, t, v, costs[facts(t)]);
            return true;
        }
        // A compiler barrier, no instruction: the first touch reads again
        // what it needs, so the common case keeps no value live across it
        // (fewer registers spilled around every relaxation).
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if ((t.stamp | 1) == gen || !touch_here<K, Gated, !Whole>(t, gen, tid, p, layer)) return false;
        if constexpr (Whole)
            relax_new<Counted, N>(from, code, g, tid, t, v, costs[facts(t)]);
        else
            relax<Whole, Counted, N>(from, code, g, tid, t, v, costs[facts(t)]);
        return true;
    }

    [[gnu::noinline]] void keep_far_pred(uint32_t state, uint32_t from) { s.far_pred[state] = from; }

    // Relaxes the move from state `from` (path cost g) into direction v of
    // record t at cost `cost`; `code` is the move's predecessor byte.
    // Counted: add the relaxation to stats.relaxed (planar ones are counted
    // by planar_missed).
    //
    // Whole: every move cost is a whole number of at least 1, every path
    // sum exact (see all_whole), and the open list was promised its keys
    // (see begin).
    // Then an improved state that another state of its cell dominates is
    // left out of the open list: (cell, v) of cost g is dominated when
    // another direction v' of the cell costs less, so at most g - 1. A
    // move's price depends on the direction its cell was entered by only
    // through its step, 1 or 2, so every move from (cell, v) reaches its
    // target at no less than the same move from (cell, v'); both have the
    // cell's heuristic, so (cell, v') comes out first, and expanding
    // (cell, v) after it would improve nothing. Nor does the dominated
    // state keep its new cost and predecessor: it is never expanded, so
    // they are on no path, and they never decide a later relaxation (a
    // later cost of the state that is not dominated is below the least
    // cost of its cell, so below them too, and the least cost of a cell is
    // never theirs). Every path and every expanded state's cost and
    // predecessor are the same as without the skip.
    //
    // This needs each state to come out at its least cost, so that the
    // cheaper state is expanded at the cost it has. With these costs that
    // holds although a via of cost 1 can lower f by 1. A planar move never
    // lowers f. In a column of vias the heuristic stays within 2 of its
    // least (the nearest goal's distance, with or without the layer term),
    // and each via costs at least 1, so f falls by at most 1 over any part
    // of a column; the planar move that ends a column turns, for at least
    // 2, and raises f again. So f along any path never falls more than 1
    // below a state it passed, and then only at a larger g. A state taken
    // out above its least cost, so at least 1 above it, then has a larger f
    // than an open state of its cheapest path, or an equal f and a larger
    // g, and the open list's (f, g) order puts that state first.
    //
    // With costs scaled by a power of two S > 1 (see Impl::weight_scale) a
    // step is S, and a cheaper direction dominates only when it costs at
    // least S less: a state dearer by less than a step may still go on more
    // cheaply in its own direction. The argument above holds with S for 1 in
    // the heuristic and the moves' steps but a whole 1 for the fall, since
    // every via costs at least 2 * S - 1: over a column f then falls by at
    // most 2 * S - (2 * S - 1) = 1. Unscaled, S is 1.
    //
    // The dominance test is folded into the costs the record keeps: in the
    // whole-cost loop, cost v of a record holds the least of its state's
    // best cost and S more than the best of the cell's other directions
    // (keep_best lowers them all). With whole costs the other directions
    // dominate g2 exactly when their best is at least S below it, so g2 is
    // below that capped cost exactly when it improves the state and is not
    // dominated: one comparison decides both. Nothing else reads these
    // costs: an expansion takes its cost from the open list, and a path is
    // built from predecessors alone.
    template <bool Whole, bool Counted = true, int N = -1>
    [[gnu::always_inline]] void relax(uint32_t from, uint8_t code, double g, uint32_t tid, CellRec& t, uint32_t v, double cost) {
        double g2 = g + cost;
        if (Counted) ++stats.relaxed;
        // Without whole costs a closed target may still improve (the
        // heuristic can overestimate a cheap via); it takes the new cost and
        // predecessor but is never expanded again, so its entry is not
        // pushed. A best cost is never NaN, so the test fails only for a
        // better cost or a NaN one.
        if (Whole ? !(t.g[v] <= g2) : !(t.g[v] <= g2 + 1e-12)) {
            if (!Whole && std::isnan(g2)) [[unlikely]]
                throw InternalError("box search: a move cost is NaN");
            keep_best<Whole>(from, code, tid, t, v, g2);
            // In the whole-cost loop a closed state is never improved: it
            // came out at its least cost (see above). The loop would skip
            // its entry anyway, as it skips every closed state's.
            if (Whole || !(static_cast<uint32_t>(t.closed) & (1u << v))) {
                if constexpr (Whole)
                    s.open.push_rising<N>(g2, t.h, tid << kStateShift | v);
                else
                    s.open.push(g2, t.h, tid << kStateShift | v);
            } else {
                std::atomic_signal_fence(std::memory_order_seq_cst);  // as in move_to
                ++closed_improvements;
            }
        }
    }

    // relax() in the whole-cost loop for a record touched just now: every
    // cost is infinite and no state closed, so the move improves it, and
    // nothing dominates it.
    template <bool Counted, int N = -1>
    [[gnu::always_inline]] void relax_new(uint32_t from, uint8_t code, double g, uint32_t tid, CellRec& t, uint32_t v, double cost) {
        const double g2 = g + cost;
        if (Counted) ++stats.relaxed;
        keep_best<true, true>(from, code, tid, t, v, g2);
        s.open.push_rising<N>(g2, t.h, tid << kStateShift | v);
    }
    // The new best cost g2 of state (t, v), reached from state `from` by the
    // move of predecessor byte `code`. Whole: the record's other costs are
    // capped at g2 + S (see relax); Fresh: it has none yet.
    template <bool Whole = false, bool Fresh = false>
    [[gnu::always_inline]] void keep_best(uint32_t from, uint8_t code, uint32_t tid, CellRec& t, uint32_t v, double g2) {
        if constexpr (Whole) set_costs<!Fresh>(t, g2 + dom_cap);
        t.g[v] = g2;
        t.pred[v] = Byte{code};
        if ((code >> kPredShift) == kFarPred) keep_far_pred(tid << kStateShift | v, from);
    }

    [[noreturn]] [[gnu::noinline]] static void via_outside(uint32_t layer, int32_t to) {
        throw InternalError("via rule leads from layer " + std::to_string(layer) + " to layer " + std::to_string(to) +
                            ", outside the grid");
    }

    // Simple: the moves are simple vias (see Impl::simple_vias); K: see
    // loop.
    template <bool Whole, bool Simple, Touch K, int N = -1>
    [[gnu::always_inline]] void expand(uint32_t state, double g) {
        const uint32_t id = state >> kStateShift, d = state & kStateDir;
        // The framed cell id is position * nz + layer. Every planar step
        // lands in the frame at worst, whose records are never entered.
        const uint32_t p = id / nz, layer = id - p * nz;
        CellRec* const here = s.recs + id;
        const uint32_t gen = s.gen;
        // In the whole-cost loop the state is the first of its cell to be
        // expanded (see loop), so it was entered from another cell, or is a
        // start. The move back into the cell a planar step or a via of one
        // layer came from offers nothing: it leads to a state of that cell
        // at more than the cost of the state it left, which was expanded,
        // so the new state is dominated and never pushed (see relax), and
        // so never expanded or on a path, whatever cost it keeps. A start's
        // cost is not kept in its record, so the state back at a start would
        // be pushed; but a start's other states offer only their moves
        // onward (see expand_straight), which the start offered for less.
        // So the planar move back is priced at infinity, and the via back
        // is not offered. Pricing it costs a few instructions per expansion
        // but keeps one copy of this code for every direction: a copy per
        // entry direction that leaves the move out triples the loop's code
        // and, with a branch on the direction per expansion, runs long
        // searches markedly slower although it executes fewer instructions.
        const double(*pc)[8] = Whole ? s.planar_onward_cost[d] : s.planar_cost[d];
        // A neighbour `step` cells away, its record planar_bytes[k] bytes
        // away: the offset is added as it is, with no scaling of the step.
        auto planar = [&](int k, int64_t step, uint32_t tp) __attribute__((always_inline)) {
            CellRec& t = *reinterpret_cast<CellRec*>(reinterpret_cast<char*>(here) + planar_bytes[k]);
            const uint32_t tid = id + static_cast<uint32_t>(step);
            if (!move_to<Whole, false, K, true, N>(state, static_cast<uint8_t>(d), g, tid, t, kPlanarDir[k], pc[k], gen, tp, layer))
                ++planar_missed;
        };
        planar(0, col_stride, p + col_h);
        planar(1, -static_cast<int64_t>(col_stride), p - col_h);
        planar(2, nz, p + 1);
        planar(3, -static_cast<int64_t>(nz), p - 1);

        if (static_cast<uint8_t>(here->closed) & kClosedNoVia) return;
        const ViaLayer& vl = s.via_layers[layer];
        if constexpr (Simple) {
            // A via one layer away: its record is the next or the previous one.
            auto via = [&](const ViaMove* m, int32_t step, uint32_t dir) __attribute__((always_inline)) {
                CellRec& t = here[step];
                const uint32_t tid = id + static_cast<uint32_t>(step);
                move_to<Whole, true, K, false, N>(state, static_cast<uint8_t>(2u << kPredShift | d), g, tid, t, dir, m->cost[d], gen, p,
                                               layer + static_cast<uint32_t>(step));
            };
            if (vl.down && (!Whole || d != kViaUp)) via(vl.down, -1, kViaDown);
            if (vl.up && (!Whole || d != kViaDown)) via(vl.up, 1, kViaUp);
            return;
        }
        for (const ViaMove* mp = vl.first; mp != vl.last; ++mp) {
            const ViaMove& m = *mp;
            const uint32_t tid = id + m.offset;
            CellRec& t = s.recs[tid];
            move_to<Whole, true, K, false, N>(state, static_cast<uint8_t>(m.pred_hi | d), g, tid, t, m.dir, m.cost[d], gen, p,
                                           static_cast<uint32_t>(m.layer));
        }
        if (vl.has_bad) via_outside(layer, vl.bad);
    }

    // expand() for a state whose cell has another state expanded before it,
    // in the whole-cost loop: only the moves that go on in its direction
    // are relaxed, because no other can improve anything.
    //
    // Both states have the cell's heuristic and came out in (f, g) order,
    // so the earlier one, (cell, d'), was expanded at a cost g' <= g (a
    // state never comes out before the states of a cheaper path to its
    // cell: see relax). A move's price from (cell, d) is its price from
    // (cell, d') with the step of d for the step of d', and the step is 1
    // only for a move that goes on in the state's direction (or leaves a
    // start), else 2. So for every other move, g + price from d >= g' +
    // price from d', which the first expansion of the cell already offered
    // the target: the relaxation would find no improvement and change
    // nothing. (That expansion priced its move back at infinity: what that
    // move reaches never matters, see expand.) It made every move, so every
    // target record is current: enterable, or shut.
    template <bool Simple, int N = -1>
    [[gnu::always_inline]] void expand_straight(uint32_t state, double g) {
        const uint32_t id = state >> kStateShift, d = state & kStateDir;
        CellRec* const here = s.recs + id;
        const uint32_t gen = s.gen;
        // The move to the record `step` records away, of direction d and
        // predecessor byte `code`, at costs[the target's penalty bits].
        const auto offer = [&](int64_t step, uint8_t code, const double* costs, bool counted) __attribute__((always_inline)) {
            CellRec& t = here[step];
            if (t.stamp != gen) return false;
            const uint32_t tid = id + static_cast<uint32_t>(step);
            if (counted)
                relax<true, true, N>(state, code, g, tid, t, d, costs[facts(t)]);
            else
                relax<true, false, N>(state, code, g, tid, t, d, costs[facts(t)]);
            return true;
        };
        int k = 0;
        int64_t step = 0;
        switch (d) {
            case kPlusX: k = 0, step = col_stride; break;
            case kMinusX: k = 1, step = -static_cast<int64_t>(col_stride); break;
            case kPlusY: k = 2, step = nz; break;
            case kMinusYOrOther: k = 3, step = -static_cast<int64_t>(nz); break;
            default: k = -1; break;
        }
        // Three planar candidates are left out, or all four.
        planar_missed += k < 0 || !offer(step, static_cast<uint8_t>(d), s.planar_cost[d][k < 0 ? 0 : k], false) ? 4 : 3;
        // With simple vias only a state entered by a via goes on by one: a
        // planar state is done.
        if (Simple && k >= 0) return;
        if (static_cast<uint8_t>(here->closed) & kClosedNoVia) return;
        const ViaLayer& vl = s.via_layers[id % nz];
        if constexpr (Simple) {
            if (d == kViaDown && vl.down) offer(-1, static_cast<uint8_t>(2u << kPredShift | d), vl.down->cost[d], true);
            if (d == kViaUp && vl.up) offer(1, static_cast<uint8_t>(2u << kPredShift | d), vl.up->cost[d], true);
            return;
        }
        // A same-layer rule goes on in kMinusYOrOther too.
        for (const ViaMove* mp = vl.first; mp != vl.last; ++mp)
            if (mp->dir == d) offer(static_cast<int32_t>(mp->offset), static_cast<uint8_t>(mp->pred_hi | d), mp->cost[d], true);
        if (vl.has_bad) via_outside(id % nz, vl.bad);
    }

    // The facts of every framed position: the corridor gate (a byte of
    // s.gate is 0 or 1 = kPosGate), closed on the frame. s.pos keeps 8 bytes
    // of room past the frame (see below). Kept while the window and its gate
    // stay the same.
    void build_positions() {
        // Locals: the byte stores below could alias the members.
        const int64_t w = this->w, h = this->h, m = gm, gate_w = this->gate_w, gate_h = this->gate_h;
        if (s.pos_w == w && s.pos_h == h && s.pos_gm == m && s.pos_gate == s.gate) return;
        s.pos_w = -1;  // invalid until complete
        s.pos.resize(static_cast<size_t>(plane) + 8);
        uint8_t* const pos = s.pos.data();
        const uint8_t* const gate = s.gate.bytes.data();
        const int64_t ch = h + 2;  // a framed column: the window's rows between two frame rows
        std::memset(pos, 0, static_cast<size_t>(ch));  // the frame column before the window
        // Window column x lies in gate column x / gm and row y in gate row
        // y / gm, so the columns of one gate column share one pattern.
        for (int64_t gx = 0; gx < gate_w; ++gx) {
            uint8_t* const first = pos + (gx * m + 1) * ch;
            const uint8_t* const gates = gate + gx * gate_h;
            // The first column's window rows, 8 bytes at a time: what a gcell
            // writes past its end is written again by the next gcell, the
            // frame row below, the next column or the frame column after the
            // window, or lies in the room past the frame.
            for (int64_t gy = 0, y = 0; gy < gate_h; ++gy) {
                const uint64_t v = gates[gy] * uint64_t{0x0101010101010101};
                const int64_t end = std::min(h, y + m);
                for (; y < end; y += 8) std::memcpy(first + 1 + y, &v, sizeof v);
                y = end;
            }
            first[0] = 0;
            first[h + 1] = 0;
            // The other columns of the gate column follow the first: copied
            // from what is already filled, twice as much each time.
            const int64_t total = (std::min(w, gx * m + m) - gx * m) * ch;
            for (int64_t filled = ch; filled < total;) {
                const int64_t n = std::min(filled, total - filled);
                std::memcpy(first + filled, first, static_cast<size_t>(n));
                filled += n;
            }
        }
        std::memset(pos + (w + 1) * ch, 0, static_cast<size_t>(ch));  // the frame column after it
        // s.gate is rebuilt for every search: its old bytes are not needed.
        std::swap(s.pos_gate, s.gate);
        s.pos_w = w;
        s.pos_h = h;
        s.pos_gm = m;
    }

    // The per-row and per-column tables of a first touch (see Impl).
    void build_axes() {
        // Locals: the stores below could alias the members. Window
        // coordinates and distances fit in 32 bits.
        const int32_t w = static_cast<int32_t>(this->w), h = static_cast<int32_t>(this->h), x0 = this->x0, y0 = this->y0;
        // The tables are framed like the positions: entry 0 is the frame,
        // which is never read. They only grow: what lies past this window is
        // never read. Both keep room past the window (see fill_rows and
        // fill_run).
        if (s.rows.size() < static_cast<size_t>(h) + 2) s.rows.resize(static_cast<size_t>(h) + 2);
        if (s.col_dist.size() < static_cast<size_t>(w) + 4) s.col_dist.resize(static_cast<size_t>(w) + 4);
        RowFacts* const row = s.rows.data() + 1;
        uint32_t* const col = s.col_dist.data() + 1;
        if (one_goal) {
            // The goal lies in the window: the rows and columns before its
            // own count down to it, the others up from it.
            // Distances are scaled by 1 << h_shift, as the costs are.
            const int32_t gr = static_cast<int32_t>(goal_y) - y0, gcol = static_cast<int32_t>(goal_x) - x0;
            const int32_t one = int32_t{1} << h_shift;
            fill_rows(row, y0, gr, gr * one, -one);
            fill_rows(row + gr, y0 + gr, h - gr, 0, one);
            fill_run(col, gcol, gcol * one, -one);
            fill_run(col + gcol, w - gcol, 0, one);
        } else {
            fill_rows(row, y0, h, 0, 0);
            fill_run(col, w, 0, 0);
        }
        rows = s.rows.data();
        col_dist = s.col_dist.data();
    }

    // The tables of a box worker's first touch (Touch::kWorker): for every
    // framed position p = col * col_h + row its heuristic on the goal's
    // layer, col_dist[col] + rows[row].dist, and for every layer the term
    // added off the goal's layer; for every framed cell p * nz + layer its
    // entry in the box facts, which cover the window (framed column col and
    // row `row` are ix = x0 + col - 1 and iy = y0 + row - 1). Built after
    // build_axes. The entries' addresses are kept while the window's shape,
    // the layer count and the facts' steps, offset and entries stay the
    // same, as they mostly do over the searches of one box (the facts keep
    // their entries in place from one reset to the next). The frame's
    // values are never read (its gate is closed), and it has no entry; an
    // entry's place fits in 32 bits, as the facts keep at most 2^20
    // entries.
    [[gnu::noinline]] void build_box_places() {
        const size_t n = static_cast<size_t>(plane);
        const int64_t ch = col_h, cols = w + 2;
        // Room for a column's last 4-lane store past the plane.
        if (s.place_h.size() < n + 4) s.place_h.resize(n + 4);
        if (s.place_col.size() < static_cast<size_t>(ch) + 4) s.place_col.resize(static_cast<size_t>(ch) + 4);
        s.place_gap.resize(nz);
        for (uint32_t l = 0; l < nz; ++l) s.place_gap[l] = static_cast<int32_t>(l) != goal_layer ? layer_gap : 0;
        const int64_t row_step = box_facts->row_step(), layer_step = box_facts->layer_step();
        const int64_t offset = (int64_t{y0} - 1) * row_step + (int64_t{x0} - 1) - box_facts->origin();
        BoxCellFacts::Entry* const base = box_facts->entries();
        const int64_t key[7] = {w, h, nz, row_step, layer_step, offset, static_cast<int64_t>(reinterpret_cast<intptr_t>(base))};
        if (std::memcmp(key, s.place_key, sizeof key) != 0) {
            std::memset(s.place_key, 0xff, sizeof key);  // invalid until complete
            s.place_entry.resize(n * nz);
            const int32_t rs = static_cast<int32_t>(row_step), ls = static_cast<int32_t>(layer_step);
            const int32_t off = static_cast<int32_t>(offset);
            BoxCellFacts::Entry** e = s.place_entry.data();
            for (int64_t col = 0; col < cols; ++col)
                for (int64_t row = 0; row < ch; ++row) {
                    // The facts cover the window, not its frame.
                    const bool inside = col >= 1 && col <= w && row >= 1 && row <= h;
                    const int32_t at = off + static_cast<int32_t>(row * rs + col);
                    for (uint32_t l = 0; l < nz; ++l) *e++ = inside ? base + (at + static_cast<int32_t>(l) * ls) : nullptr;
                }
            std::memcpy(s.place_key, key, sizeof key);
        }
        // The heuristic: every column is the row distances plus its own
        // column's distance, written four at a time; what a column writes
        // past its end the next one writes again, or it lies in the room.
        uint32_t* const first = s.place_col.data();
        for (int64_t row = 0; row < ch; ++row) first[row] = rows[row].dist;
        uint32_t* out = s.place_h.data();
        for (int64_t col = 0; col < cols; ++col, out += ch) {
#if defined(__SSE2__) || defined(_M_X64)
            const __m128i dc = _mm_set1_epi32(static_cast<int>(col_dist[col]));
            for (int64_t row = 0; row < ch; row += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + row),
                                 _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + row)), dc));
#else
            for (int64_t row = 0; row < ch; ++row) out[row] = first[row] + col_dist[col];
#endif
        }
        place_h = s.place_h.data();
        place_gap = s.place_gap.data();
        place_entry = s.place_entry.data();
    }

    // n rows from `row` on, the first at iy, with distances from d on,
    // changing by `step` (-s, 0 or s for the search's scale s) a row; a
    // distance that counts down stays at or above s. A row's index is the
    // grid index of its cell on layer 0 at framed column 0, so that adding a
    // framed column gives the cell's.
    // May write one row past them: rows are filled in order, and s.rows has
    // room past the window.
    void fill_rows(RowFacts* row, int32_t iy, int32_t n, int32_t d, int32_t step) const {
        const int64_t nx = grid_nx;
        int64_t index = iy * nx + x0 - 1;
#if defined(__SSE2__) || defined(_M_X64)
        // A row is one 16-byte store: the index, then the distance and iy as
        // one 64-bit lane, which a 64-bit add steps by 2^32 + step: the
        // carry out of a distance that counts down is the 1 that iy gains.
        // Two rows a turn.
        static_assert(sizeof(RowFacts) == 16 && offsetof(RowFacts, dist) == 8 && offsetof(RowFacts, iy) == 12);
        const __m128i inc = _mm_set_epi64x((int64_t{1} << 32) + step, nx), inc2 = _mm_add_epi64(inc, inc);
        const uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>(iy)) << 32 | static_cast<uint32_t>(d);
        __m128i v0 = _mm_set_epi64x(static_cast<int64_t>(high), index);
        __m128i v1 = _mm_add_epi64(v0, inc);
        for (RowFacts* const end = row + n; row < end; row += 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 1), v1);
            v0 = _mm_add_epi64(v0, inc2);
            v1 = _mm_add_epi64(v1, inc2);
        }
#else
        for (int32_t r = 0; r < n; ++r, index += nx, d += step) row[r] = {index, static_cast<uint32_t>(d), iy + r};
#endif
    }

    // n distances from `out` on, from d on, changing by `step` a column.
    // May write three past them: runs are filled in order, and s.col_dist
    // has room past the window.
    static void fill_run(uint32_t* out, int32_t n, int32_t d, int32_t step) {
#if defined(__SSE2__) || defined(_M_X64)
        const __m128i inc = _mm_set1_epi32(4 * step);
        __m128i v = _mm_add_epi32(_mm_set1_epi32(d), _mm_set_epi32(3 * step, 2 * step, step, 0));
        for (uint32_t* const end = out + n; out < end; out += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            v = _mm_add_epi32(v, inc);
        }
#else
        for (int32_t c = 0; c < n; ++c) out[c] = static_cast<uint32_t>(d + c * step);
#endif
    }

    // Whether the via moves were built for these rules, this layer count and
    // these weights. Rules are only built once their extras passed the NaN
    // test, so a table that is current needs no second test.
    bool via_table_current() const {
        const auto& rules = grid.via_index;
        const double weights[3] = {in.gg_drc, in.gg_marker, in.gg_fixed};
        return s.via_nz == grid.nz && std::memcmp(s.via_weights, weights, sizeof weights) == 0 &&
               s.via_rules.size() == rules.size() &&
               (rules.empty() || std::memcmp(s.via_rules.data(), rules.data(), rules.size() * sizeof(ViaRule)) == 0);
    }

    // Per-layer via moves in rule order: a rule offers layer_b from layer_a,
    // else layer_a from layer_b. A rule whose two layers are equal offers the
    // cell itself as a same-layer move, whose extra is ignored. Kept while the
    // rules, the layer count and the weights stay the same.
    [[gnu::noinline]] void build_via_table() {
        const auto& rules = grid.via_index;
        const double weights[3] = {in.gg_drc, in.gg_marker, in.gg_fixed};
        s.via_nz = -1;  // invalid until complete
        const size_t nzs = static_cast<size_t>(grid.nz);
        auto inside = [&](int32_t l) { return l >= 0 && l < grid.nz; };
        // Each layer's moves in one slice of vias, in rule order; a move that
        // leads outside the grid ends its layer's usable moves.
        s.via_layers.assign(nzs, ViaLayer{});
        for (const ViaRule& r : rules) {
            if (inside(r.layer_a)) ++s.via_layers[static_cast<size_t>(r.layer_a)].end;
            if (inside(r.layer_b) && r.layer_b != r.layer_a) ++s.via_layers[static_cast<size_t>(r.layer_b)].end;
        }
        uint32_t n = 0;
        for (ViaLayer& vl : s.via_layers) {
            vl.begin = n;
            n += vl.end;
            vl.end = vl.begin;
        }
        s.vias.resize(n);
        auto add = [&](int32_t from, int32_t to, double extra) {
            ViaLayer& vl = s.via_layers[static_cast<size_t>(from)];
            if (vl.has_bad) return;
            if (!inside(to)) {
                vl.bad = to;
                vl.has_bad = true;
                return;
            }
            ViaMove& m = s.vias[vl.end++];
            m.layer = to;
            m.offset = static_cast<uint32_t>(to - from);
            m.dir = static_cast<uint8_t>(to == from ? kMinusYOrOther : to > from ? kViaUp : kViaDown);
            const int64_t span = std::abs(static_cast<int64_t>(to) - from);
            m.pred_hi = static_cast<uint8_t>((span < kFarPred - 1 ? 1 + span : kFarPred) << kPredShift);
            const double base = to == from ? 0.0 : extra;
            for (uint32_t d = 0; d < kDirs; ++d) {
                const double step = (d == kStart || d == m.dir) ? 1.0 : 2.0;
                for (unsigned p = 0; p < 8; ++p) m.price[d][p] = move_cost(base, step, p, in.gg_drc, in.gg_marker, in.gg_fixed);
            }
        };
        for (const ViaRule& r : rules) {
            if (inside(r.layer_a)) add(r.layer_a, r.layer_b, r.extra);
            if (inside(r.layer_b) && r.layer_b != r.layer_a) add(r.layer_b, r.layer_a, r.extra);
        }
        s.simple_vias = true;
        for (size_t l = 0; l < nzs; ++l) {
            ViaLayer& vl = s.via_layers[l];
            vl.first = s.vias.data() + vl.begin;
            vl.last = s.vias.data() + vl.end;
            vl.down = vl.up = nullptr;
            if (vl.has_bad) s.simple_vias = false;
            const int32_t below = static_cast<int32_t>(l) - 1, above = static_cast<int32_t>(l) + 1;
            for (const ViaMove* m = vl.first; m != vl.last; ++m) {
                const ViaMove** slot = m->layer == below ? &vl.down : m->layer == above ? &vl.up : nullptr;
                if (!slot || *slot) {
                    s.simple_vias = false;
                    break;
                }
                *slot = m;
            }
        }
        s.most_moves = 4;
        for (const ViaLayer& vl : s.via_layers) s.most_moves = std::max(s.most_moves, 4 + (vl.end - vl.begin));
        s.via_rules.assign(rules.begin(), rules.end());
        std::memcpy(s.via_weights, weights, sizeof weights);
        s.via_nz = grid.nz;
    }

    // The in-grid gcells of the extended corridor, and the window around them.
    void build_window() {
        const int32_t gc = in.gc;
        const int64_t m = gc < 0 ? -static_cast<int64_t>(gc) : gc;
        const int64_t qx_max = (grid.nx - 1) / m, qy_max = (grid.ny - 1) / m;
        // The gcells go to s.gcells[0, n), which only grows; local copies of
        // its bounds keep them in registers while keys are stored. Their
        // bounding box is kept as they come.
        GcellPos* out = s.gcells.data();
        GcellPos* room = out + s.gcells.size();
        auto make_room = [&](size_t more) {
            const size_t n = static_cast<size_t>(out - s.gcells.data());
            if (static_cast<size_t>(room - out) >= more) return;
            s.gcells.resize(std::max(n + more, 2 * s.gcells.size()));
            out = s.gcells.data() + n;
            room = s.gcells.data() + s.gcells.size();
        };
        int64_t gx0 = qx_max, gy0 = qy_max, gx1 = 0, gy1 = 0;
        auto keep = [&](int64_t qx, int64_t qy) {
            *out++ = {qx, qy};
            gx0 = std::min(gx0, qx);
            gx1 = std::max(gx1, qx);
            gy0 = std::min(gy0, qy);
            gy1 = std::max(gy1, qy);
        };
        const size_t ends = s.starts.size() + s.goals.size();
        // A caller key k matches the in-grid gcell (qx, qy) when
        // sign(gc) * (qx * kGcellFactor + qy) == k, since ix / gc truncates
        // toward zero.
        if (in.corridor && qy_max < kGcellFactor) {
            // Then a key matches at most one gcell: qy is the key's
            // remainder. A negative signed key, or 2^63, matches none.
            make_room(in.corridor->size() + ends);
            const uint64_t fx = static_cast<uint64_t>(kGcellFactor);
            const uint64_t ux = static_cast<uint64_t>(qx_max), uy = static_cast<uint64_t>(qy_max);
            in.corridor->for_each([&](GcellKey k) {
                const uint64_t u = gc < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
                if (static_cast<int64_t>(u) < 0) return;
                const uint64_t qx = u / fx, qy = u - qx * fx;
                if (qx > ux || qy > uy) return;
                keep(static_cast<int64_t>(qx), static_cast<int64_t>(qy));
            });
        } else {
            if (in.corridor) {
                // Keys this far out match no in-grid gcell.
                constexpr int64_t kFar = int64_t{1} << 60;
                in.corridor->for_each([&](GcellKey k) {
                    if (k > kFar || k < -kFar) return;
                    int64_t kk = gc < 0 ? -k : k;
                    int64_t lo = std::max<int64_t>(0, ceil_div(kk - qy_max, kGcellFactor));
                    int64_t hi = std::min<int64_t>(qx_max, floor_div(kk, kGcellFactor));
                    for (int64_t qx = lo; qx <= hi; ++qx) {
                        make_room(1);
                        keep(qx, kk - qx * kGcellFactor);
                    }
                });
            }
            make_room(ends);
        }
        // Starts and goals lie in the grid, so their coordinates are not
        // negative.
        const uint64_t um = static_cast<uint64_t>(m);
        auto keep_cells = [&](const std::vector<Cell>& cells) {
            for (const Cell& c : cells)
                keep(static_cast<int64_t>(static_cast<uint32_t>(c.ix) / um), static_cast<int64_t>(static_cast<uint32_t>(c.iy) / um));
        };
        keep_cells(s.starts);
        keep_cells(s.goals);
        const GcellPos* const first = s.gcells.data();
        const GcellPos* const last = out;

        x0 = static_cast<int32_t>(gx0 * m);
        y0 = static_cast<int32_t>(gy0 * m);
        x1 = static_cast<int32_t>(std::min<int64_t>(gx1 * m + m - 1, grid.nx - 1));
        y1 = static_cast<int32_t>(std::min<int64_t>(gy1 * m + m - 1, grid.ny - 1));
        w = static_cast<int64_t>(x1) - x0 + 1;
        h = static_cast<int64_t>(y1) - y0 + 1;
        plane = (w + 2) * (h + 2);
        // State ids (framed cell * 8 + direction) must fit below kNoId.
        if (plane > static_cast<int64_t>(kNoId >> kStateShift) / grid.nz) throw std::bad_alloc();
        nz = static_cast<uint32_t>(grid.nz);
        col_h = static_cast<uint32_t>(h + 2);
        col_stride = col_h * nz;
        const int64_t rec_bytes = sizeof(CellRec);
        planar_bytes[0] = int64_t{col_stride} * rec_bytes;
        planar_bytes[1] = -planar_bytes[0];
        planar_bytes[2] = int64_t{nz} * rec_bytes;
        planar_bytes[3] = -planar_bytes[2];

        gate_h = gy1 - gy0 + 1;
        gate_w = gx1 - gx0 + 1;
        uint8_t* const gate = s.gate.clear(static_cast<size_t>(gate_w * gate_h));
        const int64_t corner = gx0 * gate_h + gy0;
        for (const GcellPos* p = first; p != last; ++p) gate[p->qx * gate_h + p->qy - corner] = 1;
        gm = m;
    }

    // The coordinate steps (x, y) of the planar directions, by code.
    static constexpr int32_t kStep[8][2] = {{0, 0}, {1, 0}, {0, 1}, {0, -1}, {0, 0}, {-1, 0}, {0, 0}, {0, 0}};
    // Steps from state (cell, v), entered by a via, back to the state it was
    // last improved from, decoded from its predecessor byte `code` (see
    // CellRec); c, the cell's coordinates, follows. Planar steps are taken
    // in build_path.
    void via_step_back(uint8_t code, uint32_t& cell, uint32_t& v, Cell& c) const {
        const uint32_t d = code & ((1u << kPredShift) - 1), hi = code >> kPredShift;
        if (hi == kFarPred) {
            const uint32_t* p = s.far_pred.find(cell << kStateShift | v);
            if (!p) throw InternalError("box search: lost a predecessor");
            cell = *p >> kStateShift;
            v = *p & kStateDir;
            c = cell_of(cell);
            return;
        } else {
            // A via: the layer is the window id's last digit.
            const uint32_t span = hi - 1;
            const uint32_t from = v == kViaDown ? cell + span : v == kViaUp ? cell - span : cell;
            c.layer += static_cast<int32_t>(from - cell);
            cell = from;
        }
        v = d;
    }

    // Moves the cells filled so far, [first, end of s.trail), to the end of
    // a larger s.trail and returns their new front.
    [[gnu::noinline]] Cell* grow_trail(Cell* first) {
        const size_t n = static_cast<size_t>(s.trail.data() + s.trail.size() - first);
        std::vector<Cell> bigger(std::max<size_t>(256, 2 * s.trail.size()));
        Cell* const front = bigger.data() + bigger.size() - n;
        std::copy(first, first + n, front);
        s.trail.swap(bigger);
        return front;
    }

    // The path from a start to `goal`: the predecessor chain walked back,
    // its cells written back to front at the end of s.trail, then copied.
    void build_path(uint32_t goal, std::vector<Cell>& path) {
        // Without a cycle every link but the last was set by a distinct
        // improvement; a longer chain means negative costs closed a loop.
        // Such an improvement pushed an entry, as did each start, or
        // improved a closed state. A dominated state's improvement keeps
        // nothing and pushes nothing (see relax), so it sets no link.
        const uint64_t improvements = stats.pushed - s.starts.size() + closed_improvements;
        uint32_t back[8] = {};
        back[kPlusX] = col_stride;
        back[kMinusX] = 0 - col_stride;
        back[kPlusY] = nz;
        back[kMinusYOrOther] = 0 - nz;
        if (s.trail.empty()) s.trail.resize(256);
        Cell* lo = s.trail.data();
        Cell* end = lo + s.trail.size();
        // The walk stops at `stop`: where s.trail is full, or where it holds
        // more cells than the chain can have, whichever comes first.
        auto stop_at = [&] {
            return static_cast<uint64_t>(end - lo) > improvements ? end - improvements - 1 : lo;
        };
        Cell* stop = stop_at();
        Cell* first = end;
        uint32_t cell = goal >> kStateShift, v = goal & kStateDir;
        // With one goal, the goal found is that goal.
        Cell c = one_goal ? Cell{static_cast<int32_t>(goal_x), static_cast<int32_t>(goal_y), goal_layer} : cell_of(cell);
        *--first = c;
        while (v != kStart) {
            if (first == stop) [[unlikely]] {
                if (static_cast<uint64_t>(end - first) > improvements)
                    throw InternalError("box search: predecessor chain has a cycle");
                first = grow_trail(first);
                lo = s.trail.data();
                end = lo + s.trail.size();
                stop = stop_at();
            }
            // Most links are planar steps: their predecessor byte is the
            // direction the earlier state was entered by (see CellRec).
            const uint8_t code = static_cast<uint8_t>(s.recs[cell].pred[v]);
            if ((code >> kPredShift) == 0) {
                c.ix -= kStep[v][0];
                c.iy -= kStep[v][1];
                cell -= back[v];
                v = code;
            } else {
                via_step_back(code, cell, v, c);
            }
            *--first = c;
        }
        const size_t n = static_cast<size_t>(end - first);
        path.resize(n);
        std::memcpy(static_cast<void*>(path.data()), first, n * sizeof(Cell));
    }

    bool run(std::vector<Cell>& path) {
        s.goals.clear();
        s.starts.clear();
        // Only open goals and starts are kept.
        if (in.goals)
            for (const Cell& c : *in.goals)
                if (passable(c)) s.goals.push_back(c);
        if (in.starts)
            for (const Cell& c : *in.starts)
                if (passable(c)) s.starts.push_back(c);
        if (s.starts.empty() || s.goals.empty()) return false;
        (void)gcell_key(s.starts.front().ix, s.starts.front().iy, in.gc);  // gc = 0 fails here

        if (std::isnan(in.gg_drc) || std::isnan(in.gg_marker) || std::isnan(in.gg_fixed))
            throw InternalError("box search: a cost weight is NaN");
        const bool vias_current = via_table_current();
        if (!vias_current)
            for (const ViaRule& r : grid.via_index)
                if (std::isnan(r.extra)) throw InternalError("box search: a via rule's extra cost is NaN");

        build_window();
        build_positions();
        pos_bytes = s.pos.data();
        if (!vias_current) build_via_table();
        if (s.build_planar_costs(in.gg_drc, in.gg_marker, in.gg_fixed) || !vias_current) s.choose_scale();
        // Every heuristic is a distance to a goal inside the window, below
        // 2^30 (the window holds fewer than 2^29 cells). The costs are
        // scaled when that makes them whole, the scaled heuristics stay
        // below 2^31 and the scaled path costs below 2^52 (see
        // all_whole): a path has at most as many moves as the window
        // has states.
        const int64_t h_max1 = (w - 1) + (h - 1) + 2;
        const double states = static_cast<double>(plane * grid.nz) * (1u << kStateShift);
        const auto sums_exact = [&] { return s.most_cost * states < 0x1p52; };
        uint32_t scale = 1;
        if (s.weight_scale > 1 && h_max1 * s.weight_scale < (int64_t{1} << 31)) {
            s.apply_scale(s.weight_scale);
            if (sums_exact()) scale = s.weight_scale;
        }
        s.apply_scale(scale);
        h_shift = static_cast<uint32_t>(std::countr_zero(scale));
        layer_gap = 2u << h_shift;
        dom_cap = static_cast<double>(scale);
        const int64_t h_max = h_max1 << h_shift;
        // The whole-cost loop, for whole costs whose path sums stay exact;
        // heuristics past the open list's rows take its pairs layout (see
        // OpenList::reset).
        const bool fast = s.whole_moves() && sums_exact();
        s.begin(static_cast<size_t>(plane * grid.nz), fast, static_cast<uint32_t>(fast ? h_max : 0));

        // Goals first, so that their records are goals (heuristic 0); a
        // goal listed twice finds its record already stamped and is kept
        // once.
        size_t kept = 0;
        for (const Cell& c : s.goals) {
            uint32_t id = local(c.ix, c.iy, c.layer);
            if (current(s.recs[id])) continue;
            touch_goal(id, c, fast);
            s.goals[kept++] = c;
        }
        s.goals.resize(kept);
        if (kept == 1) {
            one_goal = true;
            goal_x = s.goals[0].ix;
            goal_y = s.goals[0].iy;
            goal_layer = s.goals[0].layer;
        }
        plain_touch = one_goal && !any_cell_facts;
        if (!one_goal)
            touch_rest = hard_bits ? &touch_goals<true> : &touch_goals<false>;
        else if (worker_touch())
            touch_rest = hard_bits ? &touch_open<true, true> : &touch_open<false, true>;
        else if (in.use_occ && !in.delta && occ_by_cell)
            touch_rest = hard_bits                  ? &touch_occ<true>
                         : hard || marker || fixed ? &touch_occ<false>
                                                   : &touch_occ<false, false>;
        else
            touch_rest = hard_bits ? &touch_open<true> : &touch_open<false>;
        const bool occ_touch = !plain_touch && touch_rest == &touch_occ<false, false>;
        // A worker's search reads its box facts in place when they cover
        // the window (every cell a search can enter lies in it) and keep the
        // grid's bits; otherwise touch_rest, touch_open<Bits, true>, looks
        // each cell up in them.
        const bool box_touch =
            one_goal && worker_touch() && box_facts->has_cell_bits() && box_facts->covers(x0, y0, x1, y1);
        build_axes();
        if (box_touch) build_box_places();

        // The whole-cost loop's open list takes most_moves pushes through
        // push_rising() after reset() (see OpenList::reset); starts cost 0.
        size_t rising = fast ? s.most_moves : 0;
        for (const Cell& c : s.starts) {
            uint32_t id = local(c.ix, c.iy, c.layer);
            CellRec& r = rec(id, c.layer);
            if (rising) {
                --rising;
                s.open.push_rising(0.0, r.h, id << kStateShift | kStart);
            } else {
                s.open.push(0.0, r.h, id << kStateShift | kStart);
            }
        }

        far_records = static_cast<uint64_t>(plane * grid.nz) * sizeof(CellRec) > kNearRecords;
        if (!fast) return general_loop(path);
        if (s.simple_vias)  // always so for scaled costs (see choose_scale)
            return plain_touch ? whole_loop<true, Touch::kPlain>(path)
                   : occ_touch ? whole_loop<true, Touch::kOcc>(path)
                   : box_touch ? whole_loop<true, Touch::kWorker>(path)
                               : whole_loop<true, Touch::kRest>(path);
        return plain_touch ? whole_loop<false, Touch::kPlain>(path) : whole_loop<false, Touch::kRest>(path);
    }

    // The search for any costs, kept out of the body of the whole-cost one;
    // with records prefetched when they are far (see loop).
    [[gnu::noinline]] bool general_loop(std::vector<Cell>& path) {
        return far_records ? loop<false, false, Touch::kRest, true>(path) : loop<false, false, Touch::kRest>(path);
    }

    // The whole-cost loop for simple vias or not, with records prefetched
    // when the window's records are far (see loop), and, when they are near,
    // for an open list that is narrow or not (see loop).
    template <bool Simple, Touch K>
    bool whole_loop(std::vector<Cell>& path) {
        if (far_records) return loop<true, Simple, K, true>(path);
        return s.open.narrow ? loop<true, Simple, K, false, 1>(path) : loop<true, Simple, K, false, 0>(path);
    }

    // Simple: the via moves are simple (see Impl::simple_vias); K: how the
    // first touches are made (see Touch).
    //
    // Far: the window's records are more than a core's caches hold, so
    // that reading a record mostly waits for memory. The loop then asks for
    // the record of the state it takes out after the next one, and for the
    // records of that cell's planar neighbours, which its expansion reads;
    // by then they have mostly arrived (the next state's would not: it
    // comes out at once). At the end of a run it asks for the next state's.
    // The requests cost instructions, so a window whose records stay in the
    // caches makes none. A small window's buckets mostly hold one id, so
    // there the open list's pop of a new bucket is written into the loop
    // (see OpenList::take).
    //
    // N: whether the open list is narrow (1) or not (0), fixed for the
    // search when it resets, so that its pushes and pops of a near window,
    // which mostly make or take a bucket of one id, need not test it; -1
    // leaves the test to them. It is passed on to every push.
    template <bool Whole, bool Simple, Touch K, bool Far = false, int N = -1>
    bool loop(std::vector<Cell>& path) {
        for (;;) {
            const int64_t k = s.open.take<!Far, N>();
            if (k < 0) break;
            const uint32_t state = static_cast<uint32_t>(k);
            const double g = s.open.run_g;
            CellRec& r = s.recs[state >> kStateShift];
            const uint32_t d = state & kStateDir;
            const uint32_t closed = static_cast<uint32_t>(r.closed);
            if ((closed >> d) & 1) [[unlikely]] {
                // In the whole-cost loop a goal's record comes with every
                // direction closed, so that its first pop comes here and the
                // usual pop needs no goal test: nothing else there reads a
                // record's closed bits but the expansion of its own cell.
                if (Whole && r.h == 0) return reach_goal(state, path);
                continue;
            }
            if constexpr (Far) {
                if (const uint32_t soon = s.open.upcoming(); soon != kNoId) {
                    const CellRec* const n = s.recs + (soon >> kStateShift);
                    prefetch(n);
                    prefetch(n + col_stride);
                    prefetch(n - col_stride);
                    prefetch(n + nz);
                    prefetch(n - nz);
                }
            }
            r.closed = Byte(closed | 1u << d);
            if (!Whole && r.h == 0) return reach_goal(state, path);
            ++stats.expanded;
            // Another state of the cell (its start state included) was
            // expanded before.
            if (Whole && (closed & ~kClosedNoVia) != 0)
                expand_straight<Simple, N>(state, g);
            else
                expand<Whole, Simple, K, N>(state, g);
        }
        finish_counts(stats.expanded);
        return false;
    }
    // The search's end at the first pop of a goal state: it is counted as
    // taken out, though not expanded.
    bool reach_goal(uint32_t state, std::vector<Cell>& path) {
        finish_counts(stats.expanded);
        ++stats.expanded;
        build_path(state, path);
        return true;
    }
    // Completes the stats after `expansions` expansions: their planar
    // relaxations, and the pushes, which the open list counts.
    void finish_counts(uint64_t expansions) {
        stats.relaxed += 4 * expansions - planar_missed;
        stats.pushed = s.open.pushes();
    }
};

}  // namespace

bool maze_search(const SearchInput& in, SearchScratch& scratch, std::vector<Cell>& path) {
    // path keeps its old cells until a path is found, so that resizing it
    // to the new one writes no cells twice; every other outcome empties it.
    // A path that is also an input is emptied first, as the search reads it.
    if (&path == in.starts || &path == in.goals) path.clear();
    scratch.stats = SearchStats{};
    bool found = false;
    try {
        if (!in.grid) throw InternalError("box search: no grid");
        Search search(in, scratch);
        found = search.run(path);
        scratch.stats = search.stats;
    } catch (...) {
        path.clear();
        throw;
    }
    if (!found) path.clear();
    return found;
}

}  // namespace qv
