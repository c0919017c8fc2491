// Sums of absolute differences of byte runs, the inner loop of the motion
// search. Kernels for wider vector units are picked at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tweenix {

using RunSadFn = std::uint64_t (*)(const std::uint8_t* a, const std::uint8_t* b, int len);

constexpr int kRunGroup = 4;

// For `rows` runs of `len` bytes, `stride` apart: sums[k] += SAD of run r of a
// against run r + k of b, for k < kRunGroup. That is one picture's rows against
// the rows of four neighbouring vertical shifts, reading each run of a once for
// all four.
using RunSad4Fn = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride,
                           int rows, int len, std::uint64_t sums[kRunGroup]);

// Sum of absolute differences of two runs of 16-bit values (each at most
// 16320, a sum over 64 pixels of one channel), the block bound's loop.
using RunSad16Fn = std::uint64_t (*)(const std::uint16_t* a, const std::uint16_t* b, int len);

struct RunSadKernel {
    const char* name;
    RunSadFn one;
    RunSad4Fn four;
    RunSad16Fn wide;
    bool supported;  // this processor can run it
};

// Every kernel built into the program, the plain loops first.
std::vector<RunSadKernel> run_sad_kernels();

// The fastest kernel that this processor can run.
const RunSadKernel& best_run_sad();

}  // namespace tweenix
