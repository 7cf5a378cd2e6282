#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/listing.h"
#include "image/text.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;

struct ListingCase {
    std::string name;
    TestImage image;
    std::optional<std::size_t> modelSection;
    std::uint64_t modelRoom;
    std::size_t entriesRead;
    std::optional<std::size_t> problemAt;   // the entry where the walk stopped
    std::vector<std::size_t> truncated;     // the entries flagged truncated
    std::vector<std::size_t> repeats = {};  // the stored entries named "model.dlm" after the model section
};

// googletest finds this by argument-dependent lookup and prints the case's name when a test fails.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

// A name of letters that reads differently when shifted by a few bytes.
std::string patternedName(std::size_t length, std::size_t seed) {
    std::string name(length, ' ');
    // The i / 26 term moves each run of 26 letters on by one, so the text does not simply repeat
    // every 26 bytes. Length 5 with seed 2 gives the letter numbers 2, 9, 16, 23 and 30 % 26 = 4,
    // which is "cjqxe".
    for (std::size_t i = 0; i < length; ++i) name[i] = static_cast<char>('a' + (i * 7 + i / 26 + seed) % 26);
    return name;
}

TestImage withSections(std::vector<TestSection> sections) {
    TestImage image;
    image.sections = std::move(sections);
    return image;
}

std::vector<ListingCase> listingCases() {
    std::vector<ListingCase> cases;
    cases.push_back(
        {"StoredAndUnstoredSections",
         withSections({{"kernel", 40}, {"notes", 8, 0x00}, {"empty", 0}, {"model.dlm", 32, 0x21}, {"rootfs", 16}}),
         3,
         32,
         5,
         std::nullopt,
         {}});
    cases.push_back({"NoModelSection",
                     withSections({{"kernel", 40}, {"model.dlm", 32, 0x00}}),
                     std::nullopt,
                     0,
                     2,
                     std::nullopt,
                     {}});
    cases.push_back({"TwoModelSectionsTheFirstIsUsed",
                     withSections({{"kernel", 8}, {"model.dlm", 32}, {"model.dlm", 64}}),
                     1,
                     32,
                     3,
                     std::nullopt,
                     {},
                     {2}});
    cases.push_back({"ThreeModelSectionsAndAnUnstoredOne",
                     withSections({{"model.dlm", 8, 0x00},
                                   {"model.dlm", 32},
                                   {"model.dlm", 4, 0x00},
                                   {"model.dlm.1", 4},
                                   {"model.dlm", 64},
                                   {"model.dlm", 16}}),
                     1,
                     32,
                     6,
                     std::nullopt,
                     {},
                     {4, 5}});
    TestImage endsEarly = withSections({{"kernel", 8}, {"model.dlm", 32}, {"rootfs", 16}});
    endsEarly.endNames = false;
    cases.push_back({"NameListEndsEarly", endsEarly, 1, 32, 2, 2, {}});
    TestImage countPastTable = withSections({{"kernel", 8}, {"model.dlm", 32}});
    countPastTable.sectionCount = 200;
    cases.push_back({"CountRunsPastTheTable", countPastTable, 1, 32, 2, 2, {}});
    // The image ends inside its last section, with its table right after the cut.
    TestImage cut = withSections({{"kernel", 40}, {"model.dlm", 4096}});
    cut.dataCut = 4000;
    cases.push_back({"TruncatedModelSectionHasRoomUpToTheTable", cut, 1, 96, 2, std::nullopt, {1}});
    TestImage highBytes = withSections({{"k\xc3\xa9rn\xff\x01", 8}, {"model.dlm", 16}});
    cases.push_back({"NamesWithHighBytes", highBytes, 1, 16, 2, std::nullopt, {}});
    // Names far longer than a read window, crossing the table's fixed part, the window's
    // edges and one another; the window grows for them, and a name misplaced by a byte
    // reads differently.
    TestImage longNames = withSections({{patternedName(70000, 1), 8},
                                        {patternedName(5, 2), 4, 0x00},
                                        {patternedName(140001, 3), 8},
                                        {patternedName(65535, 4), 8},
                                        {patternedName(300000, 5), 8},
                                        {"model.dlm", 16}});
    cases.push_back({"NamesLongerThanAWindow", longNames, 5, 16, 6, std::nullopt, {}});
    TestImage longUnended = longNames;
    longUnended.endNames = false;
    longUnended.sections.back().name = patternedName(100000, 6);
    cases.push_back({"LongNameListEndsEarly", longUnended, std::nullopt, 0, 5, 5, {}});
    return cases;
}

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, ReportsEveryEntryWhereTheImagePutsIt) {
    const ListingCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("boot.img");
    writeImage(path, c.image);
    const auto before = readFile(path);
    const ImageLayout layout = layOut(c.image);

    // Checked on a copy that outlives the listing it was made from: it sees its own names.
    SectionListing listing;
    Outcome report;
    {
        SectionListing read;
        report = listSections(path.c_str(), read);
        listing = read;
    }
    ASSERT_EQ(report.reason, Reason::ok) << reasonName(report.reason);
    EXPECT_EQ(readFile(path), before);

    EXPECT_EQ(listing.imageLength, layout.length);
    EXPECT_EQ(listing.headerLength, 24u);
    EXPECT_EQ(listing.tableOffset, layout.tableOffset);
    EXPECT_EQ(listing.tableLength, layout.table.size());
    EXPECT_EQ(listing.formatByte, 3u);
    EXPECT_EQ(listing.sectionCount, c.image.sectionCount.value_or(c.image.sections.size()));
    EXPECT_EQ(listing.modelSection, c.modelSection);
    EXPECT_EQ(listing.secondModelSection,
              c.repeats.empty() ? std::nullopt : std::optional<std::size_t>(c.repeats.front()));
    EXPECT_EQ(listing.modelRoom, c.modelRoom);
    EXPECT_EQ(listing.problem.has_value(), c.problemAt.has_value());
    if (c.problemAt) {
        EXPECT_NE(listing.problem->find("entry " + std::to_string(*c.problemAt)), std::string::npos)
            << *listing.problem;
    }

    ASSERT_EQ(listing.sections.size(), c.entriesRead);
    for (std::size_t i = 0; i < listing.sections.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const ListedSection& s = listing.sections[i];
        const TestSection& built = c.image.sections[i];
        EXPECT_EQ(s.index, i);
        EXPECT_EQ(s.name, built.name);
        EXPECT_EQ(s.flags, built.flags);
        EXPECT_EQ(s.length, built.length);
        EXPECT_EQ(s.stored, layout.sectionStarts[i] != 0);
        EXPECT_EQ(s.offset, s.stored ? std::optional<std::uint64_t>(layout.sectionStarts[i]) : std::nullopt);
        EXPECT_EQ(s.isModelSection, c.modelSection == i);
        EXPECT_EQ(s.repeatsModelName, std::find(c.repeats.begin(), c.repeats.end(), i) != c.repeats.end());
        const bool truncated = std::find(c.truncated.begin(), c.truncated.end(), i) != c.truncated.end();
        EXPECT_EQ(s.truncated, truncated);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Listing, testing::ValuesIn(listingCases()),
                         [](const auto& info) { return info.param.name; });

// The entries one walk gives, each with its name copied.
struct Walked {
    Outcome outcome;
    std::vector<ListedSection> sections;
    std::vector<std::string> names;
};

Walked walkWith(ImageLister& lister) {
    Walked walked;
    walked.outcome = lister.walk([&](const ListedSection& s) {
        walked.sections.push_back(s);
        walked.names.emplace_back(s.name);
    });
    return walked;
}

// A window of a few bytes: the names of a table past its fixed part are read through
// it, each held whole from where it begins, whichever edge of the window a name, its
// zero byte or a byte that is not plain falls on.
struct WindowCase {
    std::string name;
    std::size_t window;
    bool endNames;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class ListingWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ListingWindow, HoldsEveryNameWholeWhereverItsEdgesFall) {
    const WindowCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("boot.img");
    // Shifted a byte at a time past every place in the window and around it (in a
    // vector's step of the scan, for a window larger than that); the first name begins in
    // the table's fixed part and runs past it.
    for (std::size_t shift = 0; shift <= std::min<std::size_t>(c.window, 130) + 2; ++shift) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        TestImage image;
        image.sections = {{patternedName(4100 + shift, 1), 8},
                          {"model.dlm", 16},
                          {"", 4, 0x00},
                          {patternedName(130, 2) + "\\", 8},
                          {"k\xc3\xa9rn\xff\x01", 8},
                          {patternedName(2 * c.window + 3, 3), 8},
                          {"x", 8},
                          {patternedName(c.window, 4), 8}};
        image.endNames = c.endNames;
        writeImage(path, image);

        ImageLister lister(c.window);
        ASSERT_TRUE(lister.open(path.c_str()).ok());
        const Walked walked = walkWith(lister);
        ASSERT_TRUE(walked.outcome.ok()) << reasonName(walked.outcome.reason);
        const std::size_t read = c.endNames ? image.sections.size() : image.sections.size() - 1;
        ASSERT_EQ(walked.names.size(), read);
        for (std::size_t i = 0; i < read; ++i) {
            EXPECT_EQ(walked.names[i], image.sections[i].name) << i;
            EXPECT_EQ(walked.sections[i].plainName, plainPrefix(walked.names[i]) == walked.names[i].size()) << i;
        }
        EXPECT_EQ(lister.listing().modelSection, std::optional<std::size_t>(1));
        EXPECT_EQ(lister.listing().problem.has_value(), !c.endNames);
        if (!c.endNames) {
            EXPECT_NE(lister.listing().problem->find("entry 7"), std::string::npos);
        }

        // A second walk of the same lister, through the window the first one made, gives
        // the same.
        const Walked again = walkWith(lister);
        EXPECT_EQ(again.names, walked.names);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, ListingWindow,
                         testing::Values(WindowCase{"OneByte", 1, true}, WindowCase{"FiveBytes", 5, true},
                                         WindowCase{"AVectorBlock", 128, true},
                                         WindowCase{"TableEndsMidNameInAByte", 1, false},
                                         WindowCase{"TableEndsMidNameInABlock", 128, false},
                                         WindowCase{"TableEndsMidNameInTheDefault", ImageLister::window, false}),
                         [](const auto& info) { return info.param.name; });

// The scan that finds a name's end tells a plain name from any other: every byte that is
// not plain ASCII is found at every place within a step of the scan and around it.
TEST(Listing, FindsEveryByteThatIsNotPlainAtEveryPlace) {
    ScratchDir dir;
    const std::string path = dir.path("boot.img");
    const std::vector<std::string> odd = {"\x01", "\x1f", "\\", "\x7f", "\x80", "\xff", "\xc3\xa9", " ", "~"};
    for (const std::string& bytes : odd) {
        for (std::size_t first = 0; first < 300; first += 150) {
            SCOPED_TRACE(displayName(bytes) + " from " + std::to_string(first));
            TestImage image;
            for (std::size_t at = first; at < first + 150; ++at) {
                image.sections.push_back({patternedName(at, at) + bytes + patternedName(300 - at, at), 8});
            }
            writeImage(path, image);
            ImageLister lister;
            ASSERT_TRUE(lister.open(path.c_str()).ok());
            const Walked walked = walkWith(lister);
            ASSERT_TRUE(walked.outcome.ok());
            ASSERT_EQ(walked.names.size(), image.sections.size());
            const bool plain = plainPrefix(bytes) == bytes.size();
            for (std::size_t i = 0; i < walked.names.size(); ++i) {
                EXPECT_EQ(walked.names[i], image.sections[i].name);
                EXPECT_EQ(walked.sections[i].plainName, plain) << "at " << first + i;
            }
        }
    }
}

// Every read of a walk failed in turn: the walk gives the entries before the one whose
// name needed that read, and no other, then refuses with the read's errno, however late
// in the table; once every read has been made, the walk is done.
TEST(Listing, ARefusalFoundLateGivesOnlyTheEntriesBeforeIt) {
    ScratchDir dir;
    const std::string path = dir.path("boot.img");
    TestImage image;
    for (std::size_t i = 0; i < 12; ++i) image.sections.push_back({patternedName(3000 + 500 * i, i), 8});
    writeImage(path, image);
    std::size_t lastEntry = 0;
    for (long at = 0;; ++at) {
        SCOPED_TRACE("read " + std::to_string(at));
        ImageLister lister(4096);
        ASSERT_TRUE(lister.open(path.c_str()).ok());
        Walked walked;
        {
            const injection::Injected failing(injection::failing(at, EIO, {injection::Call::read}));
            walked = walkWith(lister);
        }
        if (walked.outcome.ok()) {
            EXPECT_EQ(walked.names.size(), image.sections.size());
            break;
        }
        EXPECT_EQ(walked.outcome.reason, Reason::tableUnreadable);
        EXPECT_EQ(walked.outcome.systemError, EIO);
        EXPECT_EQ(walked.names.size(), walked.outcome.entryIndex);
        EXPECT_GE(walked.outcome.entryIndex, lastEntry);
        lastEntry = walked.outcome.entryIndex;
        for (std::size_t i = 0; i < walked.names.size(); ++i) EXPECT_EQ(walked.names[i], image.sections[i].name);
        ASSERT_LT(at, 100);
    }
    EXPECT_GT(lastEntry, image.sections.size() / 2);  // the last reads are late in the table
}

// The instantiated suite is registered as Images/Listing, so this plain Listing test does not
// clash with it.
TEST(Listing, RefusesWhatIsNoImageAsAGraftWould) {
    ScratchDir dir;
    const std::string path = dir.path("notes.txt");
    writeFile(path, std::vector<std::uint8_t>(100, 'x'));
    SectionListing listing;
    EXPECT_EQ(listSections(path.c_str(), listing).reason, Reason::notAnImage);
    // A refusal must leave no sections in the caller's listing.
    EXPECT_TRUE(listing.sections.empty());
    const std::string missing = dir.path("missing.img");
    const Outcome report = listSections(missing.c_str(), listing);
    EXPECT_EQ(report.reason, Reason::imageUnopenableToRead);
    EXPECT_EQ(report.systemError, ENOENT);
}

TEST(DisplayName, KeepsUtf8AndEscapesEverythingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"model.dlm", "model.dlm"},
        {"k\xc3\xa9rnel \xe2\x82\xac \xf0\x9f\x98\x80", "k\xc3\xa9rnel \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a\\xffb"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                    // a sequence cut short
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const auto& [bytes, shown] : cases) {
        EXPECT_EQ(displayName(bytes), shown) << shown;
        EXPECT_EQ(displayWidth(bytes),
                  displayName(bytes).size() -
                      (shown.size() -
                       std::count_if(shown.begin(), shown.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; })))
            << shown;
    }
}

// Plain text is tested a block of 256 bytes at a time: every byte that must be escaped or
// that begins a longer sequence is found at every place within a block, and around it.
TEST(DisplayName, FindsEveryByteToEscapeAtEveryPlaceInAWord) {
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"\x01", "\\x01"},
        {"\x1f", "\\x1f"},
        {"\\", "\\x5c"},
        {"\x7f", "\\x7f"},
        {"\xc2\x85", "\\xc2\\x85"},           // a C1 control
        {"\xe2\x80\xae", "\\xe2\\x80\\xae"},  // right-to-left override, U+202E
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},  // left-to-right isolate, U+2066
        {"\xe2\x80\x8b", "\\xe2\\x80\\x8b"},  // zero-width space, U+200B
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},  // zero-width no-break space, U+FEFF
        {"\xd8\x9c", "\\xd8\\x9c"},           // Arabic letter mark, U+061C
        {"\xe2\x80\x90", "\xe2\x80\x90"},     // a hyphen, U+2010, shown
        {"\xff", "\\xff"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [bytes, shown] : odd) {
        for (std::size_t at = 0; at < 530; ++at) {
            const std::string before(at, 'a'), after(540 - at, 'z');
            EXPECT_EQ(displayName(before + bytes + after), before + shown + after) << shown << " at " << at;
            EXPECT_EQ(displayWidth(before + bytes + after),
                      at + (shown.size() == bytes.size() ? 1 : shown.size()) + after.size())
                << shown << " at " << at;
        }
    }
    EXPECT_EQ(displayName(std::string(512, ' ') + "~"), std::string(512, ' ') + "~");
}

}  // namespace
