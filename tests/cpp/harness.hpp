#pragma once

// A small registry for the C++ tests: CORE_TEST(name) { ... } defines a test
// that main.cpp runs, in the order the files are linked and, within a file,
// in the order written. check() counts a result and prints a failure.
#include <string>

namespace core_test {

void check(bool ok, const std::string& what);

using TestFunction = void (*)();

struct Register {
    Register(const char* name, TestFunction function);
};

// A checkpoint hook that ends the work at its third run (a test resets
// hook_runs first).
struct Stop {};
inline int hook_runs = 0;
inline void stop_at_third_run() {
    if (++hook_runs == 3) throw Stop{};
}

}  // namespace core_test

#define CORE_TEST(name)                                                \
    static void name();                                                \
    static const ::core_test::Register name##_registered(#name, name); \
    static void name()
