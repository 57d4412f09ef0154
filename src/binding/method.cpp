/*
 * Matches the arguments of one Python call to a function's parameter list. Both calling
 * conventions are first reduced to a CallArgs, then bind_args places positionals, places keywords
 * and finally looks for gaps. All object pointers are borrowed, so they are valid only while the
 * caller's arguments live.
 */
#include "binding/method.h"

#include <cstring>
#include <string>

namespace qv::py {

// With nargs 2 and two keyword names, args[2] and args[3] are the keyword values.
CallArgs::CallArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : pos(args), npos(nargs), kw_values_(args + nargs) {
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    kw_names_.reserve(static_cast<size_t>(nkw));
    for (Py_ssize_t k = 0; k < nkw; ++k) kw_names_.push_back(PyTuple_GetItem(kwnames, k));
}

CallArgs::CallArgs(PyObject* args, PyObject* kwds) {
    const Py_ssize_t n = PyTuple_Size(args);
    pos_list_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) pos_list_.push_back(PyTuple_GetItem(args, i));
    // This points into pos_list_, which must not grow afterwards.
    pos = pos_list_.data();
    npos = n;
    if (kwds) {
        Py_ssize_t at = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(kwds, &at, &k, &v)) {
            kw_names_.push_back(k);
            kw_value_list_.push_back(v);
        }
    }
}

namespace {

// A key that is no string or has no UTF-8 form counts as no match; its error is cleared so
// bind_args can report an unexpected keyword.
bool name_equals(PyObject* key, const char* param) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::strlen(param) == static_cast<size_t>(n) && std::memcmp(s, param, static_cast<size_t>(n)) == 0;
}

// Null marks a gap; an explicit None is an object and counts as given.
bool report_missing(const char* name, const char* const* params, size_t count, PyObject* const* vals) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < count; ++i)
        if (!vals[i]) missing.push_back(params[i]);
    if (missing.empty()) return true;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
        if (i > 0) list += (missing.size() == 2) ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += "'";
        list += missing[i];
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "Grid.%s() missing %zd required positional argument%s: %s", name,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
}

}  // namespace

bool bind_args(const char* name, const char* const* params, size_t count, const CallArgs& call, PyObject** vals) {
    const Py_ssize_t p = static_cast<Py_ssize_t>(count);
    if (call.npos > p) {
        PyErr_Format(PyExc_TypeError, "Grid.%s() takes %zd positional arguments but %zd %s given", name, p, call.npos,
                     call.npos == 1 ? "was" : "were");
        return false;
    }
    // Clearing the unfilled slots matters, as the duplicate and missing checks both test for null.
    for (Py_ssize_t i = 0; i < p; ++i) vals[i] = i < call.npos ? call.pos[i] : nullptr;
    const std::vector<PyObject*>& names = call.kw_names();
    for (size_t k = 0; k < names.size(); ++k) {
        // The value count stands for "not found".
        size_t hit = count;
        for (size_t i = 0; i < count && hit == count; ++i)
            if (name_equals(names[k], params[i])) hit = i;
        if (hit == count) {
            PyErr_Format(PyExc_TypeError, "Grid.%s() got an unexpected keyword argument '%S'", name, names[k]);
            return false;
        }
        // A filled slot means the parameter already came by position or by an earlier keyword.
        if (vals[hit]) {
            PyErr_Format(PyExc_TypeError, "Grid.%s() got multiple values for argument '%S'", name, names[k]);
            return false;
        }
        vals[hit] = call.kw_value(k);
    }
    return report_missing(name, params, count, vals);
}

}  // namespace qv::py
