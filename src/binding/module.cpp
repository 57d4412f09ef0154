// The extension module: module initialisation, the Grid type and its
// methods. Each method is one section below: its argument record, its body
// and its table (see method.h), which holds the name, the borrow, the
// parameters in order with their readers and the docstring's description.
// Binding, borrowing, conversion and the mapping of native failures to
// Python errors are shared by all of them.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch/batch.h"
#include "binding/convert.h"
#include "binding/method.h"
#include "binding/py.h"
#include "grid/grid.h"
#include "markers/markers.h"
#include "occupancy/occupancy.h"
#include "search/search.h"
#include "store/store.h"
#include "worker/worker.h"

namespace qv::py {
namespace {

// ---------------------------------------------------------------------------
// Module cache: the one module object of the process, the interpreter that
// owns it, and the internal-error exception class.

struct ModuleCache {
    std::atomic<int64_t> owner{-1};
    std::mutex create;
    PyObject* module = nullptr;
    PyObject* internal_error = nullptr;
};
ModuleCache cache;

// ---------------------------------------------------------------------------
// The Grid object

// The engine memory of flexgc calls: the scratch and the marker list.
struct MarkerMemory {
    MarkerScratch scratch;
    MarkerList list;
};

struct State {
    explicit State(Grid g) : grid(std::move(g)) {}

    Grid grid;
    RouteStore store;
    WorkerConsts consts;
    Occupancy occ;
    // Search memory kept for box_maze calls. box_maze takes a shared borrow,
    // so two searches of one Grid can overlap: a re-entrant call from a
    // conversion, or another thread's call as soon as a search runs without
    // the interpreter lock. The flag hands the kept scratch to one search at
    // a time; a search that finds it taken uses a fresh scratch of its own
    // (see ScratchLease), so the kept one is never shared.
    SearchScratch search;
    std::atomic<bool> search_in_use{false};
    // Marker memory kept for flexgc calls, handed out the same way: a large
    // call touches tens of megabytes of tables, which a fresh scratch would
    // have to fault in again on every call.
    MarkerMemory markers;
    std::atomic<bool> markers_in_use{false};
};

// The scratch of one call: the Grid's kept one when it is free, else a fresh
// one that lives as long as the lease.
template <class T, T State::*Kept, std::atomic<bool> State::*InUse>
class ScratchLease {
public:
    explicit ScratchLease(State& st) : st_(st), kept_(!(st.*InUse).exchange(true, std::memory_order_acquire)) {
        if (!kept_) fresh_.emplace();
    }
    ~ScratchLease() {
        if (kept_) (st_.*InUse).store(false, std::memory_order_release);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    T& get() { return kept_ ? st_.*Kept : *fresh_; }

private:
    State& st_;
    bool kept_;
    std::optional<T> fresh_;
};
using SearchScratchLease = ScratchLease<SearchScratch, &State::search, &State::search_in_use>;
using MarkerScratchLease = ScratchLease<MarkerMemory, &State::markers, &State::markers_in_use>;

struct GridObject {
    PyObject_HEAD
    State* state;
    std::atomic<int64_t> borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
};

GridObject* as_grid(PyObject* self) { return reinterpret_cast<GridObject*>(self); }

// Takes the borrow for its lifetime and gives it back on every way out; a
// conflicting borrow fails at once with RuntimeError.
class BorrowGuard {
public:
    BorrowGuard(PyObject* self, Borrow kind) : g_(self ? as_grid(self) : nullptr), kind_(kind), held_(take()) {}
    ~BorrowGuard() {
        if (!held_ || kind_ == Borrow::none) return;
        if (kind_ == Borrow::exclusive)
            g_->borrow.store(0);
        else
            g_->borrow.fetch_sub(1);
    }
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;

    explicit operator bool() const { return held_; }

private:
    bool take() {
        if (kind_ == Borrow::none) return true;
        if (kind_ == Borrow::exclusive) {
            int64_t expected = 0;
            if (g_->borrow.compare_exchange_strong(expected, -1)) return true;
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return false;
        }
        int64_t cur = g_->borrow.load();
        for (;;) {
            if (cur == -1) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return false;
            }
            if (g_->borrow.compare_exchange_weak(cur, cur + 1)) return true;
        }
    }

    GridObject* g_;
    Borrow kind_;
    bool held_;
};

// Releases the interpreter lock for its lifetime and takes it back on every
// way out, exceptions included.
class ReleasedLock {
public:
    ReleasedLock() : ts_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(ts_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Runs f with the lock held again, then lets go of it again.
    template <class F>
    auto holding(F&& f) {
        PyEval_RestoreThread(ts_);
        struct Release {
            PyThreadState*& ts;
            ~Release() { ts = PyEval_SaveThread(); }
        } again{ts_};
        return f();
    }

private:
    PyThreadState* ts_;
};

// Maps the C++ exception in flight to a Python error.
void raise_native_failure() {
    try {
        throw;
    } catch (const InternalError& e) {
        PyErr_SetString(cache.internal_error, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_Format(cache.internal_error, "allocation size cannot be represented: %s", e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(cache.internal_error, e.what());
    } catch (...) {
        PyErr_SetString(cache.internal_error, "unknown native failure");
    }
}

// ---------------------------------------------------------------------------
// The outer shape of every Grid function: bind the arguments to the table's
// parameters, take the borrow, convert the parameters in order, run the body
// (with `context`: the Grid state, or the type for the constructor); the
// borrow is given back on every path.

template <const auto& M, class Context>
PyObject* invoke(const CallArgs& call, PyObject* self, Context&& context) {
    std::array<PyObject*, M.params.size()> vals{};
    if (!bind_args<M>(call, vals.data())) return nullptr;
    BorrowGuard borrow(self, M.borrow);
    if (!borrow) return nullptr;
    typename std::remove_cvref_t<decltype(M)>::Args args{};
    if (!convert_args<M>(vals.data(), args)) return nullptr;
    return M.body(context, args);
}

// A method called with the vector call (positional array + keyword names).
template <const auto& M>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return invoke<M>(CallArgs(args, nargs, kwnames), self, *as_grid(self)->state);
    } catch (...) {
        raise_native_failure();
        return nullptr;
    }
}

// A method without parameters; the interpreter rejects any argument.
template <const auto& M>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
    try {
        BorrowGuard borrow(self, M.borrow);
        if (!borrow) return nullptr;
        typename std::remove_cvref_t<decltype(M)>::Args args{};
        return M.body(*as_grid(self)->state, args);
    } catch (...) {
        raise_native_failure();
        return nullptr;
    }
}

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

template <const auto& M>
PyMethodDef method_def() {
    if constexpr (M.params.size() == 0)
        return {M.name, call_method_noargs<M>, METH_NOARGS, docstring<M>.data()};
    else
        return {M.name, as_cfunction(call_method<M>), METH_FASTCALL | METH_KEYWORDS, docstring<M>.data()};
}

PyObject* none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Methods, in table order. Each has an argument record, a body and its table
// (name, borrow, body, parameters with their readers, description).

struct BoxMazeArgs {
    int32_t net = 0;
    std::vector<Cell> starts, goals, hard, route_shape, marker_pos, fixed;
    double gg_drc = 0, gg_marker = 0, gg_fixed = 0;
    std::vector<std::pair<int32_t, int32_t>> corridor;
    int32_t gc = 0;
    bool use_occ = false;
};

PyObject* Grid_box_maze(State& st, BoxMazeArgs& a) {
    const Grid& g = st.grid;
    auto index_set = [&](const std::vector<Cell>& cells) {
        HashSet<int64_t> set;
        set.reserve(cells.size());
        for (const Cell& c : cells) set.insert(g.index(c));
        return set;
    };
    HashSet<int64_t> hard_set = index_set(a.hard), shape_set = index_set(a.route_shape),
                     marker_set = index_set(a.marker_pos), fixed_set = index_set(a.fixed);
    HashSet<int64_t> corridor_set;
    corridor_set.reserve(a.corridor.size());
    for (const auto& [gx, gy] : a.corridor) corridor_set.insert(corridor_key(gx, gy));
    SearchInput in;
    in.grid = &g;
    in.occ = &st.occ.map;
    in.net = a.net;
    in.starts = &a.starts;
    in.goals = &a.goals;
    in.hard = &hard_set;
    in.route_shape = &shape_set;
    in.marker_pos = &marker_set;
    in.fixed = &fixed_set;
    in.gg_drc = a.gg_drc;
    in.gg_marker = a.gg_marker;
    in.gg_fixed = a.gg_fixed;
    in.corridor = &corridor_set;
    in.gc = a.gc;
    in.use_occ = a.use_occ;
    in.delta = nullptr;
    std::vector<Cell> path;
    SearchScratchLease scratch(st);
    if (!maze_search(in, scratch.get(), path)) return none();
    return build_cells(path);
}

constexpr auto BOX_MAZE = method<BoxMazeArgs>(
    "box_maze", Borrow::shared, Grid_box_maze,
    {
        {"net", field<&BoxMazeArgs::net, read_int>},
        {"starts", field<&BoxMazeArgs::starts, read_cells>},
        {"goals", field<&BoxMazeArgs::goals, read_cells>},
        {"hard", field<&BoxMazeArgs::hard, read_cells>},
        {"route_shape", field<&BoxMazeArgs::route_shape, read_cells>},
        {"marker_pos", field<&BoxMazeArgs::marker_pos, read_cells>},
        {"fixed", field<&BoxMazeArgs::fixed, read_cells>},
        {"gg_drc", field<&BoxMazeArgs::gg_drc, read_float>},
        {"gg_marker", field<&BoxMazeArgs::gg_marker, read_float>},
        {"gg_fixed", field<&BoxMazeArgs::gg_fixed, read_float>},
        {"corridor", field<&BoxMazeArgs::corridor, read_int_pairs>},
        {"gc", field<&BoxMazeArgs::gc, read_int>},
        {"use_occ", field<&BoxMazeArgs::use_occ, read_bool>},
    },
    "A* search (goal-distance heuristic) for one net's path from `starts` to\n"
    "`goals` inside the gcell `corridor`. Returns the cell path\n"
    "[(ix,iy,layer),...] or None. There is no via_halo argument on purpose: a\n"
    "move carries no halo, it is priced by its target cell and, for a via, by\n"
    "the via rule's `extra`.");

struct OccInitArgs {
    std::vector<NetFootprint> nets;
    int32_t wire_halo = 0, via_halo = 0;
};

PyObject* Grid_occ_init(State& st, OccInitArgs& a) {
    // Build aside so that a failure part-way (out of memory) leaves occ
    // as it was.
    Occupancy fresh;
    occ_init(fresh, st.grid.nx, st.grid.ny, a.nets, a.wire_halo, a.via_halo);
    st.occ = std::move(fresh);
    return none();
}

constexpr auto OCC_INIT = method<OccInitArgs>(
    "occ_init", Borrow::exclusive, Grid_occ_init,
    {
        {"nets", field<&OccInitArgs::nets, read_footprints>},
        {"wire_halo", field<&OccInitArgs::wire_halo, read_int>},
        {"via_halo", field<&OccInitArgs::via_halo, read_int>},
    },
    "(Re)initialize occ from scratch: clear it, set the halos, add every net's\n"
    "footprint. Called once after initial routing (occ then tracks the global\n"
    "signal routes; the parallel worker reads it + a local signed-delta and\n"
    "merges accepted deltas via occ_merge_local). nets = [(net_id, cells, via)].");

struct NoArgs {};

PyObject* Grid_occ_signature(State& st, NoArgs&) { return PyLong_FromUnsignedLongLong(occ_signature(st.occ.map)); }

constexpr auto OCC_SIGNATURE = method<NoArgs>(
    "occ_signature", Borrow::shared, Grid_occ_signature,
    "Order-independent signature of the current occ (sum of per-(cell,net,count)\n"
    "contributions, wrapping). Two occ states with the same (cell,net)->count\n"
    "map give the same value -> a cheap drift guard: an incrementally maintained\n"
    "occ must equal a fresh occ_init from the same routes.");

struct FlexgcArgs {
    std::vector<NetFootprint> nets;
    int32_t wire_halo = 0, via_halo = 0;
    std::optional<Region> region;
    int32_t prl_halo = 0, prl_len = 0;
    std::vector<uint8_t> vertical;
};

PyObject* Grid_flexgc(State& st, FlexgcArgs& a) {
    std::vector<NetView> source;
    source.reserve(a.nets.size());
    for (const NetFootprint& n : a.nets) source.push_back(NetView{n.net, &n.cells, &n.via});
    MarkerParams p;
    p.wire_halo = a.wire_halo;
    p.via_halo = a.via_halo;
    p.region = a.region ? &*a.region : nullptr;
    p.prl_halo = a.prl_halo;
    p.prl_len = a.prl_len;
    p.vertical = &a.vertical;
    MarkerScratchLease lease(st);
    MarkerMemory& m = lease.get();
    flexgc_core(st.grid.nx, st.grid.ny, source, p, m.scratch, m.list);
    return build_markers(m.list);
}

constexpr auto FLEXGC = method<FlexgcArgs>(
    "flexgc", Borrow::shared, Grid_flexgc,
    {
        {"nets", field<&FlexgcArgs::nets, read_footprints>},
        {"wire_halo", field<&FlexgcArgs::wire_halo, read_int>},
        {"via_halo", field<&FlexgcArgs::via_halo, read_int>},
        {"region", field<&FlexgcArgs::region, read_region>},
        {"prl_halo", field<&FlexgcArgs::prl_halo, read_int>},
        {"prl_len", field<&FlexgcArgs::prl_len, read_int>},
        {"vertical", field<&FlexgcArgs::vertical, read_bools>},
    },
    "Design-rule markers of a set of routes: cover-based short/spacing markers\n"
    "(a cell where >=2 nets' halo footprints overlap) + parallel-run-length\n"
    "spacing markers. `nets` = (net_id, route_cells, via_cells) in routes-dict\n"
    "order, which fixes the first-touch order of the result. Delegates to\n"
    "`flexgc_core`, the engine the box workers run too.");

struct RoutesInitArgs {
    std::vector<NetRoute> nets;
};

PyObject* Grid_routes_init(State& st, RoutesInitArgs& a) {
    routes_init(st.store, std::move(a.nets));
    return none();
}

constexpr auto ROUTES_INIT = method<RoutesInitArgs>(
    "routes_init", Borrow::exclusive, Grid_routes_init,
    {
        {"nets", field<&RoutesInitArgs::nets, read_routes>},
    },
    "(Re)load the global routes into the native store, in routes-dict order\n"
    "(signal AND supply -- the marker check covers every net). `nets` = (net_id,\n"
    "route_cells, edges). A net's slot is fixed here; later `routes_update`\n"
    "mutates it in place, so the marker engine's owner/cover first-touch order\n"
    "stays equal to the flow's routes-dict order (its one order-dependent input).");

struct RoutesUpdateArgs {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Edge> edges;
};

PyObject* Grid_routes_update(State& st, RoutesUpdateArgs& a) {
    routes_update(st.store, a.net, std::move(a.cells), std::move(a.edges));
    return none();
}

constexpr auto ROUTES_UPDATE = method<RoutesUpdateArgs>(
    "routes_update", Borrow::exclusive, Grid_routes_update,
    {
        {"net", field<&RoutesUpdateArgs::net, read_int>},
        {"cells", field<&RoutesUpdateArgs::cells, read_cells>},
        {"edges", field<&RoutesUpdateArgs::edges, read_edges>},
    },
    "Replace one net's stored route+edges in place (the net keeps its slot, so\n"
    "order is preserved). Called after a worker box commits a global change.");

struct SetTermsetsArgs {
    std::vector<NetTermSets> termsets;
};

PyObject* Grid_set_termsets(State& st, SetTermsetsArgs& a) {
    set_termsets(st.consts, std::move(a.termsets));
    return none();
}

constexpr auto SET_TERMSETS = method<SetTermsetsArgs>(
    "set_termsets", Borrow::exclusive, Grid_set_termsets,
    {
        {"termsets", field<&SetTermsetsArgs::termsets, read_termsets>},
    },
    "Set the constant per-net terminal cell-sets (net id -> list of terminal\n"
    "cell sets), used by the worker's extract_box reroute targets. Set once.");

struct SetWorkerConstsArgs {
    std::vector<int32_t> supply;
    std::vector<Cell> obstacles;
};

PyObject* Grid_set_worker_consts(State& st, SetWorkerConstsArgs& a) {
    set_worker_consts(st.consts, st.grid.nx, st.grid.ny, a.supply, a.obstacles);
    return none();
}

constexpr auto SET_WORKER_CONSTS = method<SetWorkerConstsArgs>(
    "set_worker_consts", Borrow::exclusive, Grid_set_worker_consts,
    {
        {"supply", field<&SetWorkerConstsArgs::supply, read_ints>},
        {"obstacles", field<&SetWorkerConstsArgs::obstacles, read_cells>},
    },
    "Set the supply net ids (hard keep-outs, never ripped) + global obstacle\n"
    "cells. Set once before the schedule.");

struct SetNameRankArgs {
    std::vector<NetRank> ranks;
};

PyObject* Grid_set_name_rank(State& st, SetNameRankArgs& a) {
    set_name_rank(st.consts, a.ranks);
    return none();
}

constexpr auto SET_NAME_RANK = method<SetNameRankArgs>(
    "set_name_rank", Borrow::exclusive, Grid_set_name_rank,
    {
        {"ranks", field<&SetNameRankArgs::ranks, read_ranks>},
    },
    "Set net id -> NAME-sorted rank (the worker queue order key). Set once.");

// The batch parameters are read straight into the BoxParams the workers get.
struct RouteBoxesArgs : BoxParams {
    std::vector<Box> boxes;
    int32_t n_threads = 0;
};

PyObject* Grid_route_boxes(State& st, RouteBoxesArgs& a) {
    if (a.boxes.empty()) return PyList_New(0);
    const World world{&st.grid, &st.store, &st.consts, &st.occ};
    const BoxParams& params = a;
    // The result is built while the workers run, a net as soon as no
    // unfinished box can change it; the ints of on-grid cells come from an
    // array. Released with the lock held on every way out.
    const int64_t span = std::min<int64_t>({std::max({st.grid.nx, st.grid.ny, st.grid.nz}), int64_t{1} << 16});
    NetRouteEntries entries(0, span - 1);
    bool stopped = false;
    {
        ReleasedLock unlocked;
        // While the workers run, the calling thread takes the lock back a
        // few times a second to run the handlers of pending signals (Ctrl-C),
        // and whenever boxes have ended to build the routes they made final.
        // An exception from a handler or the builder stops the batch: no
        // further box starts, the running ones finish, and nothing is merged.
        const BatchPoll poll{[&] { return unlocked.holding(PyErr_CheckSignals) != 0; }};
        // The list is made in the last call, before occ changes, so that
        // a failure there leaves occ as it was.
        const RoutesFinal build = [&](std::vector<NetRoute>& routes, bool last) {
            return unlocked.holding([&] { return entries.add(routes) && (!last || entries.make_list()); });
        };
        try {
            route_batch(st.occ.map, world, a.boxes, params, a.n_threads, &poll, &build);
        } catch (const BatchStopped&) {
            stopped = true;
        }
    }
    if (stopped) return nullptr;  // occ is untouched; the handler's or the builder's exception is set
    return entries.take_list();
}

constexpr auto ROUTE_BOXES = method<RouteBoxesArgs>(
    "route_boxes", Borrow::exclusive, Grid_route_boxes,
    {
        {"boxes", field<&RouteBoxesArgs::boxes, read_boxes>},
        {"gc", field<&RouteBoxesArgs::gc, read_int>},
        {"wire_halo", field<&RouteBoxesArgs::wire_halo, read_int>},
        {"via_halo", field<&RouteBoxesArgs::via_halo, read_int>},
        {"ripup_all", field<&RouteBoxesArgs::ripup_all, read_bool>},
        {"maze_end_iter", field<&RouteBoxesArgs::maze_end_iter, read_int>},
        {"gg_drc", field<&RouteBoxesArgs::gg_drc, read_float>},
        {"gg_marker", field<&RouteBoxesArgs::gg_marker, read_float>},
        {"gg_fixed", field<&RouteBoxesArgs::gg_fixed, read_float>},
        {"marker_decay", field<&RouteBoxesArgs::marker_decay, read_float>},
        {"prl_halo", field<&RouteBoxesArgs::prl_halo, read_int>},
        {"prl_len", field<&RouteBoxesArgs::prl_len, read_int>},
        {"vertical", field<&RouteBoxesArgs::vertical, read_bools>},
        {"n_threads", field<&RouteBoxesArgs::n_threads, read_int>},
    },
    "Run one checkerboard batch of boxes in parallel (the boxes are region-\n"
    "disjoint including their design-rule halo, so they read the shared grid and\n"
    "the global occ read-only without interfering), then merge each box's occ\n"
    "delta and in-box route portion serially, in the given box order, so the\n"
    "outcome is the same for every `n_threads`. `n_threads` is chosen by the\n"
    "caller (for example os.cpu_count()) and clamped to [1, batch size].\n"
    "Returns the composed per-net result [(net, cells, edges), ...]; the caller\n"
    "applies it to the store with routes_update. `boxes` = [(gx0,gy0,gx1,gy1), ...].");

PyMethodDef grid_methods[] = {
    method_def<BOX_MAZE>(),
    method_def<OCC_INIT>(),
    method_def<OCC_SIGNATURE>(),
    method_def<FLEXGC>(),
    method_def<ROUTES_INIT>(),
    method_def<ROUTES_UPDATE>(),
    method_def<SET_TERMSETS>(),
    method_def<SET_WORKER_CONSTS>(),
    method_def<SET_NAME_RANK>(),
    method_def<ROUTE_BOXES>(),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Construction and destruction

struct GridArgs {
    int32_t nx = 0, ny = 0, nz = 0;
    std::vector<BlockedEntry> blocked;
    std::vector<PadEntry> pad_owner;
    std::vector<PlanePos> via_blocked;
    std::vector<ViaRule> via_index;
};

PyObject* Grid_construct(PyTypeObject* type, GridArgs& a) {
    auto state = std::make_unique<State>(
        make_grid(a.nx, a.ny, a.nz, a.blocked, a.pad_owner, a.via_blocked, std::move(a.via_index)));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    GridObject* g = as_grid(self);
    g->state = state.release();
    new (&g->borrow) std::atomic<int64_t>(0);
    return self;
}

// The constructor's table also gives the type's docstring, which is its
// text signature alone.
constexpr auto GRID_NEW = method<GridArgs>(
    "__new__", Borrow::none, Grid_construct,
    {
        {"nx", field<&GridArgs::nx, read_int>},
        {"ny", field<&GridArgs::ny, read_int>},
        {"nz", field<&GridArgs::nz, read_int>},
        {"blocked", field<&GridArgs::blocked, read_blocked>},
        {"pad_owner", field<&GridArgs::pad_owner, read_pads>},
        {"via_blocked", field<&GridArgs::via_blocked, read_plane_positions>},
        {"via_index", field<&GridArgs::via_index, read_via_rules>},
    },
    "");

PyObject* Grid_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    try {
        return invoke<GRID_NEW>(CallArgs(args, kwds), nullptr, type);
    } catch (...) {
        raise_native_failure();
        return nullptr;
    }
}

void Grid_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    GridObject* g = as_grid(self);
    delete g->state;
    g->state = nullptr;
    g->borrow.~atomic();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyType_Slot grid_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Grid_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Grid_dealloc)},
    {Py_tp_methods, grid_methods},
    {Py_tp_doc, const_cast<char*>(docstring<GRID_NEW, true>.data())},
    {0, nullptr},
};

PyType_Spec grid_spec = {
    "builtins.Grid",
    static_cast<int>(sizeof(GridObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    grid_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorl_vozovid", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    PyObject* err = PyErr_NewException("quorl_vozovid.InternalError", PyExc_BaseException, nullptr);
    PyObject* type = err ? PyType_FromSpec(&grid_spec) : nullptr;
    PyObject* all = type ? PyObject_GetAttrString(m, "__all__") : nullptr;
    if (type && !all && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all && PyObject_SetAttrString(m, "__all__", all) < 0) Py_CLEAR(all);
    }
    PyObject* name = all ? PyUnicode_FromString("Grid") : nullptr;
    bool ok = name && PyList_Append(all, name) == 0 && PyObject_SetAttrString(m, "Grid", type) == 0;
    Py_XDECREF(name);
    Py_XDECREF(all);
    Py_XDECREF(type);
    if (!ok) {
        Py_XDECREF(err);
        Py_DECREF(m);
        return nullptr;
    }
    cache.internal_error = err;
    return m;
}

}  // namespace
}  // namespace qv::py

PyMODINIT_FUNC PyInit_quorl_vozovid(void) {
    using qv::py::cache;
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    int64_t expected = -1;
    if (!cache.owner.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, "quorl_vozovid does not support sub-interpreters");
        return nullptr;
    }
    // Creation runs once; a thread that has to wait for another one's creation
    // lets go of the interpreter lock meanwhile.
    if (!cache.create.try_lock()) {
        qv::py::ReleasedLock unlocked;
        cache.create.lock();
    }
    std::lock_guard<std::mutex> hold(cache.create, std::adopt_lock);
    if (!cache.module) cache.module = qv::py::create_module();
    if (!cache.module) return nullptr;
    Py_INCREF(cache.module);
    return cache.module;
}
