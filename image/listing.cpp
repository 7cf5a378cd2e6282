#include "image/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define IMAGEGRAFT_PLAIN_AVX2 1
#endif

#include "image/text.h"

namespace imagegraft {
namespace {

// How many bytes at the start of bytes are plain ASCII, as plainPrefix counts them. It is
// the scan that finds a plain name's end, the first byte that is not plain being its zero
// byte, and it looks at every byte of every name in each walk: where the processor has
// AVX2 it takes 128 bytes a step, three times as fast as the code compilers make of
// plainPrefix for any x86-64 (measured: 0.36 against 1.15 ms for 24 MiB of names).
std::size_t plainRunPortable(const std::uint8_t* bytes, std::size_t count) {
    return plainPrefix(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

#ifdef IMAGEGRAFT_PLAIN_AVX2
// A block of 128 bytes is plain when no byte, moved by 0x60, lies above -34 as a signed
// byte (see isPlainBlock in image/text.cpp) and none is a backslash; the rest, from the
// first block that is not, is plainPrefix's.
__attribute__((target("avx2"))) std::size_t plainRunAvx2(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::size_t block = 128, step = sizeof(__m256i);
    const __m256i shift = _mm256_set1_epi8(0x60), edge = _mm256_set1_epi8(-34), backslash = _mm256_set1_epi8('\\');
    std::size_t at = 0;
    for (; block <= count - at; at += block) {
        __m256i odd = _mm256_setzero_si256();
        for (std::size_t k = 0; k < block; k += step) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + k));
            odd = _mm256_or_si256(odd, _mm256_cmpgt_epi8(_mm256_add_epi8(v, shift), edge));
            odd = _mm256_or_si256(odd, _mm256_cmpeq_epi8(v, backslash));
        }
        if (!_mm256_testz_si256(odd, odd)) break;
    }
    return at + plainRunPortable(bytes + at, count - at);
}
#endif

using PlainRun = std::size_t (*)(const std::uint8_t* bytes, std::size_t count);

#ifdef IMAGEGRAFT_PLAIN_AVX2
// Whether the processor has AVX2 and the system keeps its registers, asked the first time
// a listing scans: the compiler's own question (__builtin_cpu_supports) links in a
// start-up that asks the processor for everything, which would cost every command, in a
// virtual machine most.
bool hasAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned vectorState = 0x6;  // the XMM and YMM registers are saved on a switch
    if ((low & vectorState) != vectorState) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}
#endif

PlainRun plainRunHere() {
#ifdef IMAGEGRAFT_PLAIN_AVX2
    if (hasAvx2()) return plainRunAvx2;
#endif
    return plainRunPortable;
}

// The names of a table, read in order, each held whole from its start where it lies: in
// the table's head when it ends there, otherwise in the window, into which the bytes that
// follow are read. A name that runs past the window's end is moved to its front, and the
// window grows when the name takes more than half of it: memory grows with the longest
// name, never with the table.
class NameReader {
public:
    enum class Status { found, outside, unreadable };

    NameReader(const SectionTable& table, ImageLister::Window& window, std::size_t windowSize)
        : table_(table), window_(window), windowSize_(windowSize), data_(table.head.data()), fill_(table.head.size()) {}

    // The next name, without its zero byte, valid until the next call, and whether it is
    // all plain ASCII. outside when it, or the name list, runs past the table's end;
    // unreadable when a read failed or the window could not grow (error() says why).
    [[nodiscard]] Status next(std::string_view& name, bool& plain);
    int error() const { return error_; }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    // Holds the bytes from `from` to `at` at the window's front and reads on from at;
    // false when the read failed or ran short, or there was no memory for the window.
    [[nodiscard]] bool refill(std::uint64_t from, std::uint64_t at);

    const SectionTable& table_;
    ImageLister::Window& window_;
    std::size_t windowSize_;
    const std::uint8_t* data_;  // the bytes at hand: the head's, or the window's
    std::uint64_t start_ = 0;   // the table position of data_[0]
    std::size_t fill_;
    std::uint64_t next_ = 0;  // where the next name begins
    bool started_ = false;
    int error_ = 0;
    std::uint64_t bytesRead_ = 0;
};

NameReader::Status NameReader::next(std::string_view& name, bool& plain) {
    if (!started_) {
        const auto listOffset = readU32le(table_.head, SectionTable::nameListOffsetOffset);
        if (!listOffset) return Status::outside;
        next_ = *listOffset;
        started_ = true;
    }
    static const PlainRun plainRun = plainRunHere();
    const std::uint64_t begin = next_;
    plain = true;
    for (std::uint64_t at = begin;;) {
        if (at >= start_ + fill_) {
            if (at >= table_.length) return Status::outside;
            if (!refill(begin, at)) return Status::unreadable;
        }
        const std::uint8_t* bytes = data_ + (at - start_);
        const std::size_t count = static_cast<std::size_t>(start_ + fill_ - at);
        std::size_t run = plain ? plainRun(bytes, count) : 0;
        if (run < count && bytes[run] != 0) {
            plain = false;
            const void* zero = std::memchr(bytes + run, 0, count - run);
            run = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes) : count;
        }
        at += run;
        if (run < count) {  // at the zero byte
            name = std::string_view(reinterpret_cast<const char*>(data_ + (begin - start_)),
                                    static_cast<std::size_t>(at - begin));
            next_ = at + 1;
            return Status::found;
        }
    }
}

bool NameReader::refill(std::uint64_t from, std::uint64_t at) {
    // The bytes land at the place their file offset has within a cache line: some
    // processors copy from the page cache several times slower otherwise.
    constexpr std::size_t line = SectionTable::cacheLine, slack = 2 * line;
    const auto held = static_cast<std::size_t>(at - from);
    const std::uint64_t rest = table_.length - at;
    std::size_t room = window_.capacity > held + slack ? window_.capacity - held - slack : 0;
    std::unique_ptr<std::uint8_t[]> grown;
    // A window is made as large as what it reads, and twice as large when the name it
    // holds takes more than half of it: fresh memory costs a page fault a page.
    if (room < rest && room < std::max(held, windowSize_ / 2)) {
        if (held > SIZE_MAX / 4) {
            error_ = ENOMEM;
            return false;
        }
        const std::size_t wanted =
            held + static_cast<std::size_t>(std::min<std::uint64_t>(std::max(held, windowSize_), rest)) + slack;
        const std::size_t capacity = std::max(wanted, 2 * window_.capacity);
        try {
            grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        } catch (const std::bad_alloc&) {
            error_ = ENOMEM;  // a name longer than the memory at hand cannot be held
            return false;
        }
        window_.capacity = capacity;
        room = capacity - held - slack;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(room, rest));
    std::uint8_t* block = grown ? grown.get() : window_.block.get();
    const auto base = reinterpret_cast<std::uintptr_t>(block);
    std::uint8_t* data = block + (line - base % line) % line + (table_.fileOffset + from) % line;
    if (held > 0) std::memmove(data, data_ + (from - start_), held);
    if (grown) window_.block = std::move(grown);
    data_ = data;
    start_ = from;
    fill_ = held;
    const TableRead got = table_.readRest(at, data + held, count);
    bytesRead_ += got.count;
    if (got.count < count) {
        // The table was measured inside the image: a short read is a failure.
        error_ = got.error;
        return false;
    }
    fill_ = held + count;
    return true;
}

}  // namespace

Outcome ImageLister::open(const char* imagePath, const StopRequest& stop, const LockWait& wait) {
    listing_ = SectionListing();
    opened_ = openImage(imagePath, ImageAccess::read, image_, stop, wait);
    if (!opened_.ok()) return opened_;
    listing_.imageLength = image_.length;
    listing_.headerLength = image_.header.headerLength;
    listing_.tableOffset = image_.header.tableOffset;
    listing_.tableLength = image_.header.tableLength;
    listing_.formatByte = *formatByte(image_.table());
    listing_.sectionCount = image_.sectionCount;
    return opened_;
}

Outcome ImageLister::walk(const std::function<void(const ListedSection&)>& each) {
    listing_.modelSection.reset();
    listing_.secondModelSection.reset();
    listing_.modelRoom = 0;
    listing_.problem.reset();
    Outcome outcome = opened_;
    const SectionTable table = image_.table();
    NameReader names(table, window_, windowSize_);
    std::uint64_t offset = image_.header.headerLength;  // where the next stored section begins
    ListedSection listed;
    for (std::size_t index = 0; index < image_.sectionCount; ++index) {
        const auto entry = sectionEntry(table, index);
        const auto read = entry ? names.next(listed.name, listed.plainName) : NameReader::Status::outside;
        if (read != NameReader::Status::found) {
            Outcome stopped = outcome;
            stopped.entryIndex = index;
            if (read == NameReader::Status::unreadable) {
                stopped.bytesRead = names.bytesRead();
                return refused(stopped, Reason::tableUnreadable, names.error());
            }
            listing_.problem = tableProblem(refused(stopped, Reason::tableMalformed));
            break;
        }
        listed.index = index;
        listed.flags = entry->flags;
        listed.stored = entry->isStored();
        listed.length = entry->sectionLength;
        listed.offset.reset();
        listed.truncated = false;
        if (listed.stored) {
            listed.offset = offset;
            listed.truncated = offset + listed.length > image_.length;
            offset += listed.length;
        }
        const bool named = listed.stored && listed.name == modelSectionName;
        listed.isModelSection = named && !listing_.modelSection;
        listed.repeatsModelName = named && !listed.isModelSection;
        if (listed.repeatsModelName && !listing_.secondModelSection) listing_.secondModelSection = index;
        if (listed.isModelSection) {
            listing_.modelSection = index;
            outcome.sectionStart = *listed.offset;
            outcome.sectionLength = listed.length;
            listing_.modelRoom = modelRoom(placeOf(outcome));
        }
        each(listed);
    }
    return outcome;
}

Outcome listSections(const char* imagePath, SectionListing& listing, const StopRequest& stop, const LockWait& wait) {
    listing = SectionListing();
    ImageLister lister;
    const Outcome opened = lister.open(imagePath, stop, wait);
    if (!opened.ok()) return opened;
    std::vector<ListedSection> sections;
    std::vector<std::string> names;
    Outcome walked;
    try {
        walked = lister.walk([&](const ListedSection& section) {
            sections.push_back(section);
            names.emplace_back(section.name);
        });
    } catch (const std::bad_alloc&) {
        return refused(opened, Reason::tableUnreadable, ENOMEM);  // names beyond the memory at hand
    }
    if (!walked.ok()) return walked;
    listing = lister.take();
    // The names are in place now: the sections see them where they stay.
    listing.heldNames = std::move(names);
    for (std::size_t i = 0; i < sections.size(); ++i) sections[i].name = listing.heldNames[i];
    listing.sections = std::move(sections);
    return walked;
}

}  // namespace imagegraft
