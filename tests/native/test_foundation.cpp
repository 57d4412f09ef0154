// Hash containers, grid construction, route store, worker constants and the
// occupancy map, below the binding layer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>

#include "check.h"
#include "grid/grid.h"
#include "grid/pages.h"
#include "occupancy/occupancy.h"
#include "store/store.h"

using namespace qv;

TEST(hash_map_matches_reference_under_random_inserts_and_erases) {
    HashMap<int64_t, int> m;
    std::unordered_map<int64_t, int> ref;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 200000; ++step) {
        int64_t k = static_cast<int64_t>(rng() % 5000) - 2500;
        switch (rng() % 3) {
            case 0: m[k] = step; ref[k] = step; break;
            case 1: CHECK_EQ(m.erase(k), ref.erase(k) == 1); break;
            default: {
                const int* v = m.find(k);
                auto it = ref.find(k);
                CHECK_EQ(v != nullptr, it != ref.end());
                if (v && it != ref.end()) CHECK_EQ(*v, it->second);
            }
        }
    }
    CHECK_EQ(m.size(), ref.size());
    size_t seen = 0;
    m.for_each([&](int64_t k, int v) { ++seen; CHECK_EQ(ref.at(k), v); });
    CHECK_EQ(seen, ref.size());
    m.clear();
    CHECK_EQ(m.size(), size_t{0});
    CHECK(!m.contains(0));
}

// Key families whose hashes share low or high bits: runs, power-of-two
// strides, keys differing only in their top bits, and keys at both ends of
// the range. Each family grows the set through several rehashes, erases half
// of it (the backward shift moves keys across the table's end) and must
// still agree with a reference set.
TEST(hash_set_keeps_structured_key_families) {
    struct Family {
        const char* name;
        int64_t (*key)(int64_t i);
    };
    const Family families[] = {
        {"run", [](int64_t i) { return i; }},
        {"negative run", [](int64_t i) { return -i - 1; }},
        {"stride 2^12", [](int64_t i) { return i << 12; }},
        {"stride 2^40", [](int64_t i) { return i << 40; }},
        {"top bits only", [](int64_t i) { return static_cast<int64_t>(static_cast<uint64_t>(i) << 52); }},
        {"cell rows", [](int64_t i) { return (i % 7) * 1000 * 1000 + (i / 7) * 1000 + 3; }},
        {"range ends", [](int64_t i) { return i % 2 ? INT64_MIN + i / 2 : INT64_MAX - i / 2; }},
    };
    for (const Family& fam : families) {
        HashSet<int64_t> set;
        std::vector<int64_t> keys;
        for (int64_t i = 0; i < 3000; ++i) keys.push_back(fam.key(i));
        for (int64_t k : keys) CHECK(set.insert(k));
        for (int64_t k : keys) CHECK(!set.insert(k));
        CHECK_EQ(set.size(), keys.size());
        for (size_t i = 0; i < keys.size(); i += 2) CHECK(set.erase(keys[i]));
        for (size_t i = 0; i < keys.size(); ++i) {
            if (set.contains(keys[i]) != (i % 2 == 1)) std::cerr << "family " << fam.name << ", key " << i << "\n";
            CHECK_EQ(set.contains(keys[i]), i % 2 == 1);
        }
        size_t seen = 0;
        set.for_each([&](int64_t) { ++seen; });
        CHECK_EQ(seen, keys.size() / 2);
    }
}

TEST(grid_tables_and_range_rules) {
    Grid g = make_grid(4, 3, 2, {{1, 3, 2}, {2, 0, 0}, {0, 4, 0}}, {{0, 1, 1, 5}, {0, 1, 1, 6}, {0, 2, 2, 5}, {0, 2, 2, -1}},
                       {{5, 0}}, {});
    CHECK_EQ(g.ncells, 24);
    CHECK_EQ(std::count_if(g.cell_bits.begin(), g.cell_bits.end(), [](uint8_t b) { return b & kCellBlocked; }), 1);
    CHECK(g.cell_bits[23] & kCellBlocked);
    CHECK_EQ(g.pad_owner[g.index(1, 1, 0)], 6);
    CHECK_EQ(g.pad_owner[g.index(2, 2, 0)], -1);
    CHECK(g.via_blocked.contains(g.plane_index(1, 1)));
    // Pad bits follow the last owner given; (5, 0) names position (1, 1),
    // whose via bit is set on both layers and nowhere else.
    for (int64_t i = 0; i < g.ncells; ++i) {
        const bool padded = g.pad_owner[static_cast<size_t>(i)] >= 0, no_via = i % g.plane == g.plane_index(1, 1);
        CHECK_EQ(static_cast<bool>(g.cell_bits[static_cast<size_t>(i)] & kCellPad), padded);
        CHECK_EQ(static_cast<bool>(g.cell_bits[static_cast<size_t>(i)] & kCellNoVia), no_via);
    }
    CHECK(g.open_for(g.index(1, 1, 0), 6) && !g.open_for(g.index(1, 1, 0), 5) && g.open_for(g.index(2, 2, 0), 5));
    CHECK(!g.open_for(23, 0) && g.open_for(g.index(1, 1, 1), 5));
    CHECK_THROWS(make_grid(1000, 1000, -1, {}, {}, {}, {}), InternalError);
    CHECK_THROWS(make_grid(INT32_MAX, INT32_MAX, INT32_MAX, {}, {}, {}, {}), InternalError);
    CHECK_EQ(make_grid(0, 5, 5, {}, {}, {}, {}).ncells, 0);
}

TEST(zeroed_pages_sizes_and_reuse) {
    // Each size in turn in one block, so that each reset frees the block
    // before: a mapping given back wrongly (its head or tail, or the
    // calloc'd memory of a small block) would fault on the writes of a later
    // size, or read as not zero.
    constexpr size_t kHuge = ZeroedPages::kHugePage;
    const size_t sizes[] = {0, 1, 4096, kHuge - 1, kHuge, 3 * kHuge + 5, 64, 5 * kHuge, kHuge + 1};
    ZeroedPages b;
    for (size_t n : sizes) {
        b.reset(n, 1);
        CHECK(b.data() != nullptr);
        CHECK_EQ(b.size(), n);
        auto* p = static_cast<unsigned char*>(b.data());
        CHECK(std::all_of(p, p + n, [](unsigned char c) { return c == 0; }));
        std::memset(p, 0xa5, n);
        CHECK(n == 0 || (p[0] == 0xa5 && p[n - 1] == 0xa5));
        CHECK_EQ(b.mapped(), ZeroedPages::kMapsLarge && n >= kHuge);
        if (b.mapped()) CHECK_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, uintptr_t{0});
    }
    b.release();
    CHECK(b.data() == nullptr && b.size() == 0 && !b.mapped());
    b.release();
    // A size whose mapping, rounded up, would overflow (calloc's own refusal
    // is not tested: AddressSanitizer reports it).
    if (ZeroedPages::kMapsLarge) {
        CHECK_THROWS(b.reset(SIZE_MAX - 1, 1), std::bad_alloc);
        CHECK(b.data() == nullptr && !b.mapped());
    }
    b.reset(10, 1);
    CHECK_EQ(b.size(), size_t{10});
}

TEST(cell_index_wraps_for_extreme_cells) {
    // Must not be undefined behaviour (the sanitizer pass checks).
    int64_t k = cell_index(INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN);
    (void)k;
    CHECK_EQ(cell_index(4, 3, 3, 2, 1), 23);
}

TEST(via_cells_from_edges) {
    std::vector<Edge> e = {{{1, 1, 0}, {1, 1, 1}}, {{1, 1, 1}, {2, 1, 1}}, {{1, 1, 1}, {1, 1, 0}},
                           {{4, 4, 1}, {4, 4, 2}}, {{1, 1, 0}, {1, 1, 0}}, {{1, 1, 0}, {2, 2, 1}}};
    std::vector<Cell> want = {{1, 1, 0}, {1, 1, 1}, {4, 4, 1}, {4, 4, 2}};
    CHECK(via_cells_of(e) == want);
}

TEST(route_store_slots_and_updates) {
    RouteStore s;
    std::vector<NetRoute> nets = {{5, {{0, 0, 0}}, {}}, {3, {{1, 0, 0}}, {}}, {9, {}, {}}, {5, {{2, 2, 0}}, {}}};
    routes_init(s, std::move(nets));
    CHECK_EQ(s.slots(), size_t{4});
    CHECK_EQ(*s.find_slot(5), size_t{3});
    CHECK_EQ(*s.find_slot(3), size_t{1});
    routes_update(s, 5, {{7, 7, 0}}, {{{7, 7, 0}, {7, 7, 1}}});
    CHECK(s.slot(3).cells == std::vector<Cell>{{7, 7, 0}});
    CHECK(s.slot(0).cells == std::vector<Cell>{{0, 0, 0}});
    CHECK_EQ(s.slot(3).via.size(), size_t{2});
    routes_update(s, 42, {{1, 1, 1}}, {});
    CHECK_EQ(s.slots(), size_t{4});
    routes_init(s, {{3, {}, {}}});
    CHECK_EQ(s.slots(), size_t{1});
    CHECK(s.find_slot(5) == nullptr);
}

TEST(store_index_follows_the_routes) {
    RouteStore s;
    // Slot 0: net 5 near the origin; slot 1: net 3 far right; slot 2: net 5
    // again, off the plane at negative x; slot 3: no cells.
    routes_init(s, {{5, {{1, 1, 0}, {2, 1, 0}}, {}}, {3, {{100, 40, 1}}, {}}, {5, {{-30, 2, 0}}, {}}, {8, {}, {}}});
    std::vector<uint32_t> near;
    auto slots_in = [&](Rect r) {
        s.index().slots_near(r, near);
        return near;
    };
    using V = std::vector<uint32_t>;
    CHECK(slots_in({0, 0, 3, 3}) == V{0});
    CHECK(slots_in({-40, 0, 200, 50}) == V({0, 1, 2}));
    CHECK(slots_in({-1, -1, 0, 0}) == V{0});         // a bin meets it; extra slots are allowed
    CHECK(slots_in({50, 50, 40, 60}).empty());       // empty rectangle
    CHECK(slots_in({INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}) == V({0, 1, 2}));
    V of5;
    s.for_each_slot_of(5, [&](size_t slot) { of5.push_back(uint32_t(slot)); });
    CHECK(of5 == V({0, 2}));
    CHECK(off_grid_slots(s, 128, 64, 2) == V{2});
    CHECK(off_grid_slots(s, 128, 64, 1) == V({1, 2}));  // layer 1 is off a one-layer grid

    // An update moves the slot between bins; the old place forgets it.
    routes_update(s, 3, {{2, 2, 0}}, {});
    CHECK(slots_in({0, 0, 3, 3}) == V({0, 1}));
    CHECK(slots_in({90, 30, 110, 50}).empty());
    routes_update(s, 3, {}, {});
    CHECK(slots_in({-40, 0, 200, 50}) == V({0, 2}));
    CHECK(off_grid_slots(s, 128, 64, 1) == V{2});
}

TEST(worker_constants_replace_tables) {
    WorkerConsts c;
    set_worker_consts(c, 10, 10, {2, 2, 9}, {{1, 2, 0}});
    CHECK_EQ(c.supply.size(), size_t{2});
    CHECK(c.obstacles.contains(21));
    set_name_rank(c, {{4, 1}, {4, 0}});
    CHECK_EQ(*c.name_rank.find(4), 0);
    set_termsets(c, {{4, {{{1, 1, 0}}, {{5, 5, 0}, {5, 6, 0}}}}, {4, {}}});
    CHECK_EQ(c.termsets.find(4)->size(), size_t{0});
}

TEST(occupancy_footprint_and_signature) {
    Occupancy o;
    occ_init(o, 5, 5, {{7, {{0, 0, 0}, {1, 0, 0}}, {}}}, 1, 0);
    CHECK_EQ(o.map.size(), size_t{6});
    CHECK_EQ(o.map.find(cell_index(5, 5, 0, 0, 0)).count(7), 2);
    CHECK_EQ(o.map.find(cell_index(5, 5, 2, 1, 0)).count(7), 1);
    OccMap one;
    LocalOccDelta d1;
    d1[0].at(1).count = 1;
    occ_merge_local(one, d1);
    CHECK_EQ(occ_signature(one), 9460491110153905662ULL);
    // a via cell that is a route cell takes the via halo
    occ_init(o, 5, 5, {{1, {{2, 2, 0}, {4, 4, 1}}, {{2, 2, 0}}}}, 0, 2);
    CHECK_EQ(o.map.size(), size_t{26});
    occ_init(o, 5, 5, {{1, {{2, 2, 0}}, {}}}, -1, 3);
    CHECK(o.map.empty());
}

TEST(occ_merge_removes_zero_counts_and_empty_cells) {
    OccMap occ;
    LocalOccDelta d;
    d[5].at(1).count = 1;
    d[5].at(2).count = 3;
    occ_merge_local(occ, d);
    d.clear();
    d[5].at(1).count = -1;
    d[5].at(2).count = 0;
    d[6].at(4).count = -2;
    d[7].at(4).count = 0;
    d[8].at(9).count = 2;
    occ_merge_local(occ, d);
    CHECK_EQ(occ.find(5).size(), 1u);
    CHECK_EQ(occ.find(5).count(2), 3);
    CHECK(!occ.contains(6));
    CHECK(!occ.contains(7));
    CHECK_EQ(occ.find(8).count(9), 2);
    d.clear();
    d[5].at(2).count = -3;
    occ_merge_local(occ, d);
    CHECK(!occ.contains(5));
}

TEST(effective_occupancy_reads_global_and_delta) {
    OccMap occ;
    LocalOccDelta d;
    d[1].at(3).count = 1;
    d[2].at(3).count = 1;
    occ_merge_local(occ, d);
    d.clear();
    d[2].at(3).count = -1;
    d[4].at(8).count = 1;
    CHECK(occupied_by_other(occ, nullptr, 1, 7));
    CHECK(!occupied_by_other(occ, nullptr, 1, 3));
    CHECK(occupied_by_other(occ, &d, 1, 7));   // no delta entry: the global entry decides
    CHECK(!occupied_by_other(occ, &d, 2, 7));  // 1 + (-1) = 0
    CHECK(occupied_by_other(occ, &d, 4, 7));   // only in the delta, positive
    CHECK(!occupied_by_other(occ, &d, 4, 8));
    CHECK(!occupied_by_other(occ, &d, 9, 7));
}
