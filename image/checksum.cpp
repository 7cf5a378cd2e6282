#include "image/checksum.h"

// The library is compiled in: the command stays one static file, and the host modules
// need no library of their own at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace imagegraft {

struct StreamChecksum::State {
    XXH3_state_t xxh;
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
std::uint64_t checksumOfWithAvx2(const std::uint8_t* bytes, std::size_t count);

std::uint64_t checksumOf(const std::uint8_t* bytes, std::size_t count) {
    // Asked on first use, not as the program starts: a program that checksums nothing
    // pays nothing for it.
    static const bool haveAvx2 = __builtin_cpu_supports("avx2");
    return haveAvx2 ? checksumOfWithAvx2(bytes, count) : XXH3_64bits(bytes, count);
}
#else
std::uint64_t checksumOf(const std::uint8_t* bytes, std::size_t count) { return XXH3_64bits(bytes, count); }
#endif

StreamChecksum::StreamChecksum() : state_(std::make_unique<State>()) {
    XXH3_INITSTATE(&state_->xxh);
    XXH3_64bits_reset(&state_->xxh);
}

StreamChecksum::~StreamChecksum() = default;

void StreamChecksum::add(const std::uint8_t* bytes, std::size_t count) {
    XXH3_64bits_update(&state_->xxh, bytes, count);
}

std::uint64_t StreamChecksum::value() const { return XXH3_64bits_digest(&state_->xxh); }

}  // namespace imagegraft
