// Runs every registered C++ test of the plain core, without Python.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"

namespace core_test {
namespace {

struct Test {
    const char* name;
    TestFunction function;
};

// Built on first use, so that registrations from any file find it ready.
std::vector<Test>& registry() {
    static std::vector<Test> tests;
    return tests;
}

int passed = 0;
int failed = 0;

}  // namespace

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

Register::Register(const char* name, TestFunction function) {
    registry().push_back({name, function});
}

}  // namespace core_test

int main(int argc, char** argv) {
    // An argument runs only the tests whose name contains it.
    const std::string only = argc > 1 ? argv[1] : "";
    int ran = 0;
    for (const auto& test : core_test::registry()) {
        if (!only.empty() && std::string(test.name).find(only) == std::string::npos) continue;
        const int failed_before = core_test::failed;
        test.function();
        ++ran;
        if (core_test::failed != failed_before) std::printf("in %s\n", test.name);
    }
    std::printf("core tests: %d tests, %d checks passed, %d failed\n", ran, core_test::passed,
                core_test::failed);
    return core_test::failed == 0 && ran > 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
