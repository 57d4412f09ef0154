// A minimal test registry for the native engine tests: TEST(name) { ... }
// with CHECK / CHECK_EQ / CHECK_THROWS. The driver prints one line per
// failure and a closing "N passed, M failed" line.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

struct Case {
    const char* name;
    void (*fn)();
};

inline std::vector<Case>& registry() {
    static std::vector<Case> r;
    return r;
}

inline int& failures_in_case() {
    static int n = 0;
    return n;
}

struct Reg {
    Reg(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++failures_in_case();
    std::cerr << file << ":" << line << ": check failed: " << what << "\n";
}

}  // namespace qvtest

#define TEST(name)                                               \
    static void name();                                          \
    static ::qvtest::Reg name##_registration(#name, &name);      \
    static void name()

#define CHECK(...)                                                        \
    do {                                                                  \
        if (!(__VA_ARGS__)) ::qvtest::fail(__FILE__, __LINE__, #__VA_ARGS__); \
    } while (0)

#define CHECK_EQ(a, b)                                                              \
    do {                                                                            \
        auto&& qv_a_ = (a);                                                         \
        auto&& qv_b_ = (b);                                                         \
        if (!(qv_a_ == qv_b_)) {                                                    \
            std::ostringstream qv_os_;                                              \
            qv_os_ << #a << " == " << #b;                                           \
            ::qvtest::fail(__FILE__, __LINE__, qv_os_.str());                      \
        }                                                                           \
    } while (0)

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
