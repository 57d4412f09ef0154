#include "worker/worker.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "markers/census.h"
#include "search/search.h"
#include "worker/cycles.h"
#include "worker/loop_control.h"

namespace qv {

namespace {

int32_t rank_of(const WorkerConsts& consts, int32_t net) {
    const int32_t* r = consts.name_rank.find(net);
    return r ? *r : std::numeric_limits<int32_t>::max();
}

}  // namespace

// A route cell with whether it takes the via halo (its index is that of one
// of the route's via cells).
struct FootCell {
    Cell cell;
    bool via = false;
};

// A function object, which the standard algorithms inline.
constexpr auto foot_less = [](const FootCell& a, const FootCell& b) {
    if (a.cell == b.cell) return a.via < b.via;
    return cell_less(a.cell, b.cell);
};

struct WorkerScratch::Impl {
    SearchScratch search;
    SearchStats search_totals;  // summed over every search
    CensusScratch census;
    CensusTally tally;  // the markers of the box being run, while tally_on_ (see BoxRun)
    MarkerCensus markers;
    std::vector<uint32_t> slots;
    Extracted ex;
    std::vector<Cell> path, starts, connected, joined, via_old, via_new;
    std::vector<FootCell> foot_old, foot_new;
    std::vector<Cell> gone, gone_via, came, came_via;
    std::vector<Edge> new_edges;
    std::vector<int32_t> nets;
    std::vector<std::pair<int32_t, int32_t>> ranked;  // (name rank, net)
    HashSet<Cell> connected_set, via_seen;
    HashSet<int64_t> via_set, marker_pos;
    BoxCellFacts facts;  // of the box being run, once facts_on_ (see BoxRun)
    // An empty delta that keeps the room an earlier box's delta grew to, so
    // that the next box's delta does not grow again from nothing.
    LocalOccDelta spare_delta;
};
WorkerScratch::WorkerScratch() : impl(std::make_unique<Impl>()) {}
WorkerScratch::~WorkerScratch() = default;
SearchStats WorkerScratch::searches() const { return impl->search_totals; }

void extract_box(const std::vector<Cell>& cells, const std::vector<Edge>& edges, const TermSets* termsets,
                 const Box& b, int32_t gc, Extracted& out) {
    out.kept_cells.clear();
    out.kept_edges.clear();
    out.targets.clear();
    const InBox in(b, gc);
    for (const Cell& c : cells)
        if (!in(c)) out.kept_cells.push_back(c);
    // Boundary cells are collected after the outside cells, then split off
    // again so that they can be sorted on their own for the targets.
    const size_t n_outside = out.kept_cells.size();
    for (const Edge& e : edges) {
        bool a_in = in(e.a), b_in = in(e.b);
        if (a_in && b_in) continue;
        out.kept_edges.push_back(e);
        if (a_in) out.kept_cells.push_back(e.a);
        if (b_in) out.kept_cells.push_back(e.b);
    }
    std::vector<Cell> boundary(out.kept_cells.begin() + static_cast<std::ptrdiff_t>(n_outside), out.kept_cells.end());
    sort_unique_cells(boundary);
    sort_unique_cells(out.kept_cells);
    for (const Cell& c : boundary) out.targets.push_back({c});
    if (!termsets) return;
    for (const std::vector<Cell>& set : *termsets) {
        for (const Cell& c : set) {
            if (in(c)) {
                out.targets.push_back(set);
                break;
            }
        }
    }
}

HashSet<int64_t> build_hard_set(const World& world, int32_t wire_halo, int32_t via_halo) {
    const Grid& g = *world.grid;
    const RouteStore& store = *world.store;
    HashSet<int64_t> hard;
    world.consts->obstacles.for_each([&](int64_t k) { hard.insert(k); });
    HashSet<int64_t> via_set;
    world.consts->supply.for_each([&](int32_t net) {
        const size_t* s = store.find_slot(net);
        if (!s) return;
        const RouteSlot& slot = store.slot(*s);
        for_each_footprint(g.nx, g.ny, slot.cells, slot.via, wire_halo, via_halo, via_set,
                           [&](int64_t k) { hard.insert(k); });
    });
    return hard;
}

TiledBits build_hard_bits(const Grid& grid, const HashSet<int64_t>& hard) {
    TiledBits bits(grid.nx, grid.ny, grid.nz);
    hard.for_each([&](int64_t k) { bits.insert(k); });
    return bits;
}

namespace {

// All state of one box run; lives for one run_box call.
class BoxRun {
public:
    BoxRun(const World& w, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
           const TiledBits* hard_bits, WorkerScratch::Impl& s, LoopControl* control = nullptr)
        : w_(w), g_(*w.grid), store_(*w.store), consts_(*w.consts), box_(box), p_(p), hard_(hard),
          hard_bits_(hard_bits), s_(s),
          control_(control), skipper_(p.maze_end_iter, p.marker_decay) {
        const CycleSkip mode = control ? control->cycle_skip : CycleSkip::automatic;
        // Below this budget the loop ends soon anyway; the plain loop is kept.
        constexpr int32_t kSkipFrom = 64;
        detect_ = mode == CycleSkip::on || (mode == CycleSkip::automatic && p.maze_end_iter > kSkipFrom);
    }

    BoxResult run() {
        region_ = check_region(g_.nx, g_.ny, box_, p_.gc, p_.wire_halo, p_.via_halo, p_.prl_halo);
        corridor_ = box_corridor(box_);
        marker_params_ = MarkerParams{p_.wire_halo, p_.via_halo, &region_, p_.prl_halo, p_.prl_len, &p_.vertical};
        prepare_census_area(g_, store_, marker_params_, area_);
        if (!w_.off_grid) own_off_grid_ = off_grid_slots(store_, g_.nx, g_.ny, g_.nz);
        tally_on_ = start_census_tally(g_, store_, local_, marker_params_, area_,
                                       w_.off_grid ? *w_.off_grid : own_off_grid_, s_.tally);
        delta_.swap(s_.spare_delta);
        s_.marker_pos.clear();  // follows marker_counts_ from here on
        // Every cell a census lists lies in the region.
        marker_counts_.reset(g_.nx, g_.ny, g_.nz, region_.x0, region_.y0, region_.x1, region_.y1);

        const MarkerCensus& markers = check_markers();
        const uint64_t initial = markers.count;
        add_marker_counts(markers);
        fill_queue(markers);

        if (detect_) marker_hash_ = marker_counts_hash(marker_counts_, p_.marker_decay);
        while (head_ < queue_.size()) {
            if (detect_) skip_periods();
            int32_t net = queue_[head_++];
            queued_.erase(net);
            if (consts_.supply.contains(net)) continue;
            int32_t& count = reroutes_[net];
            if (count >= p_.maze_end_iter) continue;
            ++count;
            reroute(net);
        }
        drop_zero_changes();
        return finish(initial);
    }

private:
    // The delta keeps an entry at 0 for every footprint cell the loop saw,
    // which the searches need; the merge ignores changes of 0. Handing over
    // only the others leaves the serial merge the cells the box changed.
    void drop_zero_changes() {
        // Sized for the cells that changed, so that it never grows.
        LocalOccDelta kept;
        size_t changed = 0;
        delta_.for_each([&](int64_t, const NetCounts& counts) {
            changed += std::any_of(counts.begin(), counts.end(), [](const NetCount& e) { return e.count != 0; });
        });
        kept.reserve(changed);
        delta_.for_each([&](int64_t k, const NetCounts& counts) {
            for (const NetCount& e : counts)
                if (e.count != 0) kept[k].at(e.net).count = e.count;
        });
        delta_.swap(kept);
        // The emptied delta is kept for the worker's next box, unless it is
        // so large that walking its room would cost a small box more than
        // growing its own.
        if (kept.size() > kSpareDeltaCells) return;
        kept.clear();
        s_.spare_delta.swap(kept);
    }
    static constexpr size_t kSpareDeltaCells = size_t{1} << 16;

    // The delta change of one reroute: the old footprint out, the new one
    // in. A footprint is the sum of one halo square per route cell, so the
    // squares of the cells both routes share with the same halo cancel; only
    // the others are applied (a cell reached only by squares that cancel
    // gets no entry; the searches treat a change of 0 like no entry).
    void update_delta(int32_t net, const std::vector<Cell>& old_cells, const std::vector<Cell>& new_cells) {
        foot_cells(old_cells, s_.via_old, s_.foot_old);
        foot_cells(new_cells, s_.via_new, s_.foot_new);
        const std::vector<FootCell>&a = s_.foot_old, &b = s_.foot_new;
        s_.gone.clear(), s_.gone_via.clear(), s_.came.clear(), s_.came_via.clear();
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            if (j == b.size() || (i < a.size() && foot_less(a[i], b[j]))) {
                s_.gone.push_back(a[i].cell);
                if (a[i].via) s_.gone_via.push_back(a[i].cell);
                ++i;
            } else if (i == a.size() || foot_less(b[j], a[i])) {
                s_.came.push_back(b[j].cell);
                if (b[j].via) s_.came_via.push_back(b[j].cell);
                ++j;
            } else {
                ++i, ++j;
            }
        }
        // The box's cell facts follow each count that changes.
        BoxCellFacts* const facts = facts_on_ ? &s_.facts : nullptr;
        apply_occ_delta(delta_, g_.nx, g_.ny, *w_.occ, net, s_.gone, s_.gone_via, false, s_.via_set, facts);
        apply_occ_delta(delta_, g_.nx, g_.ny, *w_.occ, net, s_.came, s_.came_via, true, s_.via_set, facts);
    }

    // Route cells with their halo kind, in cell order (repeats kept).
    void foot_cells(const std::vector<Cell>& cells, const std::vector<Cell>& via, std::vector<FootCell>& out) {
        s_.via_set.clear();
        for (const Cell& v : via) s_.via_set.insert(g_.index(v));
        out.clear();
        for (const Cell& c : cells) out.push_back({c, !s_.via_set.empty() && s_.via_set.contains(g_.index(c))});
        // A route kept by this worker is in cell order already, and so is
        // one stored as a batch returns it.
        if (!std::is_sorted(out.begin(), out.end(), foot_less)) std::sort(out.begin(), out.end(), foot_less);
    }

    // Fast-forwards the loop over whole periods once its state repeats.
    void skip_periods() {
        const uint64_t fp = loop_fingerprint(queue_, head_, local_hash_, marker_hash_);
        const uint64_t skipped = skipper_.step(fp, queue_, head_, local_, marker_counts_, reroutes_);
        if (control_) control_->skipped_takes += skipped;
    }

    // The current route of a net: its local entry, else its store slot.
    bool current_route(int32_t net, const std::vector<Cell>*& cells, const std::vector<Edge>*& edges) const {
        if (const NetRoute* r = local_.find(net)) {
            cells = &r->cells;
            edges = &r->edges;
            return true;
        }
        if (const size_t* s = store_.find_slot(net)) {
            cells = &store_.slot(*s).cells;
            edges = &store_.slot(*s).edges;
            return true;
        }
        return false;
    }

    // The census of the box's markers with the local routes as they stand;
    // valid until the next check.
    const MarkerCensus& check_markers() {
        marker_census(g_, store_, local_, marker_params_, area_, w_.off_grid ? *w_.off_grid : own_off_grid_,
                      s_.census, s_.markers, tally_on_ ? &s_.tally : nullptr);
        return s_.markers;
    }

    [[gnu::noinline]] void add_marker_counts(const MarkerCensus& markers) {
        const auto rose = [&](const Cell& c, double v) { marker_position_changed(g_.index(c), v); };
        // The cells the census gives with their places in a table over this
        // box skip the position arithmetic.
        const auto& b = markers.slot_box;
        size_t from = 0;
        if (!markers.slots.empty() && marker_counts_.table_is(b.x0, b.y0, b.w, b.h))
            from = marker_counts_.add_one_each_at(markers.slots, markers.cells, rose);
        marker_counts_.add_one_each(markers.cells, from, rose);
    }
    // Keeps s_.marker_pos (and the box facts' marker bits) the positions
    // whose count is at least 0.5, after the count of k became v.
    void marker_position_changed(int64_t k, double v) {
        const bool on = v >= 0.5;
        if (!(on ? s_.marker_pos.insert(k) : s_.marker_pos.erase(k))) return;
        if (facts_on_) s_.facts.set_marker(k, on);
    }

    void enqueue_net(int32_t net) {
        if (queued_.contains(net) || consts_.supply.contains(net)) return;
        const int32_t* count = reroutes_.find(net);
        if ((count ? *count : 0) >= p_.maze_end_iter) return;
        if (!touches_box(net)) return;
        queue_.push_back(net);
        queued_.insert(net);
    }

    // route_touches_box of the net's current route. Stored routes do not
    // change during the batch, so their answer is kept for the box.
    bool touches_box(int32_t net) {
        if (const NetRoute* r = local_.find(net)) return route_touches_box(r->cells, box_, p_.gc);
        auto [known, fresh] = stored_touch_.try_emplace(net);
        if (fresh) {
            const size_t* s = store_.find_slot(net);
            *known = s && route_touches_box(store_.slot(*s).cells, box_, p_.gc);
        }
        return *known;
    }

    // Queues the non-supply nets named by markers, ordered by (name rank,
    // net id) so that the queue does not depend on any hash order.
    void enqueue_marker_nets(const MarkerCensus& markers) {
        // The census names each net once; sort them with their ranks looked
        // up once.
        std::vector<std::pair<int32_t, int32_t>>& ranked = s_.ranked;
        ranked.clear();
        for (int32_t n : markers.nets)
            if (!consts_.supply.contains(n)) ranked.emplace_back(rank_of(consts_, n), n);
        std::sort(ranked.begin(), ranked.end());
        for (const auto& [rank, n] : ranked) enqueue_net(n);
    }

    // Slots, ascending, whose net is a ripup_all candidate: it has two or
    // more terminal sets and its current route touches the box. Only the
    // slots near the box are read; a net listed in several slots is tested
    // with the route of its last slot and listed in each.
    void ripup_candidate_slots(std::vector<uint32_t>& out) {
        out.clear();
        auto candidate = [&](int32_t net) {
            const TermSets* t = consts_.termsets.find(net);
            if (!t || t->size() < 2) return false;
            const std::vector<Cell>* cells;
            const std::vector<Edge>* edges;
            return current_route(net, cells, edges) && route_touches_box(*cells, box_, p_.gc);
        };
        if (p_.gc < 1) {
            // No cell rectangle to look up; every slot is tested (and gc = 0
            // fails there as the in-box test demands).
            for (size_t s = 0; s < store_.slots(); ++s)
                if (candidate(store_.slot(s).net)) out.push_back(static_cast<uint32_t>(s));
            return;
        }
        std::vector<uint32_t>& near = s_.slots;
        store_.index().slots_near(box_cells(box_, p_.gc), near);
        for (uint32_t s : near) {
            const int32_t net = store_.slot(s).net;
            if (*store_.find_slot(net) != s || !candidate(net)) continue;
            store_.for_each_slot_of(net, [&](size_t all) { out.push_back(static_cast<uint32_t>(all)); });
        }
        std::sort(out.begin(), out.end());
    }

    void fill_queue(const MarkerCensus& initial) {
        if (!p_.ripup_all) {
            enqueue_marker_nets(initial);
            return;
        }
        std::vector<uint32_t> slots;
        ripup_candidate_slots(slots);
        std::vector<int32_t>& nets = s_.nets;
        nets.clear();
        for (uint32_t s : slots) nets.push_back(store_.slot(s).net);
        std::stable_sort(nets.begin(), nets.end(),
                         [&](int32_t a, int32_t b) { return rank_of(consts_, a) < rank_of(consts_, b); });
        for (int32_t n : nets) enqueue_net(n);
    }

    // Readies what the searches read besides the delta: s_.marker_pos is
    // kept up to date with the counts (marker_position_changed), and the
    // box's cell facts are kept from the box's first search on.
    void prepare_searches() {
        if (facts_tried_) return;
        facts_tried_ = true;
        if (p_.gc < 1) return;
        const Rect r = box_cells(box_, p_.gc);
        facts_on_ = s_.facts.reset(g_.nx, g_.ny, g_.nz, r.x0, r.y0, r.x1, r.y1, w_.occ->map, delta_, hard_, hard_bits_,
                                   s_.marker_pos, g_.cell_bits.data());
    }

    bool search(int32_t net, const std::vector<Cell>& starts, const std::vector<Cell>& goals) {
        SearchInput in;
        in.grid = &g_;
        in.occ = &w_.occ->map;
        in.net = net;
        in.starts = &starts;
        in.goals = &goals;
        in.hard = &hard_;
        in.hard_bits = hard_bits_;
        in.route_shape = &empty_;
        in.marker_pos = &s_.marker_pos;
        in.fixed = &empty_;
        in.gg_drc = p_.gg_drc;
        in.gg_marker = p_.gg_marker;
        in.gg_fixed = p_.gg_fixed;
        in.corridor = &corridor_;
        in.gc = p_.gc;
        in.use_occ = true;
        in.delta = &delta_;
        in.box_facts = facts_on_ ? &s_.facts : nullptr;
        const bool found = maze_search(in, s_.search, s_.path);
        s_.search_totals += s_.search.stats;
        return found;
    }

    void join_connected(const std::vector<Cell>& cells) {
        for (const Cell& c : cells)
            if (s_.connected_set.insert(c)) s_.connected.push_back(c);
    }

    void join_path_edges() {
        for (size_t i = 0; i + 1 < s_.path.size(); ++i) s_.new_edges.push_back(Edge{s_.path[i], s_.path[i + 1]});
    }

    // Connects the reroute targets into s_.connected / s_.new_edges; false
    // when a search finds no path.
    bool connect_targets(int32_t net, const std::vector<std::vector<Cell>>& t) {
        s_.connected.clear();
        s_.connected_set.clear();
        s_.new_edges.clear();
        if (t.size() < 2) return true;
        prepare_searches();

        bool shared = false;
        for (const Cell& c : t[0]) {
            if (std::find(t[1].begin(), t[1].end(), c) != t[1].end()) {
                shared = true;
                break;
            }
        }
        if (shared) {
            join_connected(t[0]);
            join_connected(t[1]);
        } else {
            s_.starts.assign(t[0].begin(), t[0].end());
            std::sort(s_.starts.begin(), s_.starts.end(), CellLess{});
            if (!search(net, s_.starts, t[1])) return false;
            join_connected(s_.path);
            join_path_edges();
        }
        for (size_t k = 2; k < t.size(); ++k) {
            bool touches = false;
            for (const Cell& c : t[k]) {
                if (s_.connected_set.contains(c)) {
                    touches = true;
                    break;
                }
            }
            if (touches) continue;
            s_.starts.assign(s_.connected.begin(), s_.connected.end());
            std::sort(s_.starts.begin(), s_.starts.end(), CellLess{});
            if (!search(net, s_.starts, t[k])) return false;
            join_connected(s_.path);
            join_path_edges();
        }
        return true;
    }

    void reroute(int32_t net) {
        const std::vector<Cell>* old_cells;
        const std::vector<Edge>* old_edges;
        if (!current_route(net, old_cells, old_edges)) return;

        Extracted& ex = s_.ex;
        extract_box(*old_cells, *old_edges, consts_.termsets.find(net), box_, p_.gc, ex);
        if (!connect_targets(net, ex.targets)) return;  // abandoned: nothing changes

        NetRoute fresh;
        fresh.net = net;
        // The kept cells are in cell order, each once; the new ones are put
        // in order on their own and merged in.
        s_.joined.assign(s_.connected.begin(), s_.connected.end());
        sort_unique_cells(s_.joined);
        fresh.cells.reserve(ex.kept_cells.size() + s_.joined.size());
        std::set_union(ex.kept_cells.begin(), ex.kept_cells.end(), s_.joined.begin(), s_.joined.end(),
                       std::back_inserter(fresh.cells), CellLess{});
        fresh.edges.reserve(ex.kept_edges.size() + s_.new_edges.size());
        fresh.edges.assign(ex.kept_edges.begin(), ex.kept_edges.end());
        fresh.edges.insert(fresh.edges.end(), s_.new_edges.begin(), s_.new_edges.end());

        // The delta keeps (latest local footprint) - (stored footprint).
        via_cells_into(*old_edges, s_.via_old, s_.via_seen);
        via_cells_into(fresh.edges, s_.via_new, s_.via_seen);
        update_delta(net, *old_cells, fresh.cells);
        if (detect_) {
            uint64_t& h = local_hashes_[net];
            local_hash_ -= h;
            h = route_hash(net, fresh.cells, fresh.edges);
            local_hash_ += h;
        }
        local_[net] = std::move(fresh);  // old_cells / old_edges are dead from here
        if (tally_on_) tally_on_ = update_census_tally(g_, store_, local_, marker_params_, area_, net, s_.tally);

        const MarkerCensus& markers = check_markers();
        add_marker_counts(markers);
        enqueue_marker_nets(markers);
        const double decay = p_.marker_decay;
        marker_counts_.scale(decay, [&](int64_t k, double v) { marker_position_changed(k, v); });
        if (detect_) marker_hash_ = marker_counts_hash(marker_counts_, decay);
    }

    // True when the local route's via cells, as a set of cell indices, differ
    // from the stored ones of `slot`: the footprint then gives some of the
    // same cells the other halo, so the delta holds a change for the net.
    bool via_cells_changed(size_t slot, const NetRoute& lr, HashSet<int64_t>& stored, HashSet<int64_t>& local) {
        stored.clear();
        local.clear();
        for (const Cell& c : store_.slot(slot).via) stored.insert(g_.index(c));
        via_cells_into(lr.edges, s_.via_new, s_.via_seen);
        for (const Cell& c : s_.via_new) local.insert(g_.index(c));
        if (stored.size() != local.size()) return true;
        bool differ = false;
        local.for_each([&](int64_t k) { differ = differ || !stored.contains(k); });
        return differ;
    }

    BoxResult finish(uint64_t initial) {
        BoxResult r;
        if (!local_.empty()) {
            // Without reroutes the markers are the initial ones and nothing
            // changed, so the final check is only needed after reroutes.
            const uint64_t final_count = check_markers().count;
            const uint64_t threshold = p_.ripup_all ? initial * 5 : initial;
            // Acceptance asks for a net whose cells changed. An accepted box
            // also returns the nets whose cells stayed but whose via cells
            // moved: the merge folds their footprint change into occ, so the
            // caller must get their new edges too.
            std::vector<int32_t> changed, via_changed;
            HashSet<int64_t> stored_vias, local_vias;
            local_.for_each([&](int32_t net, const NetRoute& lr) {
                const size_t* s = store_.find_slot(net);
                if (!s || store_.slot(*s).cells != lr.cells)
                    changed.push_back(net);
                else if (via_cells_changed(*s, lr, stored_vias, local_vias))
                    via_changed.push_back(net);
            });
            if (final_count <= threshold && !changed.empty()) {
                changed.insert(changed.end(), via_changed.begin(), via_changed.end());
                std::sort(changed.begin(), changed.end());
                r.accepted = true;
                r.routes.reserve(changed.size());
                for (int32_t net : changed) {
                    NetRoute& lr = *local_.find(net);
                    r.routes.push_back(NetRoute{net, std::move(lr.cells), std::move(lr.edges)});
                }
            }
        }
        // The merge reads the changes of accepted boxes only; they are put in
        // its form here, on the worker's thread.
        if (r.accepted) occ_changes_of(delta_, r.occ_changes);
        r.occ_delta = std::move(delta_);
        return r;
    }

    const World& w_;
    const Grid& g_;
    const RouteStore& store_;
    const WorkerConsts& consts_;
    const Box& box_;
    const BoxParams& p_;
    const HashSet<int64_t>& hard_;
    const TiledBits* hard_bits_;
    WorkerScratch::Impl& s_;

    Region region_;
    MarkerParams marker_params_;
    CensusArea area_;
    // The census reads what s_.tally holds, kept up to date by each
    // reroute, while this holds; else it counts every marker itself.
    bool tally_on_ = false;
    std::vector<uint32_t> own_off_grid_;  // used when the world carries none
    HashSet<int64_t> corridor_;
    const HashSet<int64_t> empty_;
    LocalRouteMap local_;
    MarkerCounts marker_counts_;
    HashMap<int32_t, int32_t> reroutes_;
    std::vector<int32_t> queue_;
    size_t head_ = 0;
    HashSet<int32_t> queued_;
    HashMap<int32_t, bool> stored_touch_;  // net -> whether its stored route touches the box
    LocalOccDelta delta_;
    // Whether s_.facts was reset for this box, and kept.
    bool facts_tried_ = false, facts_on_ = false;

    // Cycle skipping: fingerprint parts kept up to date while detect_ is on.
    LoopControl* control_;
    bool detect_ = false;
    CycleSkipper skipper_;
    HashMap<int32_t, uint64_t> local_hashes_;  // net -> route_hash of its local entry
    uint64_t local_hash_ = 0, marker_hash_ = 0;
};

}  // namespace

BoxResult run_box(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                  WorkerScratch& scratch, const TiledBits* hard_bits) {
    return BoxRun(world, box, p, hard, hard_bits, *scratch.impl).run();
}

BoxResult run_box_controlled(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                             WorkerScratch& scratch, LoopControl& control) {
    return BoxRun(world, box, p, hard, nullptr, *scratch.impl, &control).run();
}

BoxResult run_box(const World& world, const Box& box, const BoxParams& p, WorkerScratch& scratch) {
    HashSet<int64_t> hard = build_hard_set(world, p.wire_halo, p.via_halo);
    const TiledBits bits = build_hard_bits(*world.grid, hard);
    return run_box(world, box, p, hard, scratch, &bits);
}

}  // namespace qv
