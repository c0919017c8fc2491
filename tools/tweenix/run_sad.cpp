#include "run_sad.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#define TWEENIX_X86_64 1
#endif

namespace tweenix {
namespace {

std::uint64_t RunSadPlain(const std::uint8_t* a, const std::uint8_t* b, int len) {
    std::uint64_t s = 0;
    for (int i = 0; i < len; ++i) s += static_cast<std::uint64_t>(std::abs(a[i] - b[i]));
    return s;
}

#ifdef TWEENIX_X86_64

std::uint64_t Lanes(__m128i acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

// SSE2 is part of every x86-64 processor.
std::uint64_t RunSadSse2(const std::uint8_t* a, const std::uint8_t* b, int len) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    return Lanes(acc) + RunSadPlain(a + i, b + i, len - i);
}

__attribute__((target("avx2"))) std::uint64_t RunSadAvx2(const std::uint8_t* a,
                                                         const std::uint8_t* b, int len) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(va, vb));
    }
    __m128i acc128 = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    if (i + 16 <= len) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        acc128 = _mm_add_epi64(acc128, _mm_sad_epu8(va, vb));
        i += 16;
    }
    return Lanes(acc128) + RunSadPlain(a + i, b + i, len - i);
}

// The tail is read with a masked load, which touches no byte past the run.
__attribute__((target("avx512f,avx512bw"))) std::uint64_t RunSadAvx512(const std::uint8_t* a,
                                                                       const std::uint8_t* b,
                                                                       int len) {
    __m512i acc = _mm512_setzero_si512();
    int i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m512i va = _mm512_loadu_si512(a + i);
        const __m512i vb = _mm512_loadu_si512(b + i);
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(va, vb));
    }
    if (i < len) {
        const __mmask64 m = (std::uint64_t{1} << (len - i)) - 1;
        const __m512i va = _mm512_maskz_loadu_epi8(m, a + i);
        const __m512i vb = _mm512_maskz_loadu_epi8(m, b + i);
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(va, vb));
    }
    // Through memory: the reduce and extract intrinsics of this compiler warn.
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    std::uint64_t s = 0;
    for (const std::uint64_t lane : lanes) s += lane;
    return s;
}

#endif

}  // namespace

std::vector<RunSadKernel> RunSadKernels() {
    std::vector<RunSadKernel> kernels{{"plain", RunSadPlain, true}};
#ifdef TWEENIX_X86_64
    __builtin_cpu_init();
    kernels.push_back({"sse2", RunSadSse2, true});
    kernels.push_back({"avx2", RunSadAvx2, __builtin_cpu_supports("avx2") != 0});
    kernels.push_back({"avx512", RunSadAvx512,
                       __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")});
#endif
    return kernels;
}

RunSadFn BestRunSad() {
    static const RunSadFn best = [] {
        RunSadFn fn = nullptr;
        for (const RunSadKernel& k : RunSadKernels())
            if (k.supported) fn = k.fn;
        return fn;
    }();
    return best;
}

}  // namespace tweenix
