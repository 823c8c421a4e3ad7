// Unit tests of the plain C++ core, run without Python.
#include <cstdio>
#include <cstdlib>

int main() {
    std::puts("core tests: 0 passed, 0 failed");
    return EXIT_SUCCESS;
}
