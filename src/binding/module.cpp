// The extension module: module initialisation, the Grid type, argument
// binding, borrowing and the mapping of native failures to Python errors.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "binding/convert.h"
#include "binding/docstrings.h"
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

struct State {
    Grid grid;
    RouteStore store;
    WorkerConsts consts;
    Occupancy occ;
    // Search memory reused by box_maze calls. Only the search itself uses
    // it, and no Python code runs during a search, so overlapping shared
    // calls (re-entrant ones included) never use it at the same time.
    SearchScratch search;
};

struct GridObject {
    PyObject_HEAD
    State* state;
    std::atomic<int64_t> borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
};

GridObject* as_grid(PyObject* self) { return reinterpret_cast<GridObject*>(self); }

bool take_borrow(GridObject* g, bool exclusive) {
    if (exclusive) {
        int64_t expected = 0;
        if (g->borrow.compare_exchange_strong(expected, -1)) return true;
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    int64_t cur = g->borrow.load();
    for (;;) {
        if (cur == -1) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
        if (g->borrow.compare_exchange_weak(cur, cur + 1)) return true;
    }
}

void release_borrow(GridObject* g, bool exclusive) {
    if (exclusive) g->borrow.store(0);
    else g->borrow.fetch_sub(1);
}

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
// Argument binding

constexpr int MAX_PARAMS = 14;

struct Signature {
    const char* name;  // "Grid.occ_init()"
    std::vector<const char*> params;
};

bool name_equals(PyObject* key, const char* param) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::strlen(param) == static_cast<size_t>(n) && std::memcmp(s, param, static_cast<size_t>(n)) == 0;
}

bool report_missing(const Signature& sig, PyObject* const* vals) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < sig.params.size(); ++i)
        if (!vals[i]) missing.push_back(sig.params[i]);
    if (missing.empty()) return true;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += (missing.size() == 2) ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += "'";
        list += missing[i];
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s", sig.name,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
}

// Binds positional values and (name, value) keyword pairs to the parameters.
bool bind(const Signature& sig, PyObject* const* pos, Py_ssize_t npos, PyObject* const* kwn, PyObject* const* kwv,
          Py_ssize_t nkw, PyObject** vals) {
    Py_ssize_t p = static_cast<Py_ssize_t>(sig.params.size());
    if (npos > p) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.name, p, npos,
                     npos == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < p; ++i) vals[i] = i < npos ? pos[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_ssize_t hit = -1;
        for (Py_ssize_t i = 0; i < p && hit < 0; ++i)
            if (name_equals(kwn[k], sig.params[i])) hit = i;
        if (hit < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.name, kwn[k]);
            return false;
        }
        if (vals[hit]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", sig.name, kwn[k]);
            return false;
        }
        vals[hit] = kwv[k];
    }
    return report_missing(sig, vals);
}

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** vals) {
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    PyObject* names[MAX_PARAMS + 1];
    std::vector<PyObject*> many;
    PyObject** kwn = names;
    if (nkw > MAX_PARAMS + 1) {
        many.resize(static_cast<size_t>(nkw));
        kwn = many.data();
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) kwn[k] = PyTuple_GetItem(kwnames, k);
    return bind(sig, args, nargs, kwn, args + nargs, nkw, vals);
}

// Converts parameter i with `reader`, adding the parameter's name to a TypeError.
template <class F, class... T>
bool arg(const Signature& sig, PyObject** vals, int i, F&& reader, T&... out) {
    if (reader(vals[i], out...)) return true;
    wrap_arg_error(sig.params[static_cast<size_t>(i)]);
    return false;
}

// The outer shape of every method: bind, borrow, convert + run the body,
// release the borrow on every path.
template <class Body>
PyObject* run_method(PyObject* self, const Signature& sig, bool exclusive, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Body&& body) {
    PyObject* vals[MAX_PARAMS];
    if (!bind_fast(sig, args, nargs, kwnames, vals)) return nullptr;
    GridObject* g = as_grid(self);
    if (!take_borrow(g, exclusive)) return nullptr;
    PyObject* result = nullptr;
    try {
        result = body(*g->state, vals);
    } catch (...) {
        raise_native_failure();
    }
    release_borrow(g, exclusive);
    return result;
}

PyObject* none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Methods

const Signature BOX_MAZE{"Grid.box_maze()",
                         {"net", "starts", "goals", "hard", "route_shape", "marker_pos", "fixed", "gg_drc", "gg_marker",
                          "gg_fixed", "corridor", "gc", "use_occ"}};

PyObject* Grid_box_maze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = BOX_MAZE;
    return run_method(self, s, false, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        int32_t net = 0, gc = 0;
        std::vector<Cell> starts, goals, hard, route_shape, marker_pos, fixed;
        double gg_drc = 0, gg_marker = 0, gg_fixed = 0;
        std::vector<std::pair<int32_t, int32_t>> corridor;
        bool use_occ = false;
        auto read_pairs = [](PyObject* o, std::vector<std::pair<int32_t, int32_t>>& out) {
            return read_seq(o, out, [](PyObject* it, std::pair<int32_t, int32_t>& p) {
                return read_int_pair(it, p.first, p.second);
            });
        };
        if (!(arg(s, v, 0, read_int, net) && arg(s, v, 1, read_cells, starts) && arg(s, v, 2, read_cells, goals) &&
              arg(s, v, 3, read_cells, hard) && arg(s, v, 4, read_cells, route_shape) &&
              arg(s, v, 5, read_cells, marker_pos) && arg(s, v, 6, read_cells, fixed) &&
              arg(s, v, 7, read_float, gg_drc) && arg(s, v, 8, read_float, gg_marker) &&
              arg(s, v, 9, read_float, gg_fixed) && arg(s, v, 10, read_pairs, corridor) &&
              arg(s, v, 11, read_int, gc) && arg(s, v, 12, read_bool, use_occ)))
            return nullptr;
        const Grid& g = st.grid;
        auto index_set = [&](const std::vector<Cell>& cells) {
            HashSet<int64_t> set;
            set.reserve(cells.size());
            for (const Cell& c : cells) set.insert(g.index(c));
            return set;
        };
        HashSet<int64_t> hard_set = index_set(hard), shape_set = index_set(route_shape),
                         marker_set = index_set(marker_pos), fixed_set = index_set(fixed);
        HashSet<int64_t> corridor_set;
        corridor_set.reserve(corridor.size());
        for (const auto& [gx, gy] : corridor) corridor_set.insert(corridor_key(gx, gy));
        SearchInput in;
        in.grid = &g;
        in.occ = &st.occ.map;
        in.net = net;
        in.starts = &starts;
        in.goals = &goals;
        in.hard = &hard_set;
        in.route_shape = &shape_set;
        in.marker_pos = &marker_set;
        in.fixed = &fixed_set;
        in.gg_drc = gg_drc;
        in.gg_marker = gg_marker;
        in.gg_fixed = gg_fixed;
        in.corridor = &corridor_set;
        in.gc = gc;
        in.use_occ = use_occ;
        in.delta = nullptr;
        std::vector<Cell> path;
        if (!maze_search(in, st.search, path)) return none();
        return build_cells(path);
    });
}

const Signature OCC_INIT{"Grid.occ_init()", {"nets", "wire_halo", "via_halo"}};

PyObject* Grid_occ_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = OCC_INIT;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<NetFootprint> nets;
        int32_t wire_halo = 0, via_halo = 0;
        if (!(arg(s, v, 0, read_footprints, nets) && arg(s, v, 1, read_int, wire_halo) &&
              arg(s, v, 2, read_int, via_halo)))
            return nullptr;
        // Build aside so that a failure part-way (out of memory) leaves occ
        // as it was.
        Occupancy fresh;
        occ_init(fresh, st.grid.nx, st.grid.ny, nets, wire_halo, via_halo);
        st.occ = std::move(fresh);
        return none();
    });
}

PyObject* Grid_occ_signature(PyObject* self, PyObject*) {
    GridObject* g = as_grid(self);
    if (!take_borrow(g, false)) return nullptr;
    uint64_t sig = occ_signature(g->state->occ.map);
    release_borrow(g, false);
    return PyLong_FromUnsignedLongLong(sig);
}

const Signature FLEXGC{"Grid.flexgc()", {"nets", "wire_halo", "via_halo", "region", "prl_halo", "prl_len", "vertical"}};

PyObject* Grid_flexgc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = FLEXGC;
    return run_method(self, s, false, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<NetFootprint> nets;
        int32_t wire_halo = 0, via_halo = 0, prl_halo = 0, prl_len = 0;
        std::optional<Region> region;
        std::vector<uint8_t> vertical;
        if (!(arg(s, v, 0, read_footprints, nets) && arg(s, v, 1, read_int, wire_halo) &&
              arg(s, v, 2, read_int, via_halo) && arg(s, v, 3, read_region, region) &&
              arg(s, v, 4, read_int, prl_halo) && arg(s, v, 5, read_int, prl_len) &&
              arg(s, v, 6, read_bools, vertical)))
            return nullptr;
        std::vector<NetView> source;
        source.reserve(nets.size());
        for (const NetFootprint& n : nets) source.push_back(NetView{n.net, &n.cells, &n.via});
        MarkerParams p;
        p.wire_halo = wire_halo;
        p.via_halo = via_halo;
        p.region = region ? &*region : nullptr;
        p.prl_halo = prl_halo;
        p.prl_len = prl_len;
        p.vertical = &vertical;
        MarkerScratch scratch;
        std::vector<Marker> markers = flexgc_core(st.grid.nx, st.grid.ny, source, p, scratch);
        return build_markers(markers);
    });
}

const Signature ROUTES_INIT{"Grid.routes_init()", {"nets"}};

PyObject* Grid_routes_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = ROUTES_INIT;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<NetRoute> nets;
        if (!arg(s, v, 0, read_routes, nets)) return nullptr;
        routes_init(st.store, std::move(nets));
        return none();
    });
}

const Signature ROUTES_UPDATE{"Grid.routes_update()", {"net", "cells", "edges"}};

PyObject* Grid_routes_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = ROUTES_UPDATE;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        int32_t net = 0;
        std::vector<Cell> cells;
        std::vector<Edge> edges;
        if (!(arg(s, v, 0, read_int, net) && arg(s, v, 1, read_cells, cells) && arg(s, v, 2, read_edges, edges)))
            return nullptr;
        routes_update(st.store, net, std::move(cells), std::move(edges));
        return none();
    });
}

const Signature SET_TERMSETS{"Grid.set_termsets()", {"termsets"}};

PyObject* Grid_set_termsets(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = SET_TERMSETS;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<NetTermSets> termsets;
        if (!arg(s, v, 0, read_termsets, termsets)) return nullptr;
        set_termsets(st.consts, std::move(termsets));
        return none();
    });
}

const Signature SET_WORKER_CONSTS{"Grid.set_worker_consts()", {"supply", "obstacles"}};

PyObject* Grid_set_worker_consts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = SET_WORKER_CONSTS;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<int32_t> supply;
        std::vector<Cell> obstacles;
        if (!(arg(s, v, 0, read_ints, supply) && arg(s, v, 1, read_cells, obstacles))) return nullptr;
        set_worker_consts(st.consts, st.grid.nx, st.grid.ny, supply, obstacles);
        return none();
    });
}

const Signature SET_NAME_RANK{"Grid.set_name_rank()", {"ranks"}};

PyObject* Grid_set_name_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = SET_NAME_RANK;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<NetRank> ranks;
        if (!arg(s, v, 0, read_ranks, ranks)) return nullptr;
        set_name_rank(st.consts, ranks);
        return none();
    });
}

const Signature ROUTE_BOXES{"Grid.route_boxes()",
                            {"boxes", "gc", "wire_halo", "via_halo", "ripup_all", "maze_end_iter", "gg_drc",
                             "gg_marker", "gg_fixed", "marker_decay", "prl_halo", "prl_len", "vertical", "n_threads"}};

PyObject* Grid_route_boxes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& s = ROUTE_BOXES;
    return run_method(self, s, true, args, nargs, kwnames, [&](State& st, PyObject** v) -> PyObject* {
        std::vector<Box> boxes;
        BoxParams p;
        int32_t n_threads = 0;
        if (!(arg(s, v, 0, read_boxes, boxes) && arg(s, v, 1, read_int, p.gc) && arg(s, v, 2, read_int, p.wire_halo) &&
              arg(s, v, 3, read_int, p.via_halo) && arg(s, v, 4, read_bool, p.ripup_all) &&
              arg(s, v, 5, read_int, p.maze_end_iter) && arg(s, v, 6, read_float, p.gg_drc) &&
              arg(s, v, 7, read_float, p.gg_marker) && arg(s, v, 8, read_float, p.gg_fixed) &&
              arg(s, v, 9, read_float, p.marker_decay) && arg(s, v, 10, read_int, p.prl_halo) &&
              arg(s, v, 11, read_int, p.prl_len) && arg(s, v, 12, read_bools, p.vertical) &&
              arg(s, v, 13, read_int, n_threads)))
            return nullptr;
        if (boxes.empty()) return PyList_New(0);
        World world{&st.grid, &st.store, &st.consts, &st.occ};
        std::vector<BoxResult> results;
        PyThreadState* ts = PyEval_SaveThread();
        try {
            results = run_batch_parallel(world, boxes, p, n_threads);
        } catch (...) {
            PyEval_RestoreThread(ts);
            throw;
        }
        PyEval_RestoreThread(ts);
        std::vector<NetRoute> merged = merge_batch(st.occ.map, st.store, boxes, p.gc, std::move(results));
        return build_net_routes(merged);
    });
}

template <class F>
PyCFunction fast(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef grid_methods[] = {
    {"box_maze", fast(Grid_box_maze), METH_FASTCALL | METH_KEYWORDS, BOX_MAZE_DOC},
    {"occ_init", fast(Grid_occ_init), METH_FASTCALL | METH_KEYWORDS, OCC_INIT_DOC},
    {"occ_signature", Grid_occ_signature, METH_NOARGS, OCC_SIGNATURE_DOC},
    {"flexgc", fast(Grid_flexgc), METH_FASTCALL | METH_KEYWORDS, FLEXGC_DOC},
    {"routes_init", fast(Grid_routes_init), METH_FASTCALL | METH_KEYWORDS, ROUTES_INIT_DOC},
    {"routes_update", fast(Grid_routes_update), METH_FASTCALL | METH_KEYWORDS, ROUTES_UPDATE_DOC},
    {"set_termsets", fast(Grid_set_termsets), METH_FASTCALL | METH_KEYWORDS, SET_TERMSETS_DOC},
    {"set_worker_consts", fast(Grid_set_worker_consts), METH_FASTCALL | METH_KEYWORDS, SET_WORKER_CONSTS_DOC},
    {"set_name_rank", fast(Grid_set_name_rank), METH_FASTCALL | METH_KEYWORDS, SET_NAME_RANK_DOC},
    {"route_boxes", fast(Grid_route_boxes), METH_FASTCALL | METH_KEYWORDS, ROUTE_BOXES_DOC},
    {nullptr, nullptr, 0, nullptr},
};

const Signature GRID_NEW{"Grid.__new__()", {"nx", "ny", "nz", "blocked", "pad_owner", "via_blocked", "via_index"}};

PyObject* Grid_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    const Signature& s = GRID_NEW;
    Py_ssize_t npos = PyTuple_Size(args);
    std::vector<PyObject*> pos(static_cast<size_t>(npos));
    for (Py_ssize_t i = 0; i < npos; ++i) pos[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
    std::vector<PyObject*> kwn, kwv;
    if (kwds) {
        Py_ssize_t at = 0;
        PyObject *k = nullptr, *val = nullptr;
        while (PyDict_Next(kwds, &at, &k, &val)) {
            kwn.push_back(k);
            kwv.push_back(val);
        }
    }
    PyObject* v[MAX_PARAMS];
    if (!bind(s, pos.data(), npos, kwn.data(), kwv.data(), static_cast<Py_ssize_t>(kwn.size()), v)) return nullptr;
    try {
        int32_t nx = 0, ny = 0, nz = 0;
        std::vector<BlockedEntry> blocked;
        std::vector<PadEntry> pads;
        std::vector<PlanePos> via_blocked;
        std::vector<ViaRule> via_index;
        if (!(arg(s, v, 0, read_int, nx) && arg(s, v, 1, read_int, ny) && arg(s, v, 2, read_int, nz) &&
              arg(s, v, 3, read_blocked, blocked) && arg(s, v, 4, read_pads, pads) &&
              arg(s, v, 5, read_plane_positions, via_blocked) && arg(s, v, 6, read_via_rules, via_index)))
            return nullptr;
        auto* state = new State{make_grid(nx, ny, nz, blocked, pads, via_blocked, std::move(via_index)), {}, {}, {}, {}};
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) {
            delete state;
            return nullptr;
        }
        GridObject* g = as_grid(self);
        g->state = state;
        new (&g->borrow) std::atomic<int64_t>(0);
        return self;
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
    {Py_tp_doc, const_cast<char*>(GRID_DOC)},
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
        Py_BEGIN_ALLOW_THREADS
        cache.create.lock();
        Py_END_ALLOW_THREADS
    }
    std::lock_guard<std::mutex> hold(cache.create, std::adopt_lock);
    if (!cache.module) cache.module = qv::py::create_module();
    if (!cache.module) return nullptr;
    Py_INCREF(cache.module);
    return cache.module;
}
