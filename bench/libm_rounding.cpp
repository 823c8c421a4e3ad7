// How often the C library's log and cos differ from the correctly rounded
// result on the arguments the Gaussian draws use: log on uniform floats in
// (0, 1) with 53-bit resolution, cos on those times 2 pi. The reference is
// the quad-precision result rounded to double (libquadmath, GCC only).
#include <quadmath.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// SplitMix64: a fixed argument stream, independent of the standard library.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double uniform(std::uint64_t& state) {
    return static_cast<double>(next(state) >> 11) * 0x1p-53;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 10'000'000;
    std::uint64_t state = 20240611;
    long log_off = 0;
    long cos_off = 0;
    for (long i = 0; i < count; ++i) {
        double u1 = uniform(state);
        while (u1 < 1e-17) u1 = uniform(state);
        const double x = uniform(state) * 6.283185307179586;
        if (std::log(u1) != static_cast<double>(logq(u1))) ++log_off;
        if (std::cos(x) != static_cast<double>(cosq(x))) ++cos_off;
    }
    std::printf(
        "%ld arguments each: log not correctly rounded %ld times (1 in %.0f), "
        "cos %ld times (1 in %.0f)\n",
        count, log_off, log_off ? double(count) / log_off : 0.0, cos_off,
        cos_off ? double(count) / cos_off : 0.0);
}
