#include "image/checksum.h"

// The library is compiled in: the command stays one static file, and the host modules
// need no library of their own at run time. Its code is the one the compiler's target
// allows (SSE2 on every x86-64), chosen as it compiles: nothing asks the processor what
// it has, so no command pays for the asking as it starts.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace imagegraft {

struct StreamChecksum::State {
    XXH3_state_t xxh;
};

std::uint64_t checksumOf(const std::uint8_t* bytes, std::size_t count) { return XXH3_64bits(bytes, count); }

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
