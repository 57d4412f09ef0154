// A minimal test registry for the native engine tests: TEST(name) { ... }
// with CHECK / CHECK_EQ / CHECK_THROWS. The driver prints one line per
// failure and a closing "N passed, M failed" line; a failed CHECK_EQ also
// prints both values (cells, edges, paths and other containers element by
// element), so a failing comparison shows what was expected and what came out.
#pragma once

#include <cstddef>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "grid/types.h"

namespace qvtest {

// Collects test cases and reports failed checks. Each TEST defines a static Reg whose constructor
// adds the function to registry() during static initialization. A failed check goes through fail,
// which counts and prints but does not throw, so the test carries on after it. For CHECK_EQ the
// message comes from compare_failure, which prints both operands through the recursive show.
struct Case {
    const char* name;
    void (*fn)();
};

// A function-local static is built on first use, so a Reg in any source file can append whatever
// order the files are initialized in. Being inline, the function shares one list across the
// program.
inline std::vector<Case>& registry() {
    static std::vector<Case> r;
    return r;
}

// fail only ever raises this count; the reference lets a caller read it and set it back between
// cases.
inline int& failures_in_case() {
    static int n = 0;
    return n;
}

struct Reg {
    // Only the pointer is stored, so the name must live as long as the registry; TEST passes a
    // string literal.
    Reg(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++failures_in_case();
    std::cerr << file << ":" << line << ": check failed: " << what << "\n";
}

// ---------------------------------------------------------------------------
// Printing the values of a failed comparison

// Containers longer than this print their first items and their length.
inline constexpr size_t kShownItems = 64;

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// size() is required too, because show prints the length of a container it cuts short.
template <class T>
concept Range = requires(const T& v) {
    v.begin();
    v.end();
    v.size();
};

// Declared ahead because show_pair and show call each other.
template <class T>
void show(std::ostream& os, const T& v);

template <class A, class B>
void show_pair(std::ostream& os, const A& a, const B& b) {
    os << "(";
    show(os, a);
    os << ", ";
    show(os, b);
    os << ")";
}

template <class T>
void show(std::ostream& os, const T& v) {
    // The order of the branches matters: bool is also arithmetic and would otherwise print as 1 or
    // 0.
    if constexpr (std::is_same_v<T, bool>) {
        os << (v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char>) {
        os << static_cast<int>(v);  // uint8_t flags print as numbers
    } else if constexpr (std::is_floating_point_v<T>) {
        // max_digits10 digits (17 for a double) keep unequal values from printing alike; the old
        // precision is then restored for the rest of the message.
        const auto old = os.precision(std::numeric_limits<T>::max_digits10);
        os << v;
        os.precision(old);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        if constexpr (std::is_enum_v<T>)
            os << static_cast<long long>(v);
        else
            os << v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        // A string_view must not be built from a null pointer, so null is printed separately.
        // Strings are handled before Range, which would list std::string's characters as numbers.
        if constexpr (std::is_pointer_v<T>) {
            if (!v) {
                os << "null";
                return;
            }
        }
        os << '"' << std::string_view(v) << '"';
    } else if constexpr (std::is_same_v<T, qv::Cell>) {
        os << "(" << v.ix << ", " << v.iy << ", " << v.layer << ")";
    } else if constexpr (std::is_same_v<T, qv::Edge>) {
        show_pair(os, v.a, v.b);
    } else if constexpr (requires { v.first; v.second; }) {
        show_pair(os, v.first, v.second);
    } else if constexpr (requires { v.has_value(); *v; }) {
        if (v.has_value())
            show(os, *v);
        else
            os << "none";
    } else if constexpr (std::is_pointer_v<T>) {
        if (v)
            os << static_cast<const void*>(v);
        else
            os << "null";
    } else if constexpr (Range<T>) {
        os << "[";
        size_t i = 0;
        for (const auto& item : v) {
            // 64 items print in full; with 65, the first 64 are followed by ", ..." and then "(65
            // items)".
            if (i == kShownItems) {
                os << ", ...";
                break;
            }
            if (i++) os << ", ";
            show(os, item);
        }
        os << "]";
        if (v.size() > kShownItems) os << " (" << v.size() << " items)";
    } else if constexpr (Streamable<T>) {
        os << v;
    } else {
        // Lets CHECK_EQ compile for types that have == but no way to be printed.
        os << "<" << sizeof(T) << "-byte value>";
    }
}

template <class A, class B>
std::string compare_failure(const char* a_text, const char* b_text, const A& a, const B& b) {
    std::ostringstream os;
    os << a_text << " == " << b_text << "\n    left:  ";
    show(os, a);
    os << "\n    right: ";
    show(os, b);
    return os.str();
}

}  // namespace qvtest

// The function is declared first so the registration can take its address; the macro ends in the
// function's header, and the braces after it become the body.
#define TEST(name)                                               \
    static void name();                                          \
    static ::qvtest::Reg name##_registration(#name, &name);      \
    static void name()

// Variadic, so a condition with commas outside parentheses, as in template arguments, still passes
// as one.
#define CHECK(...)                                                        \
    do {                                                                  \
        if (!(__VA_ARGS__)) ::qvtest::fail(__FILE__, __LINE__, #__VA_ARGS__); \
    } while (0)

// Each operand is evaluated once, and auto&& keeps a temporary result alive until the message is
// built.
#define CHECK_EQ(a, b)                                                                          \
    do {                                                                                        \
        auto&& qv_a_ = (a);                                                                     \
        auto&& qv_b_ = (b);                                                                     \
        if (!(qv_a_ == qv_b_))                                                                  \
            ::qvtest::fail(__FILE__, __LINE__, ::qvtest::compare_failure(#a, #b, qv_a_, qv_b_)); \
    } while (0)

// Only Type and classes derived from it are caught; another exception leaves the test function.
#define CHECK_THROWS(expr, Type)                                                    \
    do {                                                                            \
        bool qv_thrown_ = false;                                                    \
        try {                                                                       \
            (void)(expr);                                                           \
        } catch (const Type&) {                                                     \
            qv_thrown_ = true;                                                      \
        }                                                                           \
        if (!qv_thrown_) ::qvtest::fail(__FILE__, __LINE__, "expected " #Type " from " #expr); \
    } while (0)
