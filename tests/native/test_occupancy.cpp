// The global occupancy map's dense and sparse storage against a plain model:
// occ_init, batch merges that empty cells and free nodes, and the signature.
#include <map>
#include <limits>
#include <random>

#include "check.h"
#include "occupancy/occupancy.h"

using namespace qv;

namespace {

using Model = std::map<int64_t, std::map<int32_t, int32_t>>;

Model model_of(const OccMap& m) {
    Model out;
    m.for_each([&](int64_t k, int32_t net, int32_t count) { out[k][net] += count; });
    return out;
}

uint64_t model_signature(const Model& m) {
    uint64_t s = 0;
    for (const auto& [k, nets] : m)
        for (const auto& [n, c] : nets) {
            uint64_t t = (static_cast<uint64_t>(k) * 1000003ULL) ^
                         (static_cast<uint64_t>(static_cast<int64_t>(n)) * 2654435761ULL) ^
                         (static_cast<uint64_t>(static_cast<uint32_t>(c)) * 40503ULL);
            s += t * 0x9E3779B97F4A7C15ULL;
        }
    return s;
}

// The merge rule on the model: v = count + change; v > 0 stores v, else the
// net goes, and a cell without nets goes.
void model_merge(Model& m, const LocalOccDelta& d) {
    d.for_each([&](int64_t k, const NetCounts& changes) {
        for (const NetCount& ch : changes) {
            if (ch.count == 0) continue;
            int64_t v = int64_t{m[k][ch.net]} + ch.count;
            if (v > 0)
                m[k][ch.net] = static_cast<int32_t>(v);
            else
                m[k].erase(ch.net);
        }
        if (m.count(k) && m[k].empty()) m.erase(k);
    });
}

// Every stored cell answers find() with the model's nets, and the map's size
// and signature agree with the model.
bool agrees(const OccMap& m, const Model& want) {
    if (model_of(m) != want || m.size() != want.size()) return false;
    for (const auto& [k, nets] : want) {
        CellNets c = m.find(k);
        if (c.size() != nets.size()) return false;
        for (const auto& [n, count] : nets)
            if (c.count(n) != count || !c.has(n)) return false;
    }
    return occ_signature(m) == model_signature(want);
}

}  // namespace

TEST(occ_map_merges_on_dense_and_sparse_cells) {
    // 40 x 40 plane: tile borders at 32; layers 70 and -1 are kept sparse.
    const int32_t nx = 40, ny = 40;
    Occupancy occ;
    std::vector<NetFootprint> nets = {
        {1, {{30, 30, 0}, {31, 30, 0}, {32, 30, 0}}, {}},
        {2, {{31, 31, 0}, {31, 32, 0}}, {{31, 32, 0}}},
        {3, {{31, 30, 0}}, {}},
        {4, {{5, 5, 70}, {6, 5, -1}}, {}},
    };
    occ_init(occ, nx, ny, nets, 1, 2);
    Model want = model_of(occ.map);
    CHECK(agrees(occ.map, want));
    const int64_t shared = cell_index(nx, ny, 31, 31, 0);  // covered by nets 1, 2 and 3
    CHECK_EQ(occ.map.find(shared).size(), 3u);

    // A table of merges, each folded into both: remove the newest net of a
    // three-net cell, a middle one, then the last; empty a sparse cell; add
    // nets back (reusing freed nodes); negative changes where nothing is.
    const int64_t sparse = cell_index(nx, ny, 5, 5, 70);
    const int64_t below = cell_index(nx, ny, 6, 5, -1);
    const int64_t fresh = cell_index(nx, ny, 0, 39, 3);
    const struct Change {
        int64_t k;
        int32_t net, d;
    } steps[][3] = {
        {{shared, 3, -1}, {shared, 9, 0}, {fresh, 5, -2}},
        {{shared, 1, -100}, {sparse, 4, -1}, {below, 4, 1}},
        {{shared, 2, -2}, {sparse, 4, 5}, {fresh, 6, 3}},
        {{shared, 7, 2}, {shared, 8, 1}, {shared, 2, 4}},
        {{sparse, 4, -5}, {below, 4, -2}, {fresh, 6, -3}},
    };
    for (const auto& step : steps) {
        LocalOccDelta d;
        for (const Change& c : step) d[c.k].at(c.net).count += c.d;
        occ_merge_local(occ.map, d);
        model_merge(want, d);
        CHECK(agrees(occ.map, want));
    }
    CHECK_EQ(occ.map.find(shared).size(), 3u);
    CHECK(!occ.map.contains(sparse));
    CHECK(!occ.map.contains(below));
    CHECK(!occ.map.contains(fresh));
}

TEST(occ_merge_batch_folds_random_deltas_in_order) {
    // Several deltas per batch over a 70 x 70 plane with some off-range
    // layers; the batch fold equals folding the deltas one after the other.
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t nx = 70, ny = 70;
    std::vector<NetFootprint> nets;
    for (int n = 0; n < 30; ++n) {
        NetFootprint f;
        f.net = pick(0, 12);
        for (int i = pick(1, 12); i > 0; --i) f.cells.push_back({pick(-2, 71), pick(-2, 71), pick(-1, 2) * 33});
        if (!f.cells.empty() && pick(0, 1)) f.via.push_back(f.cells[0]);
        nets.push_back(std::move(f));
    }
    Occupancy occ;
    occ_init(occ, nx, ny, nets, 1, 2);
    Model want = model_of(occ.map);
    CHECK(agrees(occ.map, want));
    std::vector<int64_t> keys;
    for (const auto& [k, n] : want) keys.push_back(k);
    for (int round = 0; round < 40; ++round) {
        std::vector<LocalOccDelta> deltas(pick(1, 3));
        for (LocalOccDelta& d : deltas)
            for (int i = pick(0, 30); i > 0; --i) {
                const int64_t k = pick(0, 3) ? keys[pick(0, static_cast<int>(keys.size()) - 1)]
                                             : cell_index(nx, ny, pick(0, 69), pick(0, 69), pick(-1, 2) * 33);
                d[k].at(pick(0, 12)).count += pick(-3, 3);
            }
        std::vector<const LocalOccDelta*> ptrs;
        for (const LocalOccDelta& d : deltas) {
            ptrs.push_back(&d);
            model_merge(want, d);
        }
        occ_merge_batch(occ.map, ptrs);
        CHECK(agrees(occ.map, want));
        if (!agrees(occ.map, want)) return;
    }
}

TEST(occ_map_find_cell_agrees_with_find_on_every_row_kind) {
    // Rows of the dense range that were written, rows in a band between two
    // written ones, rows of the dense range above every written band, and
    // layers kept sparse (70 and -1): addressing a cell by its row must
    // answer what looking it up by index does.
    const int32_t nx = 40, ny = 40;
    Occupancy occ;
    std::vector<NetFootprint> nets = {
        {1, {{30, 30, 0}, {31, 30, 0}, {0, 0, 0}}, {}},
        {2, {{31, 31, 0}, {39, 39, 3}}, {{31, 31, 0}}},
        {3, {{5, 5, 70}, {6, 5, -1}, {39, 0, 3}}, {}},
    };
    occ_init(occ, nx, ny, nets, 1, 2);
    auto listed = [](const CellNets& c) {
        std::map<int32_t, int32_t> out;
        c.any([&](int32_t n, int32_t k) { return out[n] += k, false; });
        return out;
    };
    size_t seen = 0;
    for (int32_t layer : {-1, 0, 1, 2, 3, 4, 63, 64, 70})
        for (int32_t y = 0; y < ny; ++y)
            for (int32_t x = 0; x < nx; ++x) {
                const int64_t idx = cell_index(nx, ny, x, y, layer);
                const auto want = listed(occ.map.find(idx));
                CHECK(listed(occ.map.find_cell(x, y, layer, idx)) == want);
                seen += want.size();
            }
    size_t stored = 0;
    occ.map.for_each([&](int64_t, int32_t, int32_t) { ++stored; });
    CHECK_EQ(seen, stored);  // every stored net was met
}

TEST(box_cell_facts_follow_the_delta_hard_cells_and_markers) {
    // A rectangle sticking out of the plane, random nets with several per
    // cell, a delta changed by footprints of one net at a time (random ones
    // and the nets' own, added and taken away), marker cells set and
    // cleared: every entry, kept or found again, must say what the
    // occupancy with the delta, the hard set and the marker set say, for
    // every net asking. Both ways of reading the hard cells, and both ways
    // of following the delta: each change told to forget, or every count
    // followed as it changes, counts that wrap around included.
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t nx = 30, ny = 24, nz = 3, x0 = 4, x1 = 22, y1 = 14;
    std::vector<NetFootprint> nets;
    for (int n = 0; n < 40; ++n) {
        NetFootprint f;
        f.net = pick(0, 5);
        for (int i = pick(1, 6); i > 0; --i) f.cells.push_back({pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1)});
        if (pick(0, 1)) f.via.push_back(f.cells[0]);
        nets.push_back(std::move(f));
    }
    Occupancy occ;
    occ_init(occ, nx, ny, nets, 1, 2);
    HashSet<int64_t> hard, marker, via_set;
    TiledBits hard_bits(nx, ny, nz);
    for (int i = 0; i < 150; ++i) {
        const int64_t k = cell_index(nx, ny, pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1));
        hard.insert(k);
        hard_bits.insert(k);
    }
    struct Way {
        const TiledBits* bits;
        bool follow;  // counts followed as they change, else forgotten
    };
    const Way ways[] = {{nullptr, false}, {&hard_bits, false}, {nullptr, true}, {&hard_bits, true}};
    for (const Way& way : ways) {
        const TiledBits* const bits = way.bits;
        LocalOccDelta delta;
        marker.clear();
        // Counts one change from wrapping around, for nets at the cell and
        // for others, at cells of the rectangle and of its edge.
        const Cell wrap_at[] = {{10, 6, 1}, {x1, 0, 2}, {x0, y1, 0}};
        for (const Cell& c : wrap_at) {
            const int64_t k = cell_index(nx, ny, c);
            delta[k].at(1).count = std::numeric_limits<int32_t>::max();
            delta[k].at(2).count = std::numeric_limits<int32_t>::min();
            delta[k].at(occ.map.find(k).empty() ? 3 : 4).count = -1;
        }
        BoxCellFacts facts;
        CHECK(facts.reset(nx, ny, nz, x0, -3, x1, y1, occ.map, delta, hard, bits, marker));
        BoxCellFacts* const told = way.follow ? &facts : nullptr;
        // Every cell: inside the clipped rectangle exactly when it has an
        // entry, and then the entry's facts for each net are the truth.
        auto check_all = [&] {
            bool ok = true;
            for (int32_t z = 0; z < nz; ++z)
                for (int32_t y = 0; y < ny; ++y)
                    for (int32_t x = 0; x < nx; ++x) {
                        const int64_t idx = cell_index(nx, ny, x, y, z), row = int64_t{z} * ny + y;
                        BoxCellFacts::Entry* e = nullptr;
                        const bool inside = x >= x0 && x <= x1 && y <= y1;
                        if (facts.find(x, row, e) != inside) ok = false;
                        if (!inside) continue;
                        if (BoxCellFacts::facts_for(*e, 0) & BoxCellFacts::kUnknown) facts.fill(*e, idx, x, row);
                        const uint8_t mark = marker.contains(idx) ? BoxCellFacts::kMarked : 0;
                        for (int32_t net = 0; net <= 6; ++net) {
                            const uint8_t occupied =
                                occupied_by_other(occ.map, &delta, idx, net) ? BoxCellFacts::kOccupied : 0;
                            const uint8_t want = (hard.contains(idx) ? BoxCellFacts::kHard : occupied) | mark;
                            if (BoxCellFacts::facts_for(*e, net) != want) ok = false;
                        }
                    }
            return ok;
        };
        CHECK(check_all());
        // Net 1 wraps to the least count and back, net 2 to the greatest and
        // back, at each cell alone.
        for (const Cell& c : wrap_at) {
            const int32_t wrap_nets[] = {1, 2};
            for (const int32_t net : wrap_nets) {
                const bool first_up = net == 1;
                apply_occ_delta(delta, nx, ny, occ, net, {c}, {}, first_up, via_set, told);
                if (!told) facts.forget({c}, 2);
                CHECK(check_all());
                apply_occ_delta(delta, nx, ny, occ, net, {c}, {}, !first_up, via_set, told);
                if (!told) facts.forget({c}, 2);
                CHECK(check_all());
            }
        }
        for (int round = 0; round < 60; ++round) {
            std::vector<Cell> cells, via;
            int32_t net = pick(0, 5);
            if (pick(0, 1)) {
                const NetFootprint& f = nets[static_cast<size_t>(pick(0, static_cast<int>(nets.size()) - 1))];
                cells = f.cells, via = f.via, net = f.net;
            } else {
                for (int i = pick(1, 5); i > 0; --i) cells.push_back({pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1)});
                if (pick(0, 1)) via.push_back(cells[0]);
            }
            apply_occ_delta(delta, nx, ny, occ, net, cells, via, pick(0, 1) != 0, via_set, told);
            if (!told) facts.forget(cells, 2);
            for (int i = pick(0, 6); i > 0; --i) {
                const int64_t k = cell_index(nx, ny, pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1));
                const bool on = pick(0, 1) != 0;
                if (on ? marker.insert(k) : marker.erase(k)) facts.set_marker(k, on);
            }
            CHECK(check_all());
        }
    }
    // A rectangle off the plane keeps nothing.
    LocalOccDelta delta;
    BoxCellFacts facts;
    CHECK(!facts.reset(nx, ny, nz, nx, 0, nx + 5, 3, occ.map, delta, hard, nullptr, marker));
}
