/*
 * Runs the registered test cases in turn, or just those whose name contains the first argument,
 * and exits with 1 if one failed.
 */
#include <exception>
#include <iostream>
#include <string>

#include "check.h"

int main(int argc, char** argv) {
    std::string only = argc > 1 ? argv[1] : "";
    int passed = 0, failed = 0;
    for (const auto& c : qvtest::registry()) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        // Without this reset, one failing case would make later ones count as failed too.
        qvtest::failures_in_case() = 0;
        try {
            c.fn();
        } catch (const std::exception& e) {
            // Handled per case, so the remaining cases still run.
            qvtest::fail(c.name, 0, std::string("uncaught exception: ") + e.what());
        }
        if (qvtest::failures_in_case() == 0) {
            ++passed;
        } else {
            ++failed;
            std::cerr << "FAILED " << c.name << "\n";
        }
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
