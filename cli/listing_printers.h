#pragma once

// The printers of a listing on standard output: the table, in decimal or in hex, and one
// JSON object. Each walks the entries twice, once to measure and once to print, one at a
// time: no name is held past its entry, whatever the table's length, and a name is
// written from the window the walk read it into. The first walk finds what the first
// lines say (the widest name, the model section, a malformed table), and a table that
// cannot be read is refused there, before anything is printed.

#include <string>

#include "cli/output.h"
#include "image/listing.h"
#include "image/outcome.h"

namespace imagegraft::cli {

// How the table shows offsets and lengths: decimal, or as readelf -S shows them, in hex
// and 0x-prefixed.
enum class Numbers { decimal, hex };

// The listing of the image at image, opened by lister, as a table: the header's line,
// then an entry a line, the name column as wide as the widest name shown. The walk's
// outcome; a malformed table is listed as far as it goes.
[[nodiscard]] Outcome printTable(StandardOutput& output, const std::string& image, ImageLister& lister,
                                 Numbers numbers);

// The same listing as one JSON object, in the layout of nlohmann's dump(2), the keys those
// of the core's fields (image/fields.h). The image's fields come first.
[[nodiscard]] Outcome printJson(StandardOutput& output, const std::string& image, ImageLister& lister);

}  // namespace imagegraft::cli
