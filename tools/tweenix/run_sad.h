// Sum of absolute differences of two byte runs, the inner loop of the motion
// search. Kernels for wider vector units are picked at run time.
#pragma once

#include <cstdint>
#include <vector>

namespace tweenix {

using RunSadFn = std::uint64_t (*)(const std::uint8_t* a, const std::uint8_t* b, int len);

struct RunSadKernel {
    const char* name;
    RunSadFn fn;
    bool supported;  // this processor can run it
};

// Every kernel built into the program, the plain loop first.
std::vector<RunSadKernel> RunSadKernels();

// The fastest kernel that this processor can run.
RunSadFn BestRunSad();

}  // namespace tweenix
