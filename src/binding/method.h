// Method tables: each Python-visible function of Grid (the ten methods and
// the constructor) is described once, by a Method: its name, its borrow, its
// body, its parameters in order (each with the reader that converts it into
// a field of the function's argument record) and its description. Argument
// binding, conversion, the "Grid.<name>()" of the error messages and the
// docstring with its text signature are all derived from that table, so a
// parameter list is written in exactly one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/py.h"

namespace qv::py {

enum class Borrow : uint8_t { none, shared, exclusive };

// One parameter: its name and the reader that converts a Python value into
// the field of the argument record A that the parameter fills.
template <class A>
struct Param {
    const char* name = nullptr;
    bool (*read)(PyObject* value, A& args) = nullptr;
};

// The reader of the field M (a member pointer) with the converter R, a
// bool(PyObject*, T&) of convert.h: {"net", field<&BoxMazeArgs::net, read_int>}.
template <auto M, auto R, class A>
bool field(PyObject* value, A& args) {
    return R(value, args.*M);
}

template <class A, size_t N, class Body>
struct Method {
    using Args = A;
    const char* name;  // the Python name; error messages call it "Grid.<name>()"
    Borrow borrow;
    Body body;                       // PyObject*(context, A&): new reference, or null with an error set
    std::array<Param<A>, N> params;  // in order
    const char* description;         // the docstring after its text signature
};

template <class A, class Body, size_t N>
constexpr Method<A, N, Body> method(const char* name, Borrow borrow, Body body, const Param<A> (&params)[N],
                                    const char* description) {
    Method<A, N, Body> m{name, borrow, body, {}, description};
    for (size_t i = 0; i < N; ++i) m.params[i] = params[i];
    return m;
}

// A method without parameters.
template <class A, class Body>
constexpr Method<A, 0, Body> method(const char* name, Borrow borrow, Body body, const char* description) {
    return Method<A, 0, Body>{name, borrow, body, {}, description};
}

// ---------------------------------------------------------------------------
// Docstrings, built at compile time from the table. A method's docstring is
// "<name>($self, p1, p2)\n--\n\n<description>"; the type's (ForType) is
// "Grid(p1, p2)\n--\n\n<description>" from the constructor's table. Python
// reads the text signature off the first line.

struct DocLength {
    size_t n = 0;
    constexpr void add(const char* s) { n += std::char_traits<char>::length(s); }
};

template <size_t L>
struct DocText {
    std::array<char, L> text{};  // zero-filled, so the text ends in a NUL
    size_t n = 0;
    constexpr void add(const char* s) {
        while (*s) text[n++] = *s++;
    }
};

template <const auto& M, bool ForType, class Out>
constexpr void write_docstring(Out& out) {
    out.add(ForType ? "Grid(" : M.name);
    const char* sep = "";
    if (!ForType) {
        out.add("($self");
        sep = ", ";
    }
    for (const auto& p : M.params) {
        out.add(sep);
        out.add(p.name);
        sep = ", ";
    }
    out.add(")\n--\n\n");
    out.add(M.description);
}

template <const auto& M, bool ForType>
constexpr size_t docstring_length() {
    DocLength len;
    write_docstring<M, ForType>(len);
    return len.n;
}

template <const auto& M, bool ForType = false>
inline constexpr auto docstring = [] {
    DocText<docstring_length<M, ForType>() + 1> doc;
    write_docstring<M, ForType>(doc);
    return doc.text;
}();

// ---------------------------------------------------------------------------
// Binding

// The arguments of one call, borrowed: positional values, then keyword names
// with their values in the order given.
class CallArgs {
public:
    // Vector call: args[0, nargs) positional, the keyword values after them,
    // their names in the tuple `kwnames` (or null).
    CallArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // Classic call: an argument tuple and a keyword dict (or null).
    CallArgs(PyObject* args, PyObject* kwds);

    PyObject* const* pos = nullptr;
    Py_ssize_t npos = 0;
    const std::vector<PyObject*>& kw_names() const { return kw_names_; }
    PyObject* kw_value(size_t k) const { return kw_values_ ? kw_values_[k] : kw_value_list_[k]; }

private:
    std::vector<PyObject*> pos_list_, kw_names_, kw_value_list_;
    PyObject* const* kw_values_ = nullptr;
};

// Fills vals[i] with the value bound to params[i]: positionals first, then
// keywords by name. Fails with the interpreter's TypeError texts for too many
// positionals, an unknown or repeated keyword and missing arguments.
bool bind_args(const char* name, const char* const* params, size_t count, const CallArgs& call, PyObject** vals);

template <const auto& M>
inline constexpr auto param_names = [] {
    std::array<const char*, M.params.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = M.params[i].name;
    return names;
}();

template <const auto& M>
bool bind_args(const CallArgs& call, PyObject** vals) {
    return bind_args(M.name, param_names<M>.data(), M.params.size(), call, vals);
}

// Converts the bound values into `args`, one parameter after the other in
// parameter order; the first failure ends it, a TypeError naming its parameter.
template <const auto& M, class A>
bool convert_args(PyObject* const* vals, A& args) {
    for (size_t i = 0; i < M.params.size(); ++i) {
        if (!M.params[i].read(vals[i], args)) {
            wrap_arg_error(M.params[i].name);
            return false;
        }
    }
    return true;
}

}  // namespace qv::py
