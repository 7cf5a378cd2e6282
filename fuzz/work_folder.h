#pragma once

// What the fuzz targets share: the folder each worker keeps its files in, and the files'
// whole writes and reads. A failure of the folder is no fault of the code fuzzed: it ends
// the worker with status 2 (std::_Exit, which libFuzzer does not take for a crash).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

using Buffer = std::vector<std::uint8_t>;

// A folder of this process's own, made on first use and removed with its files when the
// process exits: under IMAGEGRAFT_FUZZ_DIR when it is set (scripts/fuzz makes that one
// for the run and removes it after), otherwise in /dev/shm or the temporary folder. Each
// worker of a -fork or -jobs run is a process of its own, so no two share a file.
const std::string& workFolder();

// The file at path made to hold exactly these bytes, with the given permission bits when
// it is created.
void putFile(const std::string& path, const std::uint8_t* data, std::size_t size, unsigned mode = 0644);

Buffer getFile(const std::string& path);

}  // namespace fuzzing
