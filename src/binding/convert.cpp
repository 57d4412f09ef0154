#include "binding/convert.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv::py {

namespace {

// New reference to the __qualname__ of o's type (falls back to "object").
PyObject* qualname_of(PyObject* o) {
    PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
    if (q && PyUnicode_Check(q)) return q;
    Py_XDECREF(q);
    PyErr_Clear();
    return PyUnicode_FromString("object");
}

// Raises `type` with "'<qualname of o>' object cannot be cast as '<what>'".
bool cast_error(PyObject* o, const char* what) {
    PyObject* q = qualname_of(o);
    if (!q) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", q, what);
    Py_DECREF(q);
    return false;
}

// Whether the UTF-8 text of a str attribute of `obj` equals one of the names.
bool attr_is(PyObject* obj, const char* attr, const char* a, const char* b) {
    PyObject* v = PyObject_GetAttrString(obj, attr);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    bool match = false;
    if (PyUnicode_Check(v)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (!s) {
            PyErr_Clear();
        } else {
            size_t len = static_cast<size_t>(n);
            match = (std::strlen(a) == len && std::memcmp(s, a, len) == 0) ||
                    (b && std::strlen(b) == len && std::memcmp(s, b, len) == 0);
        }
    }
    Py_DECREF(v);
    return match;
}

}  // namespace

bool read_int(PyObject* o, int32_t& out) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        // Same text the interpreter gives for a value beyond a 32-bit C long.
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool read_float(PyObject* o, double& out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool read_bool(PyObject* o, bool& out) {
    if (Py_IS_TYPE(o, &PyBool_Type)) {
        out = (o == Py_True);
        return true;
    }
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
    if (attr_is(tp, "__module__", "numpy", nullptr) && attr_is(tp, "__name__", "bool_", "bool")) {
        PyObject* fn = PyObject_GetAttrString(tp, "__bool__");
        if (!fn) {
            PyErr_Clear();
            PyObject* q = qualname_of(o);
            if (!q) return false;
            PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", q);
            Py_DECREF(q);
            return false;
        }
        PyObject* r = PyObject_CallFunctionObjArgs(fn, o, nullptr);
        Py_DECREF(fn);
        if (!r) return false;
        bool ok = Py_IS_TYPE(r, &PyBool_Type);
        if (ok) out = (r == Py_True);
        else cast_error(r, "bool");
        Py_DECREF(r);
        return ok;
    }
    return cast_error(o, "bool");
}

bool check_tuple(PyObject* o, Py_ssize_t len) {
    if (!PyTuple_Check(o)) return cast_error(o, "tuple");
    Py_ssize_t n = PyTuple_Size(o);
    if (n != len) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", len, n);
        return false;
    }
    return true;
}

bool read_cell(PyObject* o, Cell& out) {
    return check_tuple(o, 3) && read_int(PyTuple_GetItem(o, 0), out.ix) && read_int(PyTuple_GetItem(o, 1), out.iy) &&
           read_int(PyTuple_GetItem(o, 2), out.layer);
}

bool read_edge(PyObject* o, Edge& out) {
    return check_tuple(o, 2) && read_cell(PyTuple_GetItem(o, 0), out.a) && read_cell(PyTuple_GetItem(o, 1), out.b);
}

bool read_int_pair(PyObject* o, int32_t& a, int32_t& b) {
    return check_tuple(o, 2) && read_int(PyTuple_GetItem(o, 0), a) && read_int(PyTuple_GetItem(o, 1), b);
}

bool read_int_quad(PyObject* o, int32_t v[4]) {
    if (!check_tuple(o, 4)) return false;
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!read_int(PyTuple_GetItem(o, i), v[i])) return false;
    return true;
}

bool begin_seq(PyObject* o, PyObject** iter, Py_ssize_t* hint) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a sequence");
        return false;
    }
    if (!PySequence_Check(o)) return cast_error(o, "Sequence");
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    // The reported length is only a capacity hint; cap it so a lying
    // __len__ cannot force a huge allocation.
    *hint = n < (1 << 20) ? n : (1 << 20);
    *iter = PyObject_GetIter(o);
    return *iter != nullptr;
}

bool read_cells(PyObject* o, std::vector<Cell>& out) { return read_seq(o, out, read_cell); }
bool read_edges(PyObject* o, std::vector<Edge>& out) { return read_seq(o, out, read_edge); }
bool read_ints(PyObject* o, std::vector<int32_t>& out) { return read_seq(o, out, read_int); }

bool read_bools(PyObject* o, std::vector<uint8_t>& out) {
    return read_seq(o, out, [](PyObject* it, uint8_t& v) {
        bool b = false;
        if (!read_bool(it, b)) return false;
        v = b ? 1 : 0;
        return true;
    });
}

bool read_int_pairs(PyObject* o, std::vector<std::pair<int32_t, int32_t>>& out) {
    return read_seq(o, out, [](PyObject* it, std::pair<int32_t, int32_t>& p) {
        return read_int_pair(it, p.first, p.second);
    });
}

bool read_blocked(PyObject* o, std::vector<BlockedEntry>& out) {
    return read_seq(o, out, [](PyObject* it, BlockedEntry& e) {
        return check_tuple(it, 3) && read_int(PyTuple_GetItem(it, 0), e.layer) &&
               read_int(PyTuple_GetItem(it, 1), e.ix) && read_int(PyTuple_GetItem(it, 2), e.iy);
    });
}

bool read_pads(PyObject* o, std::vector<PadEntry>& out) {
    return read_seq(o, out, [](PyObject* it, PadEntry& e) {
        int32_t v[4];
        if (!read_int_quad(it, v)) return false;
        e = PadEntry{v[0], v[1], v[2], v[3]};
        return true;
    });
}

bool read_plane_positions(PyObject* o, std::vector<PlanePos>& out) {
    return read_seq(o, out, [](PyObject* it, PlanePos& p) { return read_int_pair(it, p.ix, p.iy); });
}

bool read_via_rules(PyObject* o, std::vector<ViaRule>& out) {
    return read_seq(o, out, [](PyObject* it, ViaRule& r) {
        return check_tuple(it, 3) && read_int(PyTuple_GetItem(it, 0), r.layer_a) &&
               read_int(PyTuple_GetItem(it, 1), r.layer_b) && read_float(PyTuple_GetItem(it, 2), r.extra);
    });
}

bool read_footprints(PyObject* o, std::vector<NetFootprint>& out) {
    return read_seq(o, out, [](PyObject* it, NetFootprint& n) {
        return check_tuple(it, 3) && read_int(PyTuple_GetItem(it, 0), n.net) &&
               read_cells(PyTuple_GetItem(it, 1), n.cells) && read_cells(PyTuple_GetItem(it, 2), n.via);
    });
}

bool read_routes(PyObject* o, std::vector<NetRoute>& out) {
    return read_seq(o, out, [](PyObject* it, NetRoute& n) {
        return check_tuple(it, 3) && read_int(PyTuple_GetItem(it, 0), n.net) &&
               read_cells(PyTuple_GetItem(it, 1), n.cells) && read_edges(PyTuple_GetItem(it, 2), n.edges);
    });
}

bool read_termsets(PyObject* o, std::vector<NetTermSets>& out) {
    return read_seq(o, out, [](PyObject* it, NetTermSets& t) {
        return check_tuple(it, 2) && read_int(PyTuple_GetItem(it, 0), t.net) &&
               read_seq(PyTuple_GetItem(it, 1), t.sets, read_cells);
    });
}

bool read_ranks(PyObject* o, std::vector<NetRank>& out) {
    return read_seq(o, out, [](PyObject* it, NetRank& r) { return read_int_pair(it, r.net, r.rank); });
}

bool read_region(PyObject* o, std::optional<Region>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    int32_t v[4];
    if (!read_int_quad(o, v)) return false;
    out = Region{v[0], v[1], v[2], v[3]};
    return true;
}

bool read_boxes(PyObject* o, std::vector<Box>& out) {
    return read_seq(o, out, [](PyObject* it, Box& b) {
        int32_t v[4];
        if (!read_int_quad(it, v)) return false;
        b = Box{v[0], v[1], v[2], v[3]};
        return true;
    });
}

void wrap_arg_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {  // a subclass passes unchanged
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* msg = value ? PyObject_Str(value) : nullptr;
    if (!msg) {
        PyErr_Clear();
        msg = PyUnicode_FromString("");
    }
    PyObject* text = msg ? PyUnicode_FromFormat("argument '%s': %U", name, msg) : nullptr;
    Py_XDECREF(msg);
    PyObject* wrapped = text ? PyObject_CallFunctionObjArgs(PyExc_TypeError, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (!wrapped) {  // could not build the new error: keep the original
        PyErr_Restore(type, value, tb);
        return;
    }
    PyObject* cause = value ? PyException_GetCause(value) : nullptr;
    if (cause) PyException_SetCause(wrapped, cause);  // steals the reference
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetObject(PyExc_TypeError, wrapped);
    Py_DECREF(wrapped);
}

// ---------------------------------------------------------------------------
// Results

namespace {

// The cell tuple (x, y, z) of ints x, y, z (null when one is, with a Python
// error set); it takes no reference of them. A tuple of ints can take part
// in no reference cycle, so it is taken off the cyclic collector's lists at
// once, as the collector itself would do on its first pass over it.
PyObject* cell_tuple(PyObject* x, PyObject* y, PyObject* z) {
    PyObject* t = x && y && z ? PyTuple_Pack(3, x, y, z) : nullptr;
    if (t) PyObject_GC_UnTrack(t);
    return t;
}

}  // namespace

PyObject* build_cell(const Cell& c) {
    PyObject* x = PyLong_FromLong(c.ix);
    PyObject* y = x ? PyLong_FromLong(c.iy) : nullptr;
    PyObject* z = y ? PyLong_FromLong(c.layer) : nullptr;
    PyObject* t = cell_tuple(x, y, z);
    Py_XDECREF(x);
    Py_XDECREF(y);
    Py_XDECREF(z);
    return t;
}

namespace {

// Results are trees of tuples, lists and ints without reference cycles, so
// the cyclic collector has nothing to find in them; pausing it while a large
// result is built saves the repeated collections that the many new
// containers would trigger.
class GcPause {
public:
    explicit GcPause(size_t items) : paused_(items >= 4096 && PyGC_Disable() == 1) {}
    ~GcPause() {
        if (paused_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool paused_;
};

template <class T, class F>
PyObject* build_list(const std::vector<T>& items, F&& build) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!l) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* x = build(items[i]);
        if (!x) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SetItem(l, static_cast<Py_ssize_t>(i), x);
    }
    return l;
}

// A tuple made of already-built items; takes ownership of each, also on failure.
PyObject* pack(std::initializer_list<PyObject*> items) {
    bool ok = true;
    for (PyObject* x : items) ok = ok && x;
    PyObject* t = ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    if (!t) {
        for (PyObject* x : items) Py_XDECREF(x);
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject* x : items) PyTuple_SetItem(t, i++, x);
    return t;
}

PyObject* build_edge(const Edge& e) { return pack({build_cell(e.a), build_cell(e.b)}); }

}  // namespace

PyObject* build_cells(const std::vector<Cell>& cells) {
    GcPause pause(cells.size());
    return build_list(cells, build_cell);
}
PyObject* build_edges(const std::vector<Edge>& edges) { return build_list(edges, build_edge); }

namespace {

// The int objects of one result, made once per distinct value: a
// large result names a few thousand nets and a few hundred coordinates many
// times over. Values in a window (the cells' coordinate range, when it is not
// much larger than the result) sit in an array, others in a hash map. Holds
// one reference to each object until it is destroyed.
class IntPool {
public:
    IntPool(int64_t lo, int64_t hi, size_t cap) {
        if (lo <= hi && static_cast<uint64_t>(hi - lo) < cap) {
            lo_ = lo;
            window_.assign(static_cast<size_t>(hi - lo) + 1, nullptr);
        }
    }
    ~IntPool() {
        for (PyObject* o : window_) Py_XDECREF(o);
        others_.for_each([](int32_t, PyObject* o) { Py_XDECREF(o); });
    }
    IntPool(const IntPool&) = delete;
    IntPool& operator=(const IntPool&) = delete;

    // A borrowed reference to the int v, valid while the pool lives, or null
    // with a Python error set.
    PyObject* borrow(int32_t v) {
        const uint64_t at = static_cast<uint64_t>(int64_t{v} - lo_);
        PyObject** o = at < window_.size() ? &window_[at] : other(v);
        if (!o || (!*o && !(*o = PyLong_FromLong(v)))) return nullptr;
        return *o;
    }
    // A new reference to the int v, or null with a Python error set.
    PyObject* get(int32_t v) {
        PyObject* o = borrow(v);
        Py_XINCREF(o);
        return o;
    }

private:
    PyObject** other(int32_t v) {
        try {
            return &others_[v];
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
    }

    int64_t lo_ = 0;
    std::vector<PyObject*> window_;
    HashMap<int32_t, PyObject*> others_;
};

// A cell tuple with its ints from the pool. The tuple holds ints only, so it
// leaves the cyclic collector at once (see cell_tuple).
PyObject* pooled_cell(const Cell& c, IntPool& ints) {
    PyObject* x = ints.borrow(c.ix);
    PyObject* y = x ? ints.borrow(c.iy) : nullptr;
    PyObject* z = y ? ints.borrow(c.layer) : nullptr;
    return cell_tuple(x, y, z);
}

// (cells, layer, nets) of one marker; null with a Python error set on failure.
PyObject* pooled_marker(const MarkerRef& m, IntPool& ints) {
    PyObject* cells = PyList_New(static_cast<Py_ssize_t>(m.cells.size()));
    PyObject* layer = cells ? ints.get(m.layer) : nullptr;
    PyObject* nets = layer ? PyList_New(static_cast<Py_ssize_t>(m.nets.size())) : nullptr;
    PyObject* t = nets ? PyTuple_New(3) : nullptr;
    if (!t) {
        Py_XDECREF(cells);
        Py_XDECREF(layer);
        Py_XDECREF(nets);
        return nullptr;
    }
    PyTuple_SetItem(t, 0, cells);
    PyTuple_SetItem(t, 1, layer);
    PyTuple_SetItem(t, 2, nets);
    for (size_t i = 0; i < m.cells.size(); ++i) {
        PyObject* c = pooled_cell(m.cells[i], ints);
        if (!c) {
            Py_DECREF(t);
            return nullptr;
        }
        PyList_SetItem(cells, static_cast<Py_ssize_t>(i), c);
    }
    for (size_t i = 0; i < m.nets.size(); ++i) {
        PyObject* n = ints.get(m.nets[i]);
        if (!n) {
            Py_DECREF(t);
            return nullptr;
        }
        PyList_SetItem(nets, static_cast<Py_ssize_t>(i), n);
    }
    return t;
}

}  // namespace

PyObject* build_markers(const MarkerList& markers) {
    GcPause pause(markers.size());
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Cell& c : markers.cells)
        for (int32_t v : {c.ix, c.iy, c.layer}) {
            lo = std::min<int64_t>(lo, v);
            hi = std::max<int64_t>(hi, v);
        }
    IntPool ints(lo, hi, 2 * markers.cells.size() + 1024);
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(markers.size()));
    if (!l) return nullptr;
    for (size_t i = 0; i < markers.size(); ++i) {
        PyObject* m = pooled_marker(markers[i], ints);
        if (!m) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SetItem(l, static_cast<Py_ssize_t>(i), m);
    }
    return l;
}

namespace {

bool strictly_ascending(const std::vector<Cell>& cells) {
    for (size_t i = 1; i < cells.size(); ++i)
        if (!cell_less(cells[i - 1], cells[i])) return false;
    return true;
}

constexpr size_t kNoCell = SIZE_MAX;

// Position of `c` in strictly ascending `cells`, or kNoCell. Consecutive edges
// of a path share ends, and their cells are often neighbours in cell order,
// so the places at and next to `hint` are tried first.
size_t find_cell(const std::vector<Cell>& cells, const Cell& c, size_t hint) {
    const size_t n = cells.size();
    if (hint < n) {
        if (cells[hint] == c) return hint;
        if (hint + 1 < n && cells[hint + 1] == c) return hint + 1;
        if (hint > 0 && cells[hint - 1] == c) return hint - 1;
    }
    auto it = std::lower_bound(cells.begin(), cells.end(), c, CellLess{});
    return it != cells.end() && *it == c ? static_cast<size_t>(it - cells.begin()) : kNoCell;
}

// The edge list of one entry. An end that is one of the entry's cells (found
// when the cells are strictly ascending, as composed routes are) shares that
// cell's tuple from `cell_objs`; other ends get tuples of their own.
PyObject* build_route_edges(const NetRoute& r, IntPool& ints, const std::vector<PyObject*>& cell_objs) {
    const bool shared = strictly_ascending(r.cells);
    PyObject* edges = PyList_New(static_cast<Py_ssize_t>(r.edges.size()));
    if (!edges) return nullptr;
    size_t hint = 0;
    for (size_t i = 0; i < r.edges.size(); ++i) {
        PyObject* ends[2] = {nullptr, nullptr};
        bool own[2] = {false, false};
        const Cell* cs[2] = {&r.edges[i].a, &r.edges[i].b};
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k) {
            const size_t at = shared ? find_cell(r.cells, *cs[k], hint) : kNoCell;
            if (at != kNoCell) {
                ends[k] = cell_objs[at];
                hint = at;
            } else {
                ends[k] = pooled_cell(*cs[k], ints);
                own[k] = true;
                ok = ends[k] != nullptr;
            }
        }
        PyObject* e = ok ? PyTuple_Pack(2, ends[0], ends[1]) : nullptr;
        // Two cell tuples of ints: like a cell, the edge can take part in
        // no reference cycle, so it leaves the collector's lists at once.
        if (e) PyObject_GC_UnTrack(e);
        for (int k = 0; k < 2; ++k)
            if (own[k]) Py_XDECREF(ends[k]);
        if (!e) {
            Py_DECREF(edges);
            return nullptr;
        }
        PyList_SetItem(edges, static_cast<Py_ssize_t>(i), e);
    }
    return edges;
}

// One (net, cells, edges) entry; `cell_objs` is scratch.
PyObject* build_net_route(const NetRoute& r, IntPool& ints, std::vector<PyObject*>& cell_objs) {
    PyObject* cells = PyList_New(static_cast<Py_ssize_t>(r.cells.size()));
    if (!cells) return nullptr;
    cell_objs.resize(r.cells.size());
    for (size_t i = 0; i < r.cells.size(); ++i) {
        PyObject* t = pooled_cell(r.cells[i], ints);
        if (!t) {
            Py_DECREF(cells);
            return nullptr;
        }
        cell_objs[i] = t;  // borrowed: the list holds it
        PyList_SetItem(cells, static_cast<Py_ssize_t>(i), t);
    }
    PyObject* net = ints.borrow(r.net);
    PyObject* edges = net ? build_route_edges(r, ints, cell_objs) : nullptr;
    PyObject* entry = edges ? PyTuple_Pack(3, net, cells, edges) : nullptr;
    Py_DECREF(cells);
    Py_XDECREF(edges);
    return entry;
}

}  // namespace

struct NetRouteEntries::Impl {
    Impl(int64_t lo, int64_t hi) : ints(lo, hi, hi >= lo ? static_cast<size_t>(hi - lo) + 1 : 0) {}
    ~Impl() {
        for (auto& [net, entry] : entries) Py_DECREF(entry);
        Py_XDECREF(list);
    }
    IntPool ints;
    std::vector<std::pair<int32_t, PyObject*>> entries;  // owned
    PyObject* list = nullptr;                            // owned
    std::vector<PyObject*> cell_objs;                    // scratch
};

NetRouteEntries::NetRouteEntries(int64_t lo, int64_t hi) : impl_(std::make_unique<Impl>(lo, hi)) {}
NetRouteEntries::~NetRouteEntries() = default;

bool NetRouteEntries::add(const std::vector<NetRoute>& routes) {
    Impl& m = *impl_;
    // The entries are built in parts, so the collector stays paused for
    // small parts too (and for the list): they belong to one result, which
    // is large as a rule.
    GcPause pause(SIZE_MAX);
    try {
        m.entries.reserve(m.entries.size() + routes.size());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (const NetRoute& r : routes) {
        PyObject* e = build_net_route(r, m.ints, m.cell_objs);
        if (!e) return false;
        m.entries.emplace_back(r.net, e);
    }
    return true;
}

bool NetRouteEntries::make_list() {
    Impl& m = *impl_;
    GcPause pause(SIZE_MAX);
    std::stable_sort(m.entries.begin(), m.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(m.entries.size()));
    if (!l) return false;
    for (size_t i = 0; i < m.entries.size(); ++i) PyList_SetItem(l, static_cast<Py_ssize_t>(i), m.entries[i].second);
    m.entries.clear();
    Py_XDECREF(m.list);
    m.list = l;
    return true;
}

PyObject* NetRouteEntries::take_list() { return std::exchange(impl_->list, nullptr); }

}  // namespace qv::py
