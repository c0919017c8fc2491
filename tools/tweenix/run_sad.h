// Sums of absolute differences of byte runs, the inner loop of the motion
// search. Kernels for wider vector units are picked at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tweenix {

using RunSadFn = std::uint64_t (*)(const std::uint8_t* a, const std::uint8_t* b, int len);

constexpr int kRunGroup = 4;

// sums[k] += SAD of a against b + k * b_stride, for k < kRunGroup: one run of
// the previous picture against the rows of four neighbouring shifts, so that
// the run is read once for all four.
using RunSad4Fn = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::size_t b_stride,
                           int len, std::uint64_t sums[kRunGroup]);

struct RunSadKernel {
    const char* name;
    RunSadFn one;
    RunSad4Fn four;
    bool supported;  // this processor can run it
};

// Every kernel built into the program, the plain loops first.
std::vector<RunSadKernel> RunSadKernels();

// The fastest kernel that this processor can run.
const RunSadKernel& BestRunSad();

}  // namespace tweenix
