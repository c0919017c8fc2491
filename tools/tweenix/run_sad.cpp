#include "tools/tweenix/run_sad.h"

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

void RunSad4Plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride, int rows,
                  int len, std::uint64_t sums[kRunGroup]) {
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += RunSadPlain(a + r * stride, b + (r + k) * stride, len);
}

#ifdef TWEENIX_X86_64

std::uint64_t Lanes(__m128i acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

__m128i Load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// SSE2 is part of every x86-64 processor.
std::uint64_t RunSadSse2(const std::uint8_t* a, const std::uint8_t* b, int len) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= len; i += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(a + i), Load16(b + i)));
    return Lanes(acc) + RunSadPlain(a + i, b + i, len - i);
}

void RunSad4Sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride, int rows,
                 int len, std::uint64_t sums[kRunGroup]) {
    __m128i acc[kRunGroup] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                              _mm_setzero_si128()};
    const int body = len & ~15;
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* ra = a + r * stride;
        const std::uint8_t* rb = b + r * stride;
        for (int i = 0; i < body; i += 16) {
            const __m128i va = Load16(ra + i);
            for (int k = 0; k < kRunGroup; ++k)
                acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(va, Load16(rb + k * stride + i)));
        }
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += RunSadPlain(ra + body, rb + k * stride + body, len - body);
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += Lanes(acc[k]);
}

__attribute__((target("avx2"))) __m256i Load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) __m128i Halves(__m256i acc) {
    return _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

__attribute__((target("avx2"))) std::uint64_t RunSadAvx2(const std::uint8_t* a,
                                                         const std::uint8_t* b, int len) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= len; i += 32)
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(Load32(a + i), Load32(b + i)));
    return Lanes(Halves(acc)) + RunSadSse2(a + i, b + i, len - i);
}

__attribute__((target("avx2"))) void RunSad4Avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                 std::size_t stride, int rows, int len,
                                                 std::uint64_t sums[kRunGroup]) {
    __m256i acc[kRunGroup] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                              _mm256_setzero_si256(), _mm256_setzero_si256()};
    const int body = len & ~31;
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* ra = a + r * stride;
        const std::uint8_t* rb = b + r * stride;
        for (int i = 0; i < body; i += 32) {
            const __m256i va = Load32(ra + i);
            for (int k = 0; k < kRunGroup; ++k)
                acc[k] = _mm256_add_epi64(acc[k], _mm256_sad_epu8(va, Load32(rb + k * stride + i)));
        }
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += RunSadSse2(ra + body, rb + k * stride + body, len - body);
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += Lanes(Halves(acc[k]));
}

// Tails are read with masked loads, which touch no byte past the run.
__attribute__((target("avx512f,avx512bw"))) __mmask64 TailMask(int n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// Through memory: this compiler's reduce and extract intrinsics warn.
__attribute__((target("avx512f,avx512bw"))) std::uint64_t Lanes512(__m512i acc) {
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    std::uint64_t s = 0;
    for (const std::uint64_t lane : lanes) s += lane;
    return s;
}

__attribute__((target("avx512f,avx512bw"))) std::uint64_t RunSadAvx512(const std::uint8_t* a,
                                                                       const std::uint8_t* b,
                                                                       int len) {
    __m512i acc = _mm512_setzero_si512();
    int i = 0;
    for (; i + 64 <= len; i += 64)
        acc = _mm512_add_epi64(
            acc, _mm512_sad_epu8(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i)));
    if (i < len) {
        const __mmask64 m = TailMask(len - i);
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(m, a + i),
                                                    _mm512_maskz_loadu_epi8(m, b + i)));
    }
    return Lanes512(acc);
}

__attribute__((target("avx512f,avx512bw"))) void RunSad4Avx512(const std::uint8_t* a,
                                                               const std::uint8_t* b,
                                                               std::size_t stride, int rows,
                                                               int len,
                                                               std::uint64_t sums[kRunGroup]) {
    __m512i acc[kRunGroup] = {_mm512_setzero_si512(), _mm512_setzero_si512(),
                              _mm512_setzero_si512(), _mm512_setzero_si512()};
    const int body = len & ~63;
    const __mmask64 tail = TailMask(len - body);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* ra = a + r * stride;
        const std::uint8_t* rb = b + r * stride;
        for (int i = 0; i < body; i += 64) {
            const __m512i va = _mm512_loadu_si512(ra + i);
            for (int k = 0; k < kRunGroup; ++k) {
                const __m512i vb = _mm512_loadu_si512(rb + k * stride + i);
                acc[k] = _mm512_add_epi64(acc[k], _mm512_sad_epu8(va, vb));
            }
        }
        if (body < len) {
            const __m512i va = _mm512_maskz_loadu_epi8(tail, ra + body);
            for (int k = 0; k < kRunGroup; ++k) {
                const __m512i vb = _mm512_maskz_loadu_epi8(tail, rb + k * stride + body);
                acc[k] = _mm512_add_epi64(acc[k], _mm512_sad_epu8(va, vb));
            }
        }
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += Lanes512(acc[k]);
}

#endif

}  // namespace

std::vector<RunSadKernel> RunSadKernels() {
    std::vector<RunSadKernel> kernels{{"plain", RunSadPlain, RunSad4Plain, true}};
#ifdef TWEENIX_X86_64
    __builtin_cpu_init();
    kernels.push_back({"sse2", RunSadSse2, RunSad4Sse2, true});
    kernels.push_back({"avx2", RunSadAvx2, RunSad4Avx2, __builtin_cpu_supports("avx2") != 0});
    kernels.push_back({"avx512", RunSadAvx512, RunSad4Avx512,
                       __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")});
#endif
    return kernels;
}

const RunSadKernel& BestRunSad() {
    static const RunSadKernel best = [] {
        RunSadKernel pick{};
        for (const RunSadKernel& k : RunSadKernels())
            if (k.supported) pick = k;
        return pick;
    }();
    return best;
}

}  // namespace tweenix
