// The SIMD kernels are compiled with function-level target attributes, so
// the rest of the binary keeps the baseline instruction set and a kernel
// only runs after CPUID (through __builtin_cpu_supports, which also checks
// that the OS saves the wide registers) says the CPU has it.
#include "internal/nostr/pow_kernels.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LARKPOST_POW_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace larkpost::nostr {

namespace {

// Eight words a row, as the standard prints them.
// clang-format off
alignas(64) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
// clang-format on

bool always() { return true; }

// One message per 32-bit lane of V. The round and schedule functions are the
// FIPS 180-4 ones; only the rotations and the three-input boolean functions
// differ between the portable kernel (plain integers, one lane at a time),
// AVX2 (shifts, and/or) and AVX-512 (vprord, vpternlogd).
#define LARKPOST_SHA256_VECTOR_BODY(V, ADD, SET1, LOAD, STORE, S0, S1, s0, s1, CH, MAJ, lane_base)             \
    V w[16];                                                                                                   \
    for (unsigned t = 0; t < 16; ++t) {                                                                        \
        const unsigned v = t - b.var_first;                                                                    \
        w[t] = v < 3 ? LOAD(&b.var[v][lane_base]) : SET1(b.common[t]);                                         \
    }                                                                                                          \
    V st[8];                                                                                                   \
    for (unsigned i = 0; i < 8; ++i) st[i] = lane_in != nullptr ? LOAD(&lane_in[i][lane_base]) : SET1(mid[i]); \
    V a = st[0], bb = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];                 \
    _Pragma("GCC unroll 64") for (unsigned t = 0; t < 64; ++t)                                                 \
    {                                                                                                          \
        if (t >= 16) {                                                                                         \
            w[t & 15] = ADD(ADD(w[t & 15], s0(w[(t + 1) & 15])), ADD(w[(t + 9) & 15], s1(w[(t + 14) & 15])));  \
        }                                                                                                      \
        const V t1 = ADD(ADD(ADD(h, S1(e)), ADD(CH(e, f, g), SET1(kRound[t]))), w[t & 15]);                    \
        const V t2 = ADD(S0(a), MAJ(a, bb, c));                                                                \
        h = g;                                                                                                 \
        g = f;                                                                                                 \
        f = e;                                                                                                 \
        e = ADD(d, t1);                                                                                        \
        d = c;                                                                                                 \
        c = bb;                                                                                                \
        bb = a;                                                                                                \
        a = ADD(t1, t2);                                                                                       \
    }                                                                                                          \
    STORE(&out[0][lane_base], ADD(a, st[0]));                                                                  \
    STORE(&out[1][lane_base], ADD(bb, st[1]));                                                                 \
    STORE(&out[2][lane_base], ADD(c, st[2]));                                                                  \
    STORE(&out[3][lane_base], ADD(d, st[3]));                                                                  \
    STORE(&out[4][lane_base], ADD(e, st[4]));                                                                  \
    STORE(&out[5][lane_base], ADD(f, st[5]));                                                                  \
    STORE(&out[6][lane_base], ADD(g, st[6]));                                                                  \
    STORE(&out[7][lane_base], ADD(h, st[7]));

#define LP_P_ADD(x, y) ((x) + (y))
#define LP_P_SET1(x) (x)
#define LP_P_LOAD(p) (*(p))
#define LP_P_STORE(p, x) (*(p) = (x))
#define LP_P_S0(x) (std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22))
#define LP_P_S1(x) (std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25))
#define LP_P_s0(x) (std::rotr(x, 7) ^ std::rotr(x, 18) ^ ((x) >> 3))
#define LP_P_s1(x) (std::rotr(x, 17) ^ std::rotr(x, 19) ^ ((x) >> 10))
#define LP_P_CH(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define LP_P_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// Any CPU, one lane: the fallback kernel where none of the others runs, and
// the midstate.
void portableLane(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes], const PowBlocks& b,
                  uint32_t (*out)[kPowLanes], unsigned lane)
{
    LARKPOST_SHA256_VECTOR_BODY(uint32_t, LP_P_ADD, LP_P_SET1, LP_P_LOAD, LP_P_STORE, LP_P_S0, LP_P_S1, LP_P_s0,
                                LP_P_s1, LP_P_CH, LP_P_MAJ, lane)
}

void compressPortable(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes], const PowBlocks& b,
                      uint32_t (*out)[kPowLanes])
{
    for (unsigned lane = 0; lane < kPowLanes; ++lane) portableLane(mid, lane_in, b, out, lane);
}

#ifdef LARKPOST_POW_X86

// CPUID leaf 7, EBX bit 29; read by hand because clang's
// __builtin_cpu_supports does not know "sha". SHA-NI uses the SSE registers,
// which every x86-64 OS saves.
bool hasShaNi()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("sse4.1") && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 &&
           (ebx & (1u << 29)) != 0;
}
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
bool hasAvx512() { return __builtin_cpu_supports("avx512f"); }

// SHA-NI keeps the state as ABEF and CDGH; these convert from and to the
// eight words in order.
__attribute__((target("sha,sse4.1"))) inline void toShaNiState(const uint32_t s[8], __m128i& abef, __m128i& cdgh)
{
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
    abef = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
}

__attribute__((target("sha,sse4.1"))) inline void fromShaNiState(__m128i abef, __m128i cdgh, uint32_t s[8])
{
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Word i (0 to 3) of m set to w; the index is the same for a whole call, so
// the branch predicts.
__attribute__((target("sha,sse4.1"))) inline __m128i withWord(__m128i m, unsigned i, uint32_t w)
{
    const int x = static_cast<int>(w);
    switch (i) {
    case 0: return _mm_insert_epi32(m, x, 0);
    case 1: return _mm_insert_epi32(m, x, 1);
    case 2: return _mm_insert_epi32(m, x, 2);
    default: return _mm_insert_epi32(m, x, 3);
    }
}

// N independent SHA-NI streams, interleaved round by round: one stream
// waits on the latency of sha256rnds2, N of them fill its throughput. The
// message words go from PowBlocks into registers without a round trip
// through memory, which would stall on store forwarding.
template <unsigned N>
__attribute__((target("sha,sse4.1"))) inline void shaNiGroup(__m128i abef0, __m128i cdgh0,
                                                             const uint32_t (*lane_in)[kPowLanes], const PowBlocks& b,
                                                             unsigned first, uint32_t (*out)[kPowLanes])
{
    __m128i abef[N], cdgh[N], save0[N], save1[N], m[N][4];
    for (unsigned n = 0; n < N; ++n) {
        if (lane_in != nullptr) {
            uint32_t s[8];
            for (unsigned i = 0; i < 8; ++i) s[i] = lane_in[i][first + n];
            toShaNiState(s, abef0, cdgh0);
        }
        abef[n] = save0[n] = abef0;
        cdgh[n] = save1[n] = cdgh0;
        for (unsigned g = 0; g < 4; ++g) m[n][g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.common + 4 * g));
        for (unsigned v = 0; v < 3; ++v) {
            const unsigned t = b.var_first + v;
            m[n][t / 4] = withWord(m[n][t / 4], t % 4, b.var[v][first + n]);
        }
    }
#pragma GCC unroll 16
    for (unsigned g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
#pragma GCC unroll 4
        for (unsigned n = 0; n < N; ++n) {
            if (g >= 4) {
                // W[4g..4g+3] from the four groups before it, which m holds
                // as a ring.
                __m128i t = _mm_sha256msg1_epu32(m[n][g & 3], m[n][(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(m[n][(g + 3) & 3], m[n][(g + 2) & 3], 4));
                m[n][g & 3] = _mm_sha256msg2_epu32(t, m[n][(g + 3) & 3]);
            }
            __m128i x = _mm_add_epi32(m[n][g & 3], k);
            cdgh[n] = _mm_sha256rnds2_epu32(cdgh[n], abef[n], x);
            x = _mm_shuffle_epi32(x, 0x0E);
            abef[n] = _mm_sha256rnds2_epu32(abef[n], cdgh[n], x);
        }
    }
    for (unsigned n = 0; n < N; ++n) {
        uint32_t s[8];
        fromShaNiState(_mm_add_epi32(abef[n], save0[n]), _mm_add_epi32(cdgh[n], save1[n]), s);
        for (unsigned i = 0; i < 8; ++i) out[i][first + n] = s[i];
    }
}

template <unsigned N>
__attribute__((target("sha,sse4.1"))) void compressShaNi(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes],
                                                         const PowBlocks& b, uint32_t (*out)[kPowLanes])
{
    __m128i abef, cdgh;
    toShaNiState(mid, abef, cdgh);
    unsigned lane = 0;
    for (; lane + N <= kPowLanes; lane += N) shaNiGroup<N>(abef, cdgh, lane_in, b, lane, out);
    // Sixteen is no multiple of three: the rest one stream at a time.
    for (; lane < kPowLanes; ++lane) shaNiGroup<1>(abef, cdgh, lane_in, b, lane, out);
}

#define LP_A2_ROR(x, n) _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - (n)))
#define LP_A2_XOR3(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#define LP_A2_ADD(x, y) _mm256_add_epi32(x, y)
#define LP_A2_SET1(x) _mm256_set1_epi32(static_cast<int>(x))
#define LP_A2_LOAD(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define LP_A2_STORE(p, x) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x)
#define LP_A2_S0(x) LP_A2_XOR3(LP_A2_ROR(x, 2), LP_A2_ROR(x, 13), LP_A2_ROR(x, 22))
#define LP_A2_S1(x) LP_A2_XOR3(LP_A2_ROR(x, 6), LP_A2_ROR(x, 11), LP_A2_ROR(x, 25))
#define LP_A2_s0(x) LP_A2_XOR3(LP_A2_ROR(x, 7), LP_A2_ROR(x, 18), _mm256_srli_epi32(x, 3))
#define LP_A2_s1(x) LP_A2_XOR3(LP_A2_ROR(x, 17), LP_A2_ROR(x, 19), _mm256_srli_epi32(x, 10))
#define LP_A2_CH(x, y, z) _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(y, z), x), z)
#define LP_A2_MAJ(x, y, z) _mm256_or_si256(_mm256_and_si256(x, y), _mm256_and_si256(z, _mm256_or_si256(x, y)))

__attribute__((target("avx2"))) void compressAvx2(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes],
                                                  const PowBlocks& b, uint32_t (*out)[kPowLanes])
{
    for (unsigned half = 0; half < kPowLanes; half += 8) {
        LARKPOST_SHA256_VECTOR_BODY(__m256i, LP_A2_ADD, LP_A2_SET1, LP_A2_LOAD, LP_A2_STORE, LP_A2_S0, LP_A2_S1,
                                    LP_A2_s0, LP_A2_s1, LP_A2_CH, LP_A2_MAJ, half)
    }
}

// The zero-masked forms: the plain ones trip a false -Wuninitialized in GCC
// 12's header (GCC bug 105593); with a full mask they are the same vprord
// and vpsrld.
#define LP_A5_ROR(x, n) _mm512_maskz_ror_epi32(0xFFFF, x, n)
#define LP_A5_SHR(x, n) _mm512_maskz_srli_epi32(0xFFFF, x, n)
#define LP_A5_ADD(x, y) _mm512_add_epi32(x, y)
#define LP_A5_SET1(x) _mm512_set1_epi32(static_cast<int>(x))
#define LP_A5_LOAD(p) _mm512_loadu_si512(p)
#define LP_A5_STORE(p, x) _mm512_storeu_si512(p, x)
// vpternlogd immediates: 0x96 is a ^ b ^ c, 0xCA is a ? b : c, 0xE8 is the majority.
#define LP_A5_XOR3(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)
#define LP_A5_S0(x) LP_A5_XOR3(LP_A5_ROR(x, 2), LP_A5_ROR(x, 13), LP_A5_ROR(x, 22))
#define LP_A5_S1(x) LP_A5_XOR3(LP_A5_ROR(x, 6), LP_A5_ROR(x, 11), LP_A5_ROR(x, 25))
#define LP_A5_s0(x) LP_A5_XOR3(LP_A5_ROR(x, 7), LP_A5_ROR(x, 18), LP_A5_SHR(x, 3))
#define LP_A5_s1(x) LP_A5_XOR3(LP_A5_ROR(x, 17), LP_A5_ROR(x, 19), LP_A5_SHR(x, 10))
#define LP_A5_CH(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xCA)
#define LP_A5_MAJ(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xE8)

__attribute__((target("avx512f"))) void compressAvx512(const uint32_t mid[8], const uint32_t (*lane_in)[kPowLanes],
                                                       const PowBlocks& b, uint32_t (*out)[kPowLanes])
{
    LARKPOST_SHA256_VECTOR_BODY(__m512i, LP_A5_ADD, LP_A5_SET1, LP_A5_LOAD, LP_A5_STORE, LP_A5_S0, LP_A5_S1,
                                LP_A5_s0, LP_A5_s1, LP_A5_CH, LP_A5_MAJ, 0)
}

#endif  // LARKPOST_POW_X86

// Preference order where a CPU has several: measured on an AMD EPYC with
// SHA-NI and AVX-512 (bench/pow.sh prints every kernel's rate), AVX-512's
// sixteen lanes beat four SHA-NI streams; without AVX-512, SHA-NI beats AVX2.
constexpr PowKernel kKernels[] = {
#ifdef LARKPOST_POW_X86
    {"avx512", 16, hasAvx512, compressAvx512},
    {"shani4", 4, hasShaNi, compressShaNi<4>},
    {"shani3", 3, hasShaNi, compressShaNi<3>},
    {"shani2", 2, hasShaNi, compressShaNi<2>},
    {"avx2", 8, hasAvx2, compressAvx2},
#endif
    {"portable", 1, always, compressPortable},
};

}  // namespace

void Sha256Midstate(const unsigned char* data, size_t blocks, uint32_t state[8])
{
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state, kInitial, sizeof kInitial);
    PowBlocks b;  // lane 0 only; var_first 0 makes its first three words var[0..2][0]
    alignas(64) uint32_t out[8][kPowLanes];
    for (size_t k = 0; k < blocks; ++k, data += 64) {
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned char* p = data + 4 * i;
            b.common[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        }
        for (unsigned v = 0; v < 3; ++v) b.var[v][0] = b.common[v];
        portableLane(state, nullptr, b, out, 0);
        for (unsigned i = 0; i < 8; ++i) state[i] = out[i][0];
    }
}

std::span<const PowKernel> PowKernels() { return kKernels; }

const PowKernel* FindPowKernel(std::string_view name)
{
    for (const auto& k : kKernels) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

const PowKernel& BestPowKernel()
{
    static const PowKernel& best = [&]() -> const PowKernel& {
        for (const auto& k : kKernels) {
            if (k.supported()) return k;
        }
        return kKernels[std::size(kKernels) - 1];
    }();
    return best;
}

}  // namespace larkpost::nostr
