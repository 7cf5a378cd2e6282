#pragma once

// What an image holds: its header, and every entry of its section table with where its
// bytes lie. The listing reads the image read-only, under a shared lock, through the
// same reading of the header and table as the graft, and reads the names in one scan of
// each: the scan that finds a name's end also finds whether it is plain ASCII.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image.h"
#include "image/outcome.h"

namespace imagegraft {

struct ListedSection {
    std::size_t index = 0;
    // The name's bytes as stored, whole, displayName() for a person: valid while the walk
    // gives the entry, or while the listing that holds it lasts.
    std::string_view name;
    // Every byte of the name is plain ASCII (plainPrefix): it is shown as it is stored, a
    // column a byte. Found by the scan that found the name's end, in the bytes name holds.
    bool plainName = false;
    std::uint8_t flags = 0;
    bool stored = false;
    std::optional<std::uint64_t> offset;  // where its bytes begin, for a stored section
    std::uint64_t length = 0;
    bool isModelSection = false;  // the entry a graft writes into
    // A stored section named "model.dlm" after the model section: a graft never writes it.
    bool repeatsModelName = false;
    bool truncated = false;  // stored, and running past the end of the image
};

// What a listing says, copied field by field.
struct ListingFields {
    std::uint64_t imageLength = 0;
    std::uint64_t headerLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    std::uint64_t formatByte = 0;
    std::uint64_t sectionCount = 0;
    std::optional<std::size_t> modelSection;        // index of the model section
    std::optional<std::size_t> secondModelSection;  // the first entry that repeatsModelName
    std::optional<std::string> problem;             // why the walk stopped before the last entry
    std::vector<ListedSection> sections;            // the entries read, in order

    // The longest model a graft would take (modelRoom); 0 without a model section.
    std::uint64_t modelRoom = 0;

    // The names that sections see, one for each, held by listSections.
    std::vector<std::string> heldNames;
};

// A listing as a value: it holds the names its sections see, and a copy sees its own.
struct SectionListing : ListingFields {
    SectionListing() = default;
    SectionListing(SectionListing&&) = default;  // the names stay where they are
    SectionListing& operator=(SectionListing&&) = default;
    SectionListing(const SectionListing& other) : ListingFields(other) { seeHeldNames(); }
    SectionListing& operator=(const SectionListing& other) {
        ListingFields::operator=(other);
        seeHeldNames();
        return *this;
    }

private:
    // Each section sees its own name; a listing from a walk may hold none.
    void seeHeldNames() {
        for (std::size_t i = 0; i < sections.size() && i < heldNames.size(); ++i) sections[i].name = heldNames[i];
    }
};

// An image open for listing, read-only under a shared lock held until it is destroyed.
// Its entries can be walked more than once, each given as it is read and then let go,
// so that a front end can print every name without holding them all.
class ImageLister {
public:
    // The bytes the names are read through at a time: 256 KiB, a quarter of the reads of
    // 64 KiB (for 24 MiB of names, 1.53 against 1.61 times cat of them in one measure).
    static constexpr std::size_t window = 4 * SectionTable::windowSize;

    // windowBytes of names read at a time; the window grows only to hold a longer name
    // whole.
    explicit ImageLister(std::size_t windowBytes = window) : windowSize_(windowBytes) {}

    // Opens the image and reads its header and table; ok when they could be read, and
    // otherwise says why not, as listSections does.
    // stop is asked during the lock wait, which lasts at most wait.limit.
    Outcome open(const char* imagePath, const StopRequest& stop = {}, const LockWait& wait = {});

    // The image's fields; modelSection, secondModelSection, modelRoom and problem once a
    // walk is done.
    // sections stays empty.
    const SectionListing& listing() const { return listing_; }
    SectionListing take() { return std::move(listing_); }

    // Gives every entry to each, in order, with its name whole, where the window holds
    // it; the entry given is valid until each returns.
    // ok when the walk reached the end of the table or an entry outside it (problem
    // says which); otherwise the table could not be read: a read failed, or a name is
    // longer than the memory at hand (ENOMEM).
    Outcome walk(const std::function<void(const ListedSection&)>& each);

    // The bytes read through the window, kept from walk to walk so that a second walk
    // takes no fresh memory.
    struct Window {
        std::unique_ptr<std::uint8_t[]> block;
        std::size_t capacity = 0;
    };

private:
    std::size_t windowSize_;
    OpenedImage image_;
    Outcome opened_;
    SectionListing listing_;
    Window window_;
};

// Lists the image at imagePath. ok when the header and the table could be read (listing
// is then filled, problem set when an entry or its name lies outside the table), and
// otherwise says why not, as a graft would; the image is never written.
Outcome listSections(const char* imagePath, SectionListing& listing, const StopRequest& stop = {},
                     const LockWait& wait = {});

}  // namespace imagegraft
