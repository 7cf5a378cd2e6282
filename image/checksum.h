#pragma once

// Checksums of bytes, from the xxHash library (XXH3, 64 bits): a block's at once, or a
// stream's as its pieces go by.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace imagegraft {

std::uint64_t checksumOf(const std::uint8_t* bytes, std::size_t count);

class StreamChecksum {
public:
    StreamChecksum();
    ~StreamChecksum();
    StreamChecksum(const StreamChecksum&) = delete;
    StreamChecksum& operator=(const StreamChecksum&) = delete;

    void add(const std::uint8_t* bytes, std::size_t count);
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace imagegraft
