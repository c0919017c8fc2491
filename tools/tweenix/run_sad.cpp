/*
 * Adds up absolute differences between runs of bytes or of 16-bit values, with plain loops and, on
 * x86-64, with SSE2, AVX2 and AVX-512 instructions. Each instruction set has three routines: one
 * pair of byte runs, one pair of 16-bit runs, and a block of byte rows compared at four row
 * offsets at once. run_sad_kernels lists them with a flag for what the processor can run, and
 * best_run_sad picks from that list once. The sums are exact integers, so for inputs within the
 * stated ranges the choice of kernel affects speed and not the result.
 */
#include "tools/tweenix/run_sad.h"

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
// Guards both the vector routines and their table entries in run_sad_kernels, so the two have to
// stay under the same condition.
#define TWEENIX_X86_64 1
#endif

namespace tweenix {
namespace {

// Bytes are promoted to int before the subtraction, so a negative difference survives until abs. A
// length of 0 gives 0, which lets the SSE2 routines pass on an empty tail.
std::uint64_t run_sad_plain(const std::uint8_t* a, const std::uint8_t* b, int len) {
    std::uint64_t s = 0;
    for (int i = 0; i < len; ++i) s += static_cast<std::uint64_t>(std::abs(a[i] - b[i]));
    return s;
}

std::uint64_t run_sad16_plain(const std::uint16_t* a, const std::uint16_t* b, int len) {
    std::uint64_t s = 0;
    for (int i = 0; i < len; ++i) s += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
    return s;
}

// Adds to sums without clearing them, so the caller sets the starting values. sums[k] pairs row r
// of a with row r + k of b, so b must be readable for rows + kRunGroup - 1 rows: 8 rows of a reach
// row 10 of b.
void run_sad4_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride, int rows,
                    int len, std::uint64_t sums[kRunGroup]) {
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += run_sad_plain(a + r * stride, b + (r + k) * stride, len);
}

#ifdef TWEENIX_X86_64

// The upper 64-bit half is copied down to where the scalar move can read it, then added to the
// lower one.
std::uint64_t lanes(__m128i acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

// The unaligned load accepts any address, but all 16 bytes must be readable.
__m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// SSE2 is part of every x86-64 processor.
std::uint64_t run_sad_sse2(const std::uint8_t* a, const std::uint8_t* b, int len) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    // Each 64-bit lane gains at most 8 * 255 = 2040 per step, so the lanes do not overflow. With
    // len 40, two steps cover 32 bytes and the plain loop takes the last 8.
    for (; i + 16 <= len; i += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a + i), load16(b + i)));
    return lanes(acc) + run_sad_plain(a + i, b + i, len - i);
}

// Each block of a is loaded once and compared with four rows of b. The accumulators run on across
// rows and are folded into sums only at the end.
void run_sad4_sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride, int rows,
                   int len, std::uint64_t sums[kRunGroup]) {
    __m128i acc[kRunGroup] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                              _mm_setzero_si128()};
    // Rounds down to a multiple of 16: len 200 gives 192, leaving 8 bytes per row for the plain
    // loop.
    const int body = len & ~15;
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* ra = a + r * stride;
        const std::uint8_t* rb = b + r * stride;
        for (int i = 0; i < body; i += 16) {
            const __m128i va = load16(ra + i);
            for (int k = 0; k < kRunGroup; ++k)
                acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(va, load16(rb + k * stride + i)));
        }
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += run_sad_plain(ra + body, rb + k * stride + body, len - body);
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += lanes(acc[k]);
}

// Values up to 16320 differ by less than 2^15: the signed 16-bit lanes hold
// the differences, pairs of them add up in 32-bit lanes, and a run of up to
// 2^16 values cannot carry out of those.
constexpr int kWideChunk = 1 << 16;

// Differences must fit a signed 16-bit lane; beyond 32767 they would wrap and give a wrong sum.
std::uint64_t run_sad16_sse2(const std::uint16_t* a, const std::uint16_t* b, int len) {
    std::uint64_t s = 0;
    const __m128i ones = _mm_set1_epi16(1), zero = _mm_setzero_si128();
    int i = 0;
    while (i + 8 <= len) {
        __m128i acc = zero;
        // kWideChunk is a multiple of the vector length, so a full chunk ends on a whole step.
        // Each of the four lanes then takes at most 16384 * 16320 = 267386880, well within 32
        // bits.
        for (const int end = std::min(len, i + kWideChunk); i + 8 <= end; i += 8) {
            const __m128i d =
                _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            // SSE2 has no 16-bit absolute value, so the larger of d and -d stands in for it.
            // Multiplying by ones adds neighbours into 32-bit lanes: differences 5 and -7 become
            // 12.
            acc =
                _mm_add_epi32(acc, _mm_madd_epi16(_mm_max_epi16(d, _mm_sub_epi16(zero, d)), ones));
        }
        alignas(16) std::uint32_t lane[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
        // Widening the first lane makes the whole addition 64-bit.
        s += std::uint64_t{lane[0]} + lane[1] + lane[2] + lane[3];
    }
    return s + run_sad16_plain(a + i, b + i, len - i);
}

// The target attribute allows AVX2 here whatever the rest of the file is built for, so these
// functions may run only where the processor supports it.
__attribute__((target("avx2"))) __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) __m128i halves(__m256i acc) {
    return _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

__attribute__((target("avx2"))) std::uint64_t run_sad_avx2(const std::uint8_t* a,
                                                           const std::uint8_t* b, int len) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= len; i += 32)
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(load32(a + i), load32(b + i)));
    // With len 60, one step covers 32 bytes, SSE2 takes 16 of the remaining 28, and the plain loop
    // takes 12.
    return lanes(halves(acc)) + run_sad_sse2(a + i, b + i, len - i);
}

__attribute__((target("avx2"))) std::uint64_t run_sad16_avx2(const std::uint16_t* a,
                                                             const std::uint16_t* b, int len) {
    std::uint64_t s = 0;
    const __m256i ones = _mm256_set1_epi16(1);
    int i = 0;
    while (i + 16 <= len) {
        __m256i acc = _mm256_setzero_si256();
        for (const int end = std::min(len, i + kWideChunk); i + 16 <= end; i += 16) {
            const __m256i d =
                _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_abs_epi16(d), ones));
        }
        alignas(32) std::uint32_t lane[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc);
        for (const std::uint32_t v : lane) s += v;
    }
    return s + run_sad16_plain(a + i, b + i, len - i);
}

__attribute__((target("avx2"))) void run_sad4_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::size_t stride, int rows, int len,
                                                   std::uint64_t sums[kRunGroup]) {
    __m256i acc[kRunGroup] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                              _mm256_setzero_si256(), _mm256_setzero_si256()};
    const int body = len & ~31;
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* ra = a + r * stride;
        const std::uint8_t* rb = b + r * stride;
        for (int i = 0; i < body; i += 32) {
            const __m256i va = load32(ra + i);
            for (int k = 0; k < kRunGroup; ++k)
                acc[k] = _mm256_add_epi64(acc[k], _mm256_sad_epu8(va, load32(rb + k * stride + i)));
        }
        for (int k = 0; k < kRunGroup; ++k)
            sums[k] += run_sad_sse2(ra + body, rb + k * stride + body, len - body);
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += lanes(halves(acc[k]));
}

// Tails are read with masked loads, which touch no byte past the run.
__attribute__((target("avx512f,avx512bw"))) __mmask64 tail_mask(int n) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For n = 3 the mask is
    // 7, and for n = 0 it is empty.
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// Through memory: this compiler's reduce and extract intrinsics warn.
__attribute__((target("avx512f,avx512bw"))) std::uint64_t lanes512(__m512i acc) {
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    std::uint64_t s = 0;
    for (const std::uint64_t lane : lanes) s += lane;
    return s;
}

__attribute__((target("avx512f,avx512bw"))) std::uint64_t run_sad_avx512(const std::uint8_t* a,
                                                                         const std::uint8_t* b,
                                                                         int len) {
    __m512i acc = _mm512_setzero_si512();
    int i = 0;
    for (; i + 64 <= len; i += 64)
        acc = _mm512_add_epi64(
            acc, _mm512_sad_epu8(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i)));
    // Masked-out bytes load as zero on both sides and so add nothing to the sum.
    if (i < len) {
        const __mmask64 m = tail_mask(len - i);
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(m, a + i),
                                                    _mm512_maskz_loadu_epi8(m, b + i)));
    }
    return lanes512(acc);
}

__attribute__((target("avx512f,avx512bw"))) std::uint64_t run_sad16_avx512(const std::uint16_t* a,
                                                                           const std::uint16_t* b,
                                                                           int len) {
    std::uint64_t s = 0;
    const __m512i ones = _mm512_set1_epi16(1);
    for (int i = 0; i < len;) {
        __m512i acc = _mm512_setzero_si512();
        // The last step may carry i past len: with len 40 it goes 0, 32, 64, and the outer loop
        // then stops. Only the final chunk can need a partial mask, since kWideChunk is a multiple
        // of 32.
        for (const int end = std::min(len, i + kWideChunk); i < end; i += 32) {
            const __mmask32 m = end - i >= 32 ? ~__mmask32{0} : (__mmask32{1} << (end - i)) - 1;
            const __m512i d = _mm512_sub_epi16(_mm512_maskz_loadu_epi16(m, a + i),
                                               _mm512_maskz_loadu_epi16(m, b + i));
            acc = _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_abs_epi16(d), ones));
        }
        alignas(64) std::uint32_t lane[16];
        _mm512_store_si512(lane, acc);
        for (const std::uint32_t v : lane) s += v;
    }
    return s;
}

__attribute__((target("avx512f,avx512bw"))) void run_sad4_avx512(const std::uint8_t* a,
                                                                 const std::uint8_t* b,
                                                                 std::size_t stride, int rows,
                                                                 int len,
                                                                 std::uint64_t sums[kRunGroup]) {
    __m512i acc[kRunGroup] = {_mm512_setzero_si512(), _mm512_setzero_si512(),
                              _mm512_setzero_si512(), _mm512_setzero_si512()};
    const int body = len & ~63;
    // Every row has the same length, so one mask serves them all.
    const __mmask64 tail = tail_mask(len - body);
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
        // Tails go into the same accumulators as the body, so sums is touched only once, after the
        // last row.
        if (body < len) {
            const __m512i va = _mm512_maskz_loadu_epi8(tail, ra + body);
            for (int k = 0; k < kRunGroup; ++k) {
                const __m512i vb = _mm512_maskz_loadu_epi8(tail, rb + k * stride + body);
                acc[k] = _mm512_add_epi64(acc[k], _mm512_sad_epu8(va, vb));
            }
        }
    }
    for (int k = 0; k < kRunGroup; ++k) sums[k] += lanes512(acc[k]);
}

#endif

}  // namespace

// The order is from narrowest to widest, and best_run_sad depends on it. Unsupported kernels are
// listed too, so check the flag before calling one.
std::vector<RunSadKernel> run_sad_kernels() {
    std::vector<RunSadKernel> kernels{
        {"plain", run_sad_plain, run_sad4_plain, run_sad16_plain, true}};
#ifdef TWEENIX_X86_64
    // Fills in the processor data that the checks below read, even if this runs during static
    // initialization.
    __builtin_cpu_init();
    kernels.push_back({"sse2", run_sad_sse2, run_sad4_sse2, run_sad16_sse2, true});
    kernels.push_back(
        {"avx2", run_sad_avx2, run_sad4_avx2, run_sad16_avx2, __builtin_cpu_supports("avx2") != 0});
    // Both features are required, because the byte and 16-bit operations belong to AVX512BW and
    // not to AVX512F.
    kernels.push_back({"avx512", run_sad_avx512, run_sad4_avx512, run_sad16_avx512,
                       __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")});
#endif
    return kernels;
}

// The choice is made on the first call, and C++ makes that initialization thread-safe. The
// reference stays valid until static objects are destroyed.
const RunSadKernel& best_run_sad() {
    static const RunSadKernel best = [] {
        RunSadKernel pick{};
        // The last supported entry wins: with AVX2 but no AVX-512, pick goes from plain to sse2 to
        // avx2. The plain entry is marked supported, so pick never stays empty.
        for (const RunSadKernel& k : run_sad_kernels())
            if (k.supported) pick = k;
        return pick;
    }();
    return best;
}

}  // namespace tweenix
