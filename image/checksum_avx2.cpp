// XXH3 with the AVX2 instructions, for the processors that have them: it checksums a
// block in about half the time of the SSE2 code every x86-64 processor runs. Compiled
// for AVX2 here alone, and called only where the processor has it (checksum.cpp); GCC
// builds it, other compilers take the portable code.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("avx2")
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace imagegraft {

std::uint64_t checksumOfWithAvx2(const std::uint8_t* bytes, std::size_t count) { return XXH3_64bits(bytes, count); }

}  // namespace imagegraft
#endif
