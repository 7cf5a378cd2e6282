// Journals left by 0.3.x, which found a journal by its name beside the image alone (and,
// for a file of several names, by a mark holding the journal's path): an explicit recovery
// still finishes them, under 0.3.x's rule of whom a journal is trusted from; and what an
// atomic graft cut off before it set its mark left is removed by the next recovery.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/graft.h"
#include "image/image.h"
#include "image/journal/format.h"
#include "image/journal/mark.h"
#include "image_builder.h"
#include "scratch_dir.h"
#include "unfinished.h"

namespace {

using namespace imagegraft;
using Bytes8 = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// An image torn by an atomic graft cut off after it wrote the model: the first 4 KiB block
// of the region holds its old bytes again, the others their new ones.
class Torn {
    ScratchDir dir_;

public:
    Torn() {
        TestImage image;
        image.sections = {{"kernel", 4000}, {"model.dlm", 3 * 4096}, {"rootfs", 64}};
        writeImage(image_, image);
        old_ = readFile(image_);
        const ImageLayout layout = layOut(image);
        start_ = layout.sectionStarts[1];
        const Bytes8 model = patternBytes(2 * 4096 + 100, 0x3c);
        writeFile(model_, model);
        leaveUnfinished(image_, model_);
        Bytes8 now = readFile(image_);
        const std::uint64_t blockEnd = (start_ / 4096 + 1) * 4096;
        std::copy(old_.begin() + static_cast<long>(start_), old_.begin() + static_cast<long>(blockEnd),
                  now.begin() + static_cast<long>(start_));
        writeFile(image_, now);
        torn_ = now;
    }

    // The journal as 0.3.x made it: version 2, with no mark on the image, or with
    // 0.3.x's mark, the journal's absolute path.
    void makeLegacy(bool withMark) const {
        Bytes8 journal = readFile(journal_);
        HeaderBytes header{};
        std::copy_n(journal.begin(), header.size(), header.begin());
        auto parsed = parseHeader(header);
        ASSERT_TRUE(parsed);
        parsed->version = legacyJournalVersion;
        header = headerBytes(*parsed);
        std::copy(header.begin(), header.end(), journal.begin());
        writeFile(journal_, journal);
        ASSERT_EQ(::removexattr(image_.c_str(), markAttribute), 0);
        if (withMark) {
            const std::string path = fs::absolute(journal_).string();
            ASSERT_EQ(::setxattr(image_.c_str(), markAttribute, path.data(), path.size(), 0), 0);
        }
    }

    std::string image_ = dir_.path("boot.img");
    std::string model_ = dir_.path("model.dlm");
    std::string journal_ = usualJournalPath(image_);
    Bytes8 old_, torn_;
    std::uint64_t start_ = 0;
};

bool hasMark(const std::string& path) { return ::getxattr(path.c_str(), markAttribute, nullptr, 0) >= 0; }

TEST(LegacyJournal, OnlyAnExplicitRecoveryFinishesIt) {
    for (const bool withMark : {false, true}) {
        SCOPED_TRACE(withMark ? "with 0.3.x's mark" : "beside the image alone");
        const Torn torn;
        torn.makeLegacy(withMark);
        ASSERT_NE(readFile(torn.image_), torn.old_);
        // No mark of this version: an opening sees no unfinished graft; 0.3.x's mark is one
        // it cannot read, and it refuses.
        OpenedImage opened;
        const Outcome listed = openImage(torn.image_.c_str(), ImageAccess::read, opened);
        EXPECT_EQ(listed.reason, withMark ? Reason::markDamaged : Reason::ok);
        opened = OpenedImage();
        EXPECT_EQ(readFile(torn.image_), torn.torn_);

        const Outcome recovered = recoverUnfinished(torn.image_.c_str());
        ASSERT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, torn.image_);
        EXPECT_EQ(recovered.recovery, Recovery::rolledBack);
        EXPECT_EQ(readFile(torn.image_), torn.old_);
        EXPECT_FALSE(fs::exists(torn.journal_));
        EXPECT_FALSE(hasMark(torn.image_));
    }
}

// 0.3.x trusted a journal owned by root, the image's owner or the caller, and no more
// writable than the image: one writable by others, which anyone could have made so, is
// never applied, and never blocks: it is passed over, as 0.3.x passed it over.
TEST(LegacyJournal, OneWritableByOthersIsPassedOver) {
    const Torn torn;
    torn.makeLegacy(false);
    ASSERT_EQ(::chmod(torn.journal_.c_str(), 0666), 0);
    const Outcome recovered = recoverUnfinished(torn.image_.c_str());
    EXPECT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, torn.image_);
    EXPECT_EQ(recovered.recovery, Recovery::none);
    EXPECT_EQ(readFile(torn.image_), torn.torn_);
    EXPECT_TRUE(fs::exists(torn.journal_));
}

// A graft cut off before it set its mark leaves a journal that no mark names: the image
// was never written, no opening looks at the journal, and recovery removes it.
TEST(LeftJournal, AJournalNoMarkNamesIsRemovedByRecoveryAndNeverApplied) {
    const Torn torn;
    ASSERT_EQ(::removexattr(torn.image_.c_str(), markAttribute), 0);
    writeFile(torn.image_, torn.old_);
    OpenedImage opened;
    const Outcome listed = openImage(torn.image_.c_str(), ImageAccess::graft, opened);
    EXPECT_TRUE(listed.ok());
    EXPECT_EQ(listed.recovery, Recovery::none);
    opened = OpenedImage();
    EXPECT_TRUE(fs::exists(torn.journal_));

    const Outcome recovered = recoverUnfinished(torn.image_.c_str());
    EXPECT_TRUE(recovered.ok());
    EXPECT_EQ(recovered.recovery, Recovery::none);
    EXPECT_FALSE(fs::exists(torn.journal_));
    EXPECT_EQ(readFile(torn.image_), torn.old_);
}

}  // namespace
