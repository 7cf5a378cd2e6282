#pragma once

// The limits every operation of the core keeps, chosen by measurement.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace imagegraft {

// A model up to this length is read to its end before anything is written, so that a
// model which cannot be read whole leaves the image as it was: a regular file is read
// through one buffer of copyBufferSize bytes and then copied through it, anything else
// is held whole. A longer one, only ever a regular file, is copied straight away; should
// it yield less than it measured, the copy stops and the section may be partly written.
inline constexpr std::uint64_t wholeModelLimit = std::uint64_t{16} << 20;
inline constexpr std::size_t copyBufferSize = std::size_t{64} << 10;

// A graft that fills its section writes the zeros after the model in pieces of this many
// bytes, from one buffer of zeros. Measured by bench/command_bench.cpp, graft --fill of a
// 4 KiB model into 64 MiB and 256 MiB against dd of the region: 1 MiB pieces took 0.89 and
// 0.88 of dd's time (medians of 21 rounds), 256 KiB pieces 0.84 and 0.86, with 0.7 MiB
// less memory.
inline constexpr std::size_t fillBufferSize = std::size_t{256} << 10;

// A verify reads the model and the section through two buffers of this length each:
// as processes, a 64 MiB model from the page cache was compared in 8.5 ms, against
// 9.1 ms with 64 KiB and 9.9 ms with 1 MiB, and 30.6 ms for cmp of the same bytes.
inline constexpr std::size_t verifyBufferSize = std::size_t{256} << 10;
// A whole image copied within the kernel (copy_file_range) goes in pieces of this length,
// a stop request asked between two: a copy of 1 GiB on ext4 took the same time in pieces
// of 16, 64 and 256 MiB, and one of 64 MiB is copied in about 20 ms.
inline constexpr std::uint64_t copyRangePiece = std::uint64_t{64} << 20;

// An operation holds a flock on the image from before it reads the header until the
// image is closed (exclusive for a graft, shared otherwise); it waits this long for
// another holder, then refuses.
inline constexpr std::chrono::milliseconds lockWait{5000};

}  // namespace imagegraft
