// Conversions between Python argument objects and native values. Every reader
// returns false with a Python error set on failure; no Python object is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binding/py.h"
#include "grid/grid.h"
#include "grid/types.h"
#include "markers/markers.h"
#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

namespace qv::py {

bool read_int(PyObject* o, int32_t& out);
bool read_float(PyObject* o, double& out);
bool read_bool(PyObject* o, bool& out);
bool read_cell(PyObject* o, Cell& out);
bool read_edge(PyObject* o, Edge& out);

// Fixed-length tuple of L items; sets the cast / length errors.
bool check_tuple(PyObject* o, Py_ssize_t len);

// Checks that o is a sequence other than str and starts iterating it.
bool begin_seq(PyObject* o, PyObject** iter, Py_ssize_t* hint);

// Sequence of items read by `item` (bool(PyObject*, T&)), in iteration order.
template <class T, class F>
bool read_seq(PyObject* o, std::vector<T>& out, F&& item) {
    // A list or a tuple is read by index, as its iterator reads it (a list's
    // length is read again before each item, so an item whose conversion
    // changes the list is seen as iteration would see it), without the
    // iterator's calls, which outweigh the items of a short argument.
    const bool list = PyList_CheckExact(o);
    if (list || PyTuple_CheckExact(o)) {
        const auto size = [&] { return list ? PyList_Size(o) : PyTuple_Size(o); };
        const Py_ssize_t n = size();
        out.clear();
        out.reserve(static_cast<size_t>(n < (1 << 20) ? n : (1 << 20)));
        for (Py_ssize_t i = 0; i < (list ? size() : n); ++i) {
            PyObject* it = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
            Py_INCREF(it);  // borrowed from a list the conversion may change
            T v{};
            const bool ok = item(it, v);
            Py_DECREF(it);
            if (!ok) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    PyObject* iter = nullptr;
    Py_ssize_t hint = 0;
    if (!begin_seq(o, &iter, &hint)) return false;
    out.clear();
    out.reserve(static_cast<size_t>(hint));
    for (;;) {
        PyObject* it = PyIter_Next(iter);
        if (!it) break;
        T v{};
        bool ok = item(it, v);
        Py_DECREF(it);
        if (!ok) {
            Py_DECREF(iter);
            return false;
        }
        out.push_back(std::move(v));
    }
    Py_DECREF(iter);
    return !PyErr_Occurred();
}

bool read_cells(PyObject* o, std::vector<Cell>& out);
bool read_edges(PyObject* o, std::vector<Edge>& out);
bool read_ints(PyObject* o, std::vector<int32_t>& out);
bool read_bools(PyObject* o, std::vector<uint8_t>& out);
bool read_int_pair(PyObject* o, int32_t& a, int32_t& b);
bool read_int_pairs(PyObject* o, std::vector<std::pair<int32_t, int32_t>>& out);
bool read_int_quad(PyObject* o, int32_t v[4]);
bool read_blocked(PyObject* o, std::vector<BlockedEntry>& out);
bool read_pads(PyObject* o, std::vector<PadEntry>& out);
bool read_plane_positions(PyObject* o, std::vector<PlanePos>& out);
bool read_via_rules(PyObject* o, std::vector<ViaRule>& out);
bool read_footprints(PyObject* o, std::vector<NetFootprint>& out);
bool read_routes(PyObject* o, std::vector<NetRoute>& out);
bool read_termsets(PyObject* o, std::vector<NetTermSets>& out);
bool read_ranks(PyObject* o, std::vector<NetRank>& out);
bool read_region(PyObject* o, std::optional<Region>& out);
bool read_boxes(PyObject* o, std::vector<Box>& out);

// Rewraps a pending TypeError as "argument '<name>': <message>", keeping the
// original's cause; other errors pass unchanged.
void wrap_arg_error(const char* name);

// Result builders; return a new reference or null with a Python error set.
PyObject* build_cell(const Cell& c);
PyObject* build_cells(const std::vector<Cell>& cells);
PyObject* build_edges(const std::vector<Edge>& edges);
PyObject* build_markers(const MarkerList& markers);

// The (net, cells, edges) entries of a route_boxes result, built a few at a
// time as the batch hands them over and listed at the end in ascending net
// id order. The entries share their int objects through one pool (ints in
// lo..hi from an array, others from a map), and an edge end that is one of
// its entry's cells shares that cell's tuple. Every call, destruction
// included, needs the interpreter lock; entries and a list not taken are
// released.
class NetRouteEntries {
public:
    NetRouteEntries(int64_t lo, int64_t hi);
    ~NetRouteEntries();
    NetRouteEntries(const NetRouteEntries&) = delete;
    NetRouteEntries& operator=(const NetRouteEntries&) = delete;

    // Builds the entries of `routes`; false with a Python error set.
    bool add(const std::vector<NetRoute>& routes);
    // Puts every entry built so far in a list, in ascending net id order (of
    // equal nets in the order added); false with a Python error set.
    bool make_list();
    // The list (a new reference, then this holds no more), or null before
    // make_list.
    PyObject* take_list();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::py
