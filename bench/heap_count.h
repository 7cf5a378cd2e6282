#pragma once

// Counts the heap taken through operator new, which is where every buffer of the graft
// comes from.

#include <cstddef>

// Restarts the peak at the bytes live now and returns them.
std::size_t startHeapPeak();
// The most bytes live at once since the last start.
std::size_t heapPeak();
// The blocks taken through operator new since the process began.
std::size_t heapBlocks();
