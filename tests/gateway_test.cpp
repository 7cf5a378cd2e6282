// The gateway, loaded as a host loads it (dlopen, then mexFunction) with the stand-in
// host providing the host operations.

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "image/graft.h"
#include "image/outcome.h"
#include "image/posix_file.h"
#include "image_builder.h"
#include "module.h"
#include "scratch_dir.h"
#include "standin.h"
#include "unfinished.h"

// The host's interrupt, as GNU Octave exports it: the count, which set asks a call that
// waits to stop, and the call that handles a pending interrupt by throwing the host's
// interrupt exception (here, HostInterrupt).
struct HostInterrupt {};

extern "C" {
// The tests set this to 1 to ask for a stop and put it back to 0 themselves. extern "C" keeps the
// name unmangled and the default visibility keeps it exported even in a build that hides symbols,
// so that it can be found by name at run time.
__attribute__((visibility("default"))) volatile std::sig_atomic_t octave_interrupt_state = 0;
// The handler below leaves this flag alone. The interrupt test sets it to 1 and expects 0 after
// the call, so the clearing has to come from the call under test.
__attribute__((visibility("default"))) volatile std::sig_atomic_t octave_signal_caught = 0;
__attribute__((visibility("default"))) void octave_handle_signal() {
    // Only a positive count throws. It becomes -1 before the throw, so a second call finds nothing
    // pending and returns normally.
    if (octave_interrupt_state > 0) {
        octave_interrupt_state = -1;
        throw HostInterrupt{};
    }
}
}

namespace {

using imagegraft::Hint;
using imagegraft::Operation;
using imagegraft::Reason;

// The modules say what the core says, and their own hint after it: their words are
// checked against the core's own wording (tests/outcome_test.cpp checks those).
imagegraft::Outcome outcomeOf(Reason reason, int error = 0) {
    // The fields not set here keep their defaults. An error of 0 stands for a reason without a
    // system error behind it.
    imagegraft::Outcome outcome;
    outcome.reason = reason;
    outcome.systemError = error;
    return outcome;
}
using Entry = void (*)(int, mxArray*[], int, const mxArray*[]);

// RTLD_NOW resolves every function the module needs at load, so a missing one fails here and not
// in the middle of a call. RTLD_LOCAL keeps each module's symbols to itself, which matters because
// they all export the same name, mexFunction. The module is never closed, so the entry stays valid
// for the whole run. A failed load is recorded as a test failure and gives a null entry, which
// callers must check before calling it.
Entry loadModule(const char* path) {
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        ADD_FAILURE() << ::dlerror();
        return Entry{};
    }
    // dlsym looks in this one handle, so it finds this module's own mexFunction. If the name is
    // absent the result is null, as for a failed load, but no failure is recorded here.
    return reinterpret_cast<Entry>(::dlsym(module, "mexFunction"));
}

// The static makes the load happen once, on the first call. Later calls get the same entry, and a
// null one is kept too, so a failed load is not tried again.
Entry loadGateway() {
    static const Entry entry = loadModule(IMAGEGRAFT_STANDIN_MODULE);
    return entry;
}

Entry loadSections() {
    static const Entry entry = loadModule(IMAGEGRAFT_SECTIONS_STANDIN_MODULE);
    return entry;
}

Entry loadExtract() {
    static const Entry entry = loadModule(IMAGEGRAFT_EXTRACT_STANDIN_MODULE);
    return entry;
}

Entry loadCheck() {
    static const Entry entry = loadModule(IMAGEGRAFT_CHECK_STANDIN_MODULE);
    return entry;
}

Entry loadAtomic() {
    static const Entry entry = loadModule(IMAGEGRAFT_ATOMIC_STANDIN_MODULE);
    return entry;
}

// What one call of a module left behind: either its outputs or the error it raised to the host.
struct Call {
    // Holds at least one slot, and a slot stays null when the module makes no value for it.
    std::vector<mxArray*> results;
    // Empty when the call returned normally, so tests check it before they look at the results.
    std::optional<standin::HostError> error;
};

// Calls a module as the host would and turns a raised host error into a value. Only HostError is
// caught; anything else, such as HostInterrupt, passes through to the caller and the results are
// lost with it.
Call call(int resultCount, std::vector<const mxArray*> arguments, Entry entry = loadGateway()) {
    Call out;
    // By the MEX convention a function may fill the first output even when none is asked for, so a
    // count of 0 still gets one slot. A call with 3 outputs gets three slots, a call with 0 or 1
    // gets one.
    out.results.assign(static_cast<std::size_t>(std::max(resultCount, 1)), nullptr);
    try {
        entry(resultCount, out.results.data(), static_cast<int>(arguments.size()), arguments.data());
    } catch (const standin::HostError& error) {
        out.error = error;
    }
    return out;
}

// Gives each test a fresh image and its bytes before any call. The model section has 32 bytes of
// room and starts at byte 88, after the 24 bytes of header and the 64 of "boot"; the sums 24 + 64
// in the tests are that offset.
class Gateway : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(loadGateway(), nullptr);
        standin::reset();
        TestImage image;
        image.sections = {{"boot", 64}, {"model.dlm", 32}, {"rootfs", 16}};
        before_ = buildImage(image);
        writeFile(imagePath(), before_);
    }
    void TearDown() override { standin::reset(); }

    std::string imagePath() const { return dir_.path("boot.img"); }
    std::vector<std::uint8_t> imageBytes() const { return readFile(imagePath()); }
    // The whole file is compared, not just the section. A model of 20 bytes replaces bytes 88 to
    // 107; the other 12 bytes of the section, the sections around it and the table must be as they
    // were, so a graft neither pads nor moves anything. The model must fit the section, or the
    // copy would overwrite the expected bytes of its neighbours.
    void expectGrafted(const std::vector<std::uint8_t>& model) const {
        auto expected = before_;
        std::copy(model.begin(), model.end(), expected.begin() + 24 + 64);
        EXPECT_EQ(imageBytes(), expected);
    }

    ScratchDir dir_;
    // The image as built, both the baseline for comparisons and what tests write back to start
    // again from an ungrafted image.
    std::vector<std::uint8_t> before_;
};

TEST_F(Gateway, WrongArgumentCountRaisesExactTextBeforeReadingArguments) {
    const auto* text = standin::text(imagePath());
    // The counts 0, 1 and 3 lie on both sides of the right one, 2.
    for (std::vector<const mxArray*> arguments : {std::vector<const mxArray*>{}, {text}, {text, text, text}}) {
        const Call result = call(0, arguments);
        ASSERT_TRUE(result.error) << arguments.size() << " arguments";
        EXPECT_EQ(result.error->message, "Function 'imagegraft' needs 2 arguments\n");
        EXPECT_EQ(result.error->id, "");
    }
    // Not one argument may have been looked at: the count is judged first, so a wrong call is
    // answered the same way whatever its arguments hold.
    EXPECT_EQ(standin::argumentReads(), 0u);
    EXPECT_EQ(imageBytes(), before_);
}

// Where the model file is put, and the model name the caller gives for it.
struct ModelName {
    std::string file;
    std::string name;
};

// The suffix is added even to a name that already ends in it, so "abc.dlm" means the file
// "abc.dlm.dlm", and the empty name means the file ".dlm".
TEST_F(Gateway, AppendsDlmToTheModelName) {
    const auto model = patternBytes(20, 9);
    // The model names in this test are relative, so the working directory has to be the scratch
    // folder. The member's initializer records the old directory before the constructor body
    // changes it, and the destructor goes back even when an ASSERT leaves the test early, so later
    // tests are not affected.
    struct InDirectory {
        std::filesystem::path before = std::filesystem::current_path();
        explicit InDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~InDirectory() { std::filesystem::current_path(before); }
    } inScratch(dir_.root());
    for (const ModelName& m : {ModelName{"abc.dlm", "abc"}, ModelName{"abc.dlm.dlm", "abc.dlm"}, ModelName{".dlm", ""},
                               ModelName{"sub/net.dlm", "sub/net"}}) {
        SCOPED_TRACE(m.file);
        // Each round starts from the ungrafted image; otherwise the graft of the round before,
        // which writes the same model, would hide one that did nothing.
        writeFile(imagePath(), before_);
        std::filesystem::create_directories(dir_.root() / "sub");
        writeFile(dir_.path(m.file), model);
        const Call result = call(1, {standin::text(imagePath()), standin::text(m.name)});
        // A file left behind could satisfy the next round wrongly: with "abc.dlm" still there, a
        // module that did not append the suffix would find a model for the name "abc.dlm".
        std::filesystem::remove(dir_.path(m.file));
        ASSERT_FALSE(result.error) << result.error->message;
        EXPECT_TRUE(standin::logicalValue(result.results[0]));
        expectGrafted(model);
    }
}

TEST_F(Gateway, HoldsAPathOfAThousandCharacters) {
    // Each round adds a slash and a folder of 200 characters until the path has at least 1000. The
    // length comes from many folders because a single name is limited to 255 bytes on the usual
    // Linux file systems.
    std::filesystem::path deep = dir_.root();
    while (deep.string().size() < 1000) deep /= std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const std::string image = (deep / "boot.img").string();
    const std::string model = (deep / std::string(150, 'm')).string();
    ASSERT_GT(image.size(), 1000u);
    writeFile(image, before_);
    writeFile(model + ".dlm", patternBytes(20, 9));
    const Call result = call(2, {standin::text(image), standin::text(model)});
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_TRUE(standin::logicalValue(result.results[0]));
    EXPECT_EQ(standin::textValue(result.results[1]), "");
}

// Past the system's limit on a path (PATH_MAX, 4096 bytes on Linux) the system refuses
// the name: a refusal that says so, not an error or a crash.
TEST_F(Gateway, RefusesAPathLongerThanTheSystemTakes) {
    // The folders are never created, since a path of 5000 characters could not be passed to the
    // system whole. The text looked for below is the system's own wording for ENAMETOOLONG.
    std::filesystem::path deep = dir_.root();
    while (deep.string().size() < 5000) deep /= std::string(200, 'd');
    const std::string image = (deep / "boot.img").string();
    const Call result = call(2, {standin::text(image), standin::text("net")});
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_FALSE(standin::logicalValue(result.results[0]));
    EXPECT_NE(standin::textValue(result.results[1]).find("File name too long"), std::string::npos)
        << standin::textValue(result.results[1]);
}

// One kind of value that is not acceptable as a path, with the identifier it must raise.
struct BadArgument {
    std::string name;
    std::function<mxArray*()> make;
    std::string id;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadArgument. Without it, failures would show the struct as raw bytes.
void PrintTo(const BadArgument& b, std::ostream* out) { *out << b.name; }

class GatewayBadArgument : public Gateway, public testing::WithParamInterface<BadArgument> {};

// The other argument is good in both rounds and the model file exists, so the error can only come
// from the bad value, and a check that let it through could show up as a changed image.
TEST_P(GatewayBadArgument, RaisesAnErrorNamingTheArgument) {
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    const std::string model = dir_.path("net");
    // The position counts from 1, as the message does: a bad image is "(argument 1)" and a bad
    // model "(argument 2)".
    for (int position : {1, 2}) {
        SCOPED_TRACE(position);
        mxArray* bad = GetParam().make();
        const Call result =
            position == 1 ? call(0, {bad, standin::text(model)}) : call(0, {standin::text(imagePath()), bad});
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->id, GetParam().id);
        EXPECT_NE(result.error->message.find("(argument " + std::to_string(position) + ")"), std::string::npos)
            << result.error->message;
    }
    EXPECT_EQ(imageBytes(), before_);
}

// Text means a single row of characters: two rows, a column and a three-dimensional array are all
// refused, as are values of other types. The zero character gets its own identifier. Its string is
// built with an explicit length of 9, because a plain literal would end at the zero and give just
// "boot". The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GatewayBadArgument,
    testing::Values(
        BadArgument{"Number", [] { return standin::number(3); }, "imagegraft:notText"},
        BadArgument{"EmptyNumber", [] { return standin::emptyNumber(); }, "imagegraft:notText"},
        BadArgument{"Logical", [] { return standin::logical(true); }, "imagegraft:notText"},
        BadArgument{"Cell", [] { return standin::cell(); }, "imagegraft:notText"},
        BadArgument{"Struct", [] { return standin::structure(); }, "imagegraft:notText"},
        BadArgument{"TwoRowChars", [] { return standin::charMatrix(2, 3, "abcdef"); }, "imagegraft:notText"},
        BadArgument{"ColumnOfChars", [] { return standin::charMatrix(3, 1, "abc"); }, "imagegraft:notText"},
        BadArgument{"ThreeDimensionalChars", [] { return standin::charArray3(1, 2, 2); }, "imagegraft:notText"},
        BadArgument{"ZeroCharacter", [] { return standin::text(std::string("boot\0.img", 9)); },
                    "imagegraft:zeroInText"}),
    [](const testing::TestParamInfo<BadArgument>& info) { return info.param.name; });

TEST_F(Gateway, ReportsGraftAndRefusalThroughOutputs) {
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    // One byte more than the 32 the model section holds, the smallest model that does not fit.
    writeFile(dir_.path("big.dlm"), patternBytes(33, 9));

    Call refused = call(2, {standin::text(imagePath()), standin::text(dir_.path("big"))});
    ASSERT_FALSE(refused.error);
    ASSERT_TRUE(standin::isLogical(refused.results[0]));
    EXPECT_FALSE(standin::logicalValue(refused.results[0]));
    // The expected message is not written out but made from the core's own check of the same two
    // files, worded as a graft. The module must therefore find the same reason as the core and
    // word it the same way.
    EXPECT_EQ(standin::textValue(refused.results[1]),
              hostRefusal(imagegraft::checkGraft(imagePath().c_str(), dir_.path("big.dlm").c_str()), Operation::graft,
                          imagePath(), dir_.path("big.dlm")));
    EXPECT_EQ(imageBytes(), before_);

    Call one = call(1, {standin::text(imagePath()), standin::text(dir_.path("big"))});
    EXPECT_FALSE(standin::logicalValue(one.results[0]));

    // The third output names the kind of refusal, empty after a graft.
    const Call withId = call(3, {standin::text(imagePath()), standin::text(dir_.path("big"))});
    ASSERT_FALSE(withId.error);
    EXPECT_EQ(standin::textValue(withId.results[2]), "imagegraft:modelTooLarge");
    const Call missing = call(3, {standin::text(imagePath()), standin::text(dir_.path("none"))});
    EXPECT_EQ(standin::textValue(missing.results[2]), "imagegraft:modelUnopenable");
    EXPECT_EQ(imageBytes(), before_);

    // The refusals above left the image untouched, so this graft still starts from the original
    // bytes.
    Call grafted = call(3, {standin::text(imagePath()), standin::text(dir_.path("net"))});
    ASSERT_FALSE(grafted.error);
    EXPECT_TRUE(standin::logicalValue(grafted.results[0]));
    EXPECT_EQ(standin::textValue(grafted.results[1]), "");
    EXPECT_EQ(standin::textValue(grafted.results[2]), "");
    expectGrafted(patternBytes(20, 9));
    // A caller that takes outputs learns of a refusal from them alone, so the refused calls above
    // must not have warned either.
    EXPECT_TRUE(standin::warnings().empty());
}

// An image with a second stored section named "model.dlm": imagegraft_check and
// imagegraft_atomic warn once (imagegraft:secondSection) that the first is the one
// meant, in the core's words, and graft into the first; imagegraft answers as it always
// did, and warns of nothing.
TEST_F(Gateway, CheckAndAtomicWarnOfASecondModelSection) {
    ASSERT_NE(loadCheck(), nullptr);
    ASSERT_NE(loadAtomic(), nullptr);
    TestImage twice;
    twice.sections = {{"boot", 64}, {"model.dlm", 32}, {"rootfs", 16}, {"model.dlm", 48}};
    // The two sections named "model.dlm" are entries 1 and 3, counted from 0. They differ in room,
    // 32 and 48 bytes.
    const auto before = buildImage(twice);
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    // One module and what it is expected to do; the operation matters because the note's wording
    // depends on it.
    struct Module {
        const char* name;
        Entry entry;
        Operation operation;
        bool warns;
    };
    for (const Module& module : {Module{"imagegraft_check", loadCheck(), Operation::check, true},
                                 Module{"imagegraft_atomic", loadAtomic(), Operation::graft, true},
                                 Module{"imagegraft", loadGateway(), Operation::graft, false}}) {
        SCOPED_TRACE(module.name);
        // Every round starts from the ungrafted image, since two of the three modules write to it.
        writeFile(imagePath(), before);
        // The core's own answer supplies the expected note, and its secondEntry must be 3, the
        // index of the later section of that name.
        const imagegraft::Outcome found = imagegraft::checkGraft(imagePath().c_str(), dir_.path("net.dlm").c_str());
        ASSERT_EQ(found.secondEntry, 3u);
        // Drops the warnings of the round before, so the count of exactly one belongs to this
        // module. The arguments are made after it, since a reset frees them.
        standin::reset();
        const Call result = call(3, {standin::text(imagePath()), standin::text(dir_.path("net"))}, module.entry);
        ASSERT_FALSE(result.error) << result.error->message;
        EXPECT_TRUE(standin::logicalValue(result.results[0])) << standin::textValue(result.results[1]);
        EXPECT_EQ(standin::textValue(result.results[2]), "");
        if (!module.warns) {
            EXPECT_TRUE(standin::warnings().empty());
            continue;
        }
        ASSERT_EQ(standin::warnings().size(), 1u);
        EXPECT_EQ(standin::warnings()[0].id, "imagegraft:secondSection");
        EXPECT_EQ(standin::warnings()[0].message, imagegraft::secondSectionNote(found, module.operation, imagePath()));
    }
    // The image holds what the last round left, the graft made by imagegraft. The model's 20 bytes
    // are at the first section, from byte 88, and the rest, with the second section of that name,
    // is as built.
    auto grafted = before;
    const auto model = patternBytes(20, 9);
    std::copy(model.begin(), model.end(), grafted.begin() + 24 + 64);
    EXPECT_EQ(imageBytes(), grafted);
}

TEST_F(Gateway, WithoutOutputsWarnsOnRefusalOnly) {
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    Call grafted = call(0, {standin::text(imagePath()), standin::text(dir_.path("net"))});
    ASSERT_FALSE(grafted.error);
    // The slot exists even for 0 outputs, so a value put there uninvited would be seen. A host
    // would take such a value as the call's answer.
    EXPECT_EQ(grafted.results[0], nullptr);
    EXPECT_TRUE(standin::warnings().empty());

    Call refused = call(0, {standin::text(imagePath()), standin::text(dir_.path("none"))});
    ASSERT_FALSE(refused.error);
    EXPECT_EQ(refused.results[0], nullptr);
    // With no output to carry it, the refusal becomes one warning, while the call still returns
    // without an error.
    ASSERT_EQ(standin::warnings().size(), 1u);
    EXPECT_EQ(standin::warnings()[0].id, "imagegraft:refused");
    // The warning names the file that was looked for, with the suffix added, and not the name as
    // the caller gave it.
    EXPECT_NE(standin::warnings()[0].message.find("none.dlm"), std::string::npos);
}

// A model named with ".dlm", whose file with ".dlm" appended is not there: imagegraft says
// it in the core's words alone, as it always has; imagegraft_check, in each form, and
// imagegraft_atomic add that the name is given without ".dlm". A name without it gets
// no hint from any.
TEST_F(Gateway, OnlyTheOtherModulesHintThatDlmIsAppended) {
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    // One way to call a module. The options are passed as further text arguments after the image
    // and the model, and the operation selects the wording expected of the refusal.
    struct Case {
        const char* module;
        Entry entry;
        std::vector<std::string> options;
        Operation operation;
        bool hinted;
    };
    for (const Case& c : {Case{"imagegraft", loadGateway(), {}, Operation::graft, false},
                          Case{"imagegraft_check", loadCheck(), {}, Operation::check, true},
                          Case{"imagegraft_check verify", loadCheck(), {"verify"}, Operation::verify, true},
                          Case{"imagegraft_atomic", loadAtomic(), {}, Operation::graft, true}}) {
        // "net.dlm" makes the module look for "net.dlm.dlm", which is missing although "net.dlm"
        // exists; "none" makes it look for "none.dlm". Both fail with ENOENT, so only the form of
        // the name can decide whether the hint appears.
        for (const std::string name : {"net.dlm", "none"}) {
            SCOPED_TRACE(std::string(c.module) + " " + name);
            std::vector<const mxArray*> arguments = {standin::text(imagePath()), standin::text(dir_.path(name))};
            for (const std::string& option : c.options) arguments.push_back(standin::text(option));
            const Call result = call(3, arguments, c.entry);
            ASSERT_FALSE(result.error) << result.error->message;
            EXPECT_EQ(standin::textValue(result.results[2]), "imagegraft:modelUnopenable");
            const auto outcome = outcomeOf(Reason::modelUnopenable, ENOENT);
            const std::string file = dir_.path(name) + ".dlm";
            const std::string hint = c.hinted && name == "net.dlm" ? " (\".dlm\" is appended to the model's name: "
                                                                     "give it without \".dlm\")"
                                                                   : "";
            // The hint about the suffix comes last, after the core's words and anything the host
            // adds for the reason.
            EXPECT_EQ(standin::textValue(result.results[1]),
                      hostRefusal(outcome, c.operation, imagePath(), file) + hint);
        }
    }
    EXPECT_EQ(imageBytes(), before_);
}

TEST_F(Gateway, PassesCallerTextThroughAsTextNotAsFormat) {
    // The name is full of printf conversions and no such file exists, so the refusal has to quote
    // it. If the message were passed on as a format, the conversions would be expanded, or read
    // arguments that are not there.
    const std::string odd = dir_.path("%s%n%d%%.img");
    // No outputs are asked for, so the message takes the path through the warning, where a format
    // string could come in.
    const Call result = call(0, {standin::text(odd), standin::text("%x%s")});
    ASSERT_FALSE(result.error);
    ASSERT_EQ(standin::warnings().size(), 1u);
    EXPECT_NE(standin::warnings()[0].message.find("'" + odd + "'"), std::string::npos)
        << standin::warnings()[0].message;
}

TEST_F(Gateway, EmptyAndOverlongTextsAreRefusalsNotErrors) {
    // Far beyond PATH_MAX, so the system itself refuses it with ENAMETOOLONG.
    const std::string overlong(100000, 'x');
    struct Case {
        std::string image, model;
        Reason reason;
        int error;
    };
    // An empty image name fails with ENOENT as any missing file does, and an empty model name
    // becomes ".dlm". In the cases with a bad image the model "net" does not exist either, yet the
    // image is what must be reported, so the image's failure comes first.
    for (const Case& c :
         {Case{"", "net", Reason::imageUnopenable, ENOENT}, Case{imagePath(), "", Reason::modelUnopenable, ENOENT},
          Case{overlong, "net", Reason::imageUnopenable, ENAMETOOLONG},
          Case{imagePath(), overlong, Reason::modelUnopenable, ENAMETOOLONG}}) {
        standin::reset();
        const Call result = call(2, {standin::text(c.image), standin::text(c.model)});
        ASSERT_FALSE(result.error) << result.error->message;
        EXPECT_FALSE(standin::logicalValue(result.results[0]));
        const std::string reason = standin::textValue(result.results[1]);
        // The comparison covers the whole message, but a failure prints just its first 200
        // characters, since the names here can be 100000 long.
        EXPECT_EQ(reason, hostRefusal(outcomeOf(c.reason, c.error), Operation::graft, c.image, c.model + ".dlm"))
            << reason.substr(0, 200);
    }
    EXPECT_EQ(imageBytes(), before_);
}

// The three outputs are the result, the message and the identifier; a fourth is an error and not a
// refusal, raised before any argument is read.
TEST_F(Gateway, RefusesMoreThanThreeOutputsBeforeReadingArguments) {
    const Call result = call(4, {standin::text(imagePath()), standin::text("net")});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->id, "imagegraft:outputs");
    EXPECT_EQ(standin::argumentReads(), 0u);
}

// Tests of the listing module. Each test writes its own image, because the layout is what they
// vary.
class Sections : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(loadSections(), nullptr);
        standin::reset();
    }
    void TearDown() override { standin::reset(); }

    Call list(int resultCount, std::vector<const mxArray*> arguments) {
        return call(resultCount, std::move(arguments), loadSections());
    }

    ScratchDir dir_;
};

// Reads a field that must hold exactly one number. A wrong value is recorded with EXPECT, because
// ASSERT cannot be used in a function that returns a value. A missing field gives -1, so the
// caller's comparison fails instead of the test crashing.
double numberField(const mxArray* array, std::size_t index, const char* name) {
    const mxArray* value = standin::field(array, index, name);
    EXPECT_TRUE(value && standin::isNumber(value) && standin::elementCount(value) == 1) << name;
    return value ? standin::numberValue(value) : -1;
}

// As for numbers, a missing field is recorded as a failure and then read as false.
bool logicalField(const mxArray* array, std::size_t index, const char* name) {
    const mxArray* value = standin::field(array, index, name);
    EXPECT_TRUE(value && standin::isLogical(value)) << name;
    return value && standin::logicalValue(value);
}

// Tells whether the field is there and holds an empty number, [], which is how the listing says
// that there is no such value. It records no failure itself, so callers wrap it in EXPECT_TRUE. A
// missing field gives false, not true.
bool emptyField(const mxArray* array, std::size_t index, const char* name) {
    const mxArray* value = standin::field(array, index, name);
    return value && standin::isNumber(value) && standin::elementCount(value) == 0;
}

TEST_F(Sections, ListsEveryEntryAndTheTableAsStructs) {
    TestImage image;
    // Entry 1 has a byte that is no printable character in its name and flags of 0, so it covers
    // both the escaping of names and an entry that is not stored. Entry 2 has flags that differ
    // from the defaults, to show that they are passed on unchanged.
    image.sections = {{"boot", 64}, {"notes\xff", 8, 0x00}, {"model.dlm", 32, 0x21}, {"rootfs", 16}};
    const std::string path = dir_.path("boot.img");
    writeImage(path, image);
    const ImageLayout layout = layOut(image);

    const Call result = list(2, {standin::text(path)});
    ASSERT_FALSE(result.error) << result.error->message;
    const mxArray* s = result.results[0];
    ASSERT_TRUE(standin::isStruct(s));
    ASSERT_EQ(standin::elementCount(s), 4u);
    EXPECT_EQ(standin::fieldNames(s), (std::vector<std::string>{"index", "name", "flags", "stored", "offset", "length",
                                                                "isModelSection", "truncated"}));
    // The byte 0xff is expected as four characters, a backslash, x and two hex digits, so the name
    // stays plain text in the host.
    const std::vector<std::string> names = {"boot", "notes\\xff", "model.dlm", "rootfs"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The index counts from 0 as in the image's table, while the host counts the elements of
        // the struct array from 1.
        EXPECT_EQ(numberField(s, i, "index"), static_cast<double>(i));
        EXPECT_EQ(standin::textValue(standin::field(s, i, "name")), names[i]);
        EXPECT_EQ(numberField(s, i, "flags"), image.sections[i].flags);
        EXPECT_EQ(logicalField(s, i, "stored"), i != 1);
        // An entry that is not stored has no place in the file, so its offset is empty rather than
        // 0, which would read as a real position. Its length is still reported.
        if (i == 1) {
            EXPECT_TRUE(emptyField(s, i, "offset"));
        } else {
            EXPECT_EQ(numberField(s, i, "offset"), static_cast<double>(layout.sectionStarts[i]));
        }
        EXPECT_EQ(numberField(s, i, "length"), image.sections[i].length);
        EXPECT_EQ(logicalField(s, i, "isModelSection"), i == 2);
        EXPECT_FALSE(logicalField(s, i, "truncated"));
    }

    // The second output describes the image as a whole in a single struct. Its modelSection is the
    // same zero-based index as in the list, 2 here, and modelRoom is that section's length, 32.
    const mxArray* info = result.results[1];
    ASSERT_TRUE(standin::isStruct(info));
    EXPECT_EQ(standin::textValue(standin::field(info, 0, "image")), path);
    EXPECT_EQ(numberField(info, 0, "imageLength"), static_cast<double>(layout.length));
    EXPECT_EQ(numberField(info, 0, "headerLength"), 24);
    EXPECT_EQ(numberField(info, 0, "tableOffset"), static_cast<double>(layout.tableOffset));
    EXPECT_EQ(numberField(info, 0, "tableLength"), static_cast<double>(layout.table.size()));
    EXPECT_EQ(numberField(info, 0, "formatByte"), 3);
    EXPECT_EQ(numberField(info, 0, "sectionCount"), 4);
    EXPECT_EQ(numberField(info, 0, "modelSection"), 2);
    EXPECT_EQ(numberField(info, 0, "modelRoom"), 32);
    EXPECT_TRUE(emptyField(info, 0, "problem"));
}

TEST_F(Sections, NoModelSectionAndAMalformedTableAreEmptyOrSaid) {
    TestImage image;
    image.sections = {{"boot", 64}, {"rootfs", 16}, {"late", 8}};
    // This spoils the table at its last entry. The two entries before it are still listed and the
    // call raises no error; the trouble is told in the field "problem", which names entry 2, the
    // zero-based index of "late".
    image.endNames = false;
    const std::string path = dir_.path("boot.img");
    writeImage(path, image);
    const Call result = list(2, {standin::text(path)});
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_EQ(standin::elementCount(result.results[0]), 2u);
    EXPECT_TRUE(emptyField(result.results[1], 0, "modelSection"));
    const mxArray* problem = standin::field(result.results[1], 0, "problem");
    ASSERT_NE(problem, nullptr);
    EXPECT_NE(standin::textValue(problem).find("entry 2"), std::string::npos);
}

TEST_F(Sections, RefusalsAreErrorsWithTheirIdentifier) {
    const std::string notImage = dir_.path("notes.txt");
    writeFile(notImage, std::vector<std::uint8_t>(64, 'x'));
    // Unlike a graft, a listing has no output for a refusal, so each one is raised as an error
    // with the reason's identifier and the core's words. The two cases are a file that opens but
    // is no image, and one that cannot be opened.
    const std::vector<std::tuple<std::string, std::string, imagegraft::Outcome>> cases = {
        {notImage, "imagegraft:notAnImage", outcomeOf(Reason::notAnImage)},
        {dir_.path("missing.img"), "imagegraft:unreadable", outcomeOf(Reason::imageUnopenableToRead, ENOENT)},
    };
    for (const auto& [path, id, outcome] : cases) {
        const Call result = list(1, {standin::text(path)});
        ASSERT_TRUE(result.error) << path;
        EXPECT_EQ(result.error->id, id);
        EXPECT_EQ(result.error->message, hostRefusal(outcome, Operation::list, path, {}));
    }
}

// Ctrl-C that stops a call, with outputs or without: what was done is said once as a
// warning, and the call ends in the host's interrupt with no output made.
TEST_F(Gateway, InterruptedCallWarnsOnceAndEndsInTheHostsInterrupt) {
    const std::string model = dir_.path("net");
    writeFile(model + ".dlm", patternBytes(20, 3));
    // A flock belongs to the open file description, so this lock stands in the way of the module's
    // own opening even within one process. The module then has to wait, and it is during a wait
    // that it heeds the interrupt. A read-only descriptor is enough for an exclusive flock.
    const int holder = ::open(imagePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    for (const int resultCount : {0, 1, 3}) {
        SCOPED_TRACE(resultCount);
        standin::reset();
        // Three slots whatever the count asked for, so a value written to any of them would be
        // seen afterwards.
        std::vector<mxArray*> results(3, nullptr);
        const mxArray* arguments[] = {standin::text(imagePath()), standin::text(model)};
        // The interrupt is already pending when the call begins, so the test needs neither a
        // second thread nor a delay.
        octave_interrupt_state = 1;
        octave_signal_caught = 1;
        bool interrupted = false;
        try {
            // The entry is called directly, not through call(), because the HostInterrupt would
            // leave that helper and take the results with it.
            loadGateway()(resultCount, results.data(), 2, arguments);
        } catch (const HostInterrupt&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted);
        EXPECT_EQ(octave_signal_caught, 0);
        // The handler leaves the count at -1. It is put back to 0 so that no later test starts
        // with a trace of this interrupt.
        octave_interrupt_state = 0;
        EXPECT_EQ(results, std::vector<mxArray*>(3, nullptr));
        ASSERT_EQ(standin::warnings().size(), 1u);
        EXPECT_EQ(standin::warnings()[0].id, "imagegraft:refused");
        EXPECT_EQ(standin::warnings()[0].message,
                  hostRefusal(outcomeOf(Reason::stopped), Operation::graft, imagePath(), model + ".dlm"));
    }
    ::close(holder);
    EXPECT_EQ(imageBytes(), before_);
}

// Every table too short to hold its own fields says the file is no image.
TEST_F(Sections, TablesTooShortForTheirFieldsAreNoImage) {
    for (const std::uint32_t length : {1u, 2u, 3u}) {
        TestImage image;
        image.sections = {{"boot", 64}, {"model.dlm", 32}};
        image.tableLength = length;
        const std::string path = dir_.path("short.img");
        writeImage(path, image);
        const Call result = list(1, {standin::text(path)});
        ASSERT_TRUE(result.error) << length;
        EXPECT_EQ(result.error->id, "imagegraft:notAnImage") << result.error->message;
    }
}

// Ctrl-C in the host ends the wait for another program's lock at once.
TEST_F(Sections, TheHostsInterruptEndsTheLockWait) {
    TestImage image;
    image.sections = {{"boot", 64}, {"model.dlm", 32}};
    const std::string path = dir_.path("boot.img");
    writeImage(path, image);
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The delay of 200 milliseconds lets the call reach its wait for the lock first, so that the
    // interrupt arrives while it is waiting and not before.
    std::thread interrupt([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        octave_interrupt_state = 1;
    });
    const auto begun = std::chrono::steady_clock::now();
    const Call result = list(1, {standin::text(path)});
    const auto took = std::chrono::steady_clock::now() - begun;
    // The thread is joined before the state is cleared; otherwise it could set the state to 1
    // after the reset and interrupt a later test.
    interrupt.join();
    octave_interrupt_state = 0;
    ::close(holder);
    // The checks come after the join and the close. A failing ASSERT returns at once, and leaving
    // with the thread still joinable would end the whole program.
    ASSERT_TRUE(result.error);
    // The interrupted listing ends in an error with an identifier of its own, whereas the
    // interrupted graft ends in the host's interrupt exception.
    EXPECT_EQ(result.error->id, "imagegraft:stopped") << result.error->message;
    // The lock is still held when the call returns, so only the interrupt can have ended the wait.
    // Two seconds leave ample room over the 200 milliseconds for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(Sections, ArgumentsAreCheckedAsTheGraftChecksThem) {
    const auto* text = standin::text(dir_.path("boot.img"));
    // None and two, on both sides of the single argument this module takes.
    for (std::vector<const mxArray*> arguments : {std::vector<const mxArray*>{}, {text, text}}) {
        const Call result = list(1, arguments);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->id, "");
        EXPECT_EQ(result.error->message, "Function 'imagegraft_sections' needs 1 argument\n");
    }
    // The limit is two outputs here, the list and the table's description, against three for a
    // graft.
    const Call outputs = list(3, {text});
    ASSERT_TRUE(outputs.error);
    EXPECT_EQ(outputs.error->id, "imagegraft:outputs");
    const Call number = list(1, {standin::number(7)});
    ASSERT_TRUE(number.error);
    EXPECT_EQ(number.error->id, "imagegraft:notText");
    const Call zero = list(1, {standin::text(std::string("boot\0.img", 9))});
    ASSERT_TRUE(zero.error);
    EXPECT_EQ(zero.error->id, "imagegraft:zeroInText");
}

// The host's flag for replacing OUT is its own: the message names it, not the command's.
TEST_F(Gateway, ExtractOntoAFileThatExistsNamesTheHostsOption) {
    ASSERT_NE(loadExtract(), nullptr);
    const std::string out = dir_.path("old.dlm");
    // Three known bytes, so that the last check can tell whether a refused extract touched the
    // file.
    writeFile(out, {1, 2, 3});
    const Call result = call(3, {standin::text(imagePath()), standin::text(out)}, loadExtract());
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_FALSE(standin::logicalValue(result.results[0]));
    const std::string message = standin::textValue(result.results[1]);
    EXPECT_EQ(message, hostRefusal(outcomeOf(Reason::outputExists), Operation::extract, imagePath(), out));
    // The option "--force" belongs to the command line; a caller in the host could not use it.
    EXPECT_EQ(message.find("--force"), std::string::npos) << message;
    EXPECT_EQ(readFile(out), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Gateway, AtomicGraftsAndEveryModuleRollsBackAnUnfinishedOneFirst) {
    ASSERT_NE(loadAtomic(), nullptr);
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    // The journal lies beside the image, as a hidden file named after it. It exists only while a
    // graft is unfinished, so it must be gone once the atomic graft has ended.
    const std::string journal = dir_.path(".boot.img.imagegraft-journal");
    const Call atomic = call(3, {standin::text(imagePath()), standin::text(dir_.path("net"))}, loadAtomic());
    ASSERT_FALSE(atomic.error);
    EXPECT_TRUE(standin::logicalValue(atomic.results[0])) << standin::textValue(atomic.results[1]);
    expectGrafted(patternBytes(20, 9));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(standin::warnings().empty());

    // One call to make on an image with an unfinished graft.
    struct Module {
        const char* name;
        Entry entry;
        // Makes the arguments anew for each call, since the reset just before it frees those made
        // earlier.
        std::function<std::vector<const mxArray*>()> arguments;
        int results;
    };
    const auto graftArguments = [&] {
        return std::vector<const mxArray*>{standin::text(imagePath()), standin::text(dir_.path("net"))};
    };
    const std::vector<Module> modules = {
        {"imagegraft", loadGateway(), graftArguments, 1},
        {"imagegraft_atomic", loadAtomic(), graftArguments, 1},
        {"imagegraft_check", loadCheck(), graftArguments, 1},
        {"imagegraft_check verify", loadCheck(),
         [&] {
             return std::vector<const mxArray*>{standin::text(imagePath()), standin::text(dir_.path("net")),
                                                standin::text("verify")};
         },
         1},
        {"imagegraft_extract", loadExtract(),
         [&] {
             // The option "f" lets the extract replace its output file, so a file that is already
             // there cannot refuse the call.
             return std::vector<const mxArray*>{standin::text(imagePath()), standin::text(dir_.path("out.dlm")),
                                                standin::text("f")};
         },
         1},
        {"imagegraft_sections", loadSections(), [&] { return std::vector<const mxArray*>{standin::text(imagePath())}; },
         1},
    };
    for (const Module& module : modules) {
        // Each module gets the same start: the original image, then a graft left unfinished on it.
        // The module before has already finished its own, so without this there would be nothing
        // left to recover.
        writeFile(imagePath(), before_);
        leaveUnfinished(imagePath(), dir_.path("net.dlm"));
        ASSERT_TRUE(std::filesystem::exists(journal));
        standin::reset();
        const Call result = call(module.results, module.arguments(), module.entry);
        ASSERT_FALSE(result.error) << module.name << ": " << result.error->message;
        // Exactly one warning, whatever the module then goes on to do: the recovery is reported
        // apart from the call's own result.
        ASSERT_EQ(standin::warnings().size(), 1u) << module.name;
        EXPECT_EQ(standin::warnings()[0].id, "imagegraft:recovered") << module.name;
        // Killed once every block was written: the graft is kept, not undone, and said to be,
        // naming the journal where its mark names it.
        imagegraft::Outcome completed;
        completed.recovery = imagegraft::Recovery::completed;
        // The path is resolved with canonical because the note gives the journal's real path,
        // which differs from the scratch path when a folder on the way is a symbolic link.
        completed.journalPath = (std::filesystem::canonical(dir_.root()) / ".boot.img.imagegraft-journal").string();
        EXPECT_EQ(standin::warnings()[0].message, recoveryNote(completed, imagePath())) << module.name;
    }
    // What each opening does to the image and its journal is the core's (journal_test's
    // EveryOpeningRollsBackAnUnfinishedGraftFirst); here once, through the module that
    // only finishes what was left, imagegraft_atomic (IMAGE), which says what it did.
    writeFile(imagePath(), before_);
    leaveUnfinished(imagePath(), dir_.path("net.dlm"));
    standin::reset();
    // With the image alone as its argument the module grafts nothing new. The new bytes found
    // afterwards are those of the unfinished graft, completed.
    const Call recovered = call(3, {standin::text(imagePath())}, loadAtomic());
    ASSERT_FALSE(recovered.error);
    EXPECT_TRUE(standin::logicalValue(recovered.results[0])) << standin::textValue(recovered.results[1]);
    ASSERT_EQ(standin::warnings().size(), 1u);
    EXPECT_EQ(standin::warnings()[0].id, "imagegraft:recovered");
    expectGrafted(patternBytes(20, 9));
    EXPECT_FALSE(std::filesystem::exists(journal));
    // An image rebuilt in place under its mark: the journal no longer matches it, and is
    // kept and named.
    writeFile(imagePath(), before_);
    leaveUnfinished(imagePath(), dir_.path("net.dlm"));
    auto rebuilt = before_;
    // Flips every bit of the section's first byte, at 88, so it is certain to differ from the
    // original.
    rebuilt[24 + 64] ^= 0xff;
    writeFile(imagePath(), rebuilt);
    standin::reset();
    const Call stale = call(3, {standin::text(imagePath()), standin::text(dir_.path("net"))}, loadAtomic());
    // The graft gives the precise reason through its outputs, while the listing below raises
    // "unfinished" as an error. Neither changes the image or removes the journal.
    EXPECT_EQ(standin::textValue(stale.results[2]), "imagegraft:journalStale");
    EXPECT_NE(standin::textValue(stale.results[1]).find(".boot.img.imagegraft-journal"), std::string::npos);
    const Call listed = call(1, {standin::text(imagePath())}, loadSections());
    ASSERT_TRUE(listed.error);
    EXPECT_EQ(listed.error->id, "imagegraft:unfinished");
    EXPECT_EQ(imageBytes(), rebuilt);
    EXPECT_TRUE(std::filesystem::exists(journal));
}

// A record no journal can finish stands for every module, and only
// imagegraft_atomic (IMAGE, [], "discard") gives it up, warning imagegraft:givenUp with
// what was thrown away; a record a journal can finish is finished, discard or not, and
// warned of as imagegraft:recovered. Any other three arguments are errors that leave the
// record as it is.
TEST_F(Gateway, AtomicDiscardGivesUpOnlyARecordNoJournalFinishes) {
    ASSERT_NE(loadAtomic(), nullptr);
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    const std::string journal = (std::filesystem::canonical(dir_.root()) / ".boot.img.imagegraft-journal").string();
    // The form that gives a record up: the empty number is [], in the place of the model. The
    // arguments are made on each call, so it can be used again after a reset.
    const auto discard = [&](int results) {
        return call(results, {standin::text(imagePath()), standin::emptyNumber(), standin::text("discard")},
                    loadAtomic());
    };
    // The journal is still there, so the graft can be finished, and asking for a discard does not
    // change that: it is completed and reported as recovered, not given up.
    leaveUnfinished(imagePath(), dir_.path("net.dlm"));
    standin::reset();
    const Call followed = discard(3);
    ASSERT_FALSE(followed.error) << followed.error->message;
    EXPECT_TRUE(standin::logicalValue(followed.results[0])) << standin::textValue(followed.results[1]);
    ASSERT_EQ(standin::warnings().size(), 1u);
    EXPECT_EQ(standin::warnings()[0].id, "imagegraft:recovered");
    expectGrafted(patternBytes(20, 9));
    EXPECT_FALSE(std::filesystem::exists(journal));

    // Its journal lost, and a byte of the section neither old nor new.
    writeFile(imagePath(), before_);
    leaveUnfinished(imagePath(), dir_.path("net.dlm"));
    // Without the journal only the record on the image is left, and it alone cannot supply the
    // bytes.
    ASSERT_TRUE(std::filesystem::remove(journal));
    auto torn = imageBytes();
    // The complement of old XOR new differs from the old byte unless the new one is 0xff, and from
    // the new byte unless the old one is 0xff. With old 0x10 and new 0x0c, the XOR is 0x1c and the
    // result 0xe3. The section then holds neither version whole, so the record cannot be settled
    // by comparing bytes.
    torn[24 + 64 + 3] = static_cast<std::uint8_t>(~(before_[24 + 64 + 3] ^ patternBytes(20, 9)[3]));
    {
        // Opened for reading and writing, the file is not truncated, and just one byte at offset
        // 91 changes in place. The enclosing block closes the stream, which flushes the byte
        // before the image is read back.
        std::fstream file(imagePath(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(24 + 64 + 3);
        file.put(static_cast<char>(torn[24 + 64 + 3]));
    }
    ASSERT_EQ(imageBytes(), torn);
    // The refusal expected: it names the lost journal and the stretch the record covers, 20 bytes
    // from byte 88, the length of the model and not of the section.
    imagegraft::Outcome missing = outcomeOf(Reason::journalMissing);
    missing.journalPath = journal;
    missing.markStart = 24 + 64;
    missing.markLength = 20;
    standin::reset();
    const Call refused = call(3, {standin::text(imagePath())}, loadAtomic());
    ASSERT_FALSE(refused.error) << refused.error->message;
    EXPECT_FALSE(standin::logicalValue(refused.results[0]));
    EXPECT_EQ(standin::textValue(refused.results[1]), hostRefusal(missing, Operation::recover, imagePath()));
    EXPECT_EQ(standin::textValue(refused.results[2]), "imagegraft:journalMissing");
    // The other modules are held up too: the listing refuses with its general identifier for an
    // unfinished graft.
    const Call listed = call(1, {standin::text(imagePath())}, loadSections());
    ASSERT_TRUE(listed.error);
    EXPECT_EQ(listed.error->id, "imagegraft:unfinished");

    // Made after each reset of the stand-in host, which frees every value it made.
    using Arguments = std::function<std::vector<const mxArray*>()>;
    // Makes a new value on each use, because those made before a reset are gone.
    const auto image = [&] { return standin::text(imagePath()); };
    // Each entry differs from the valid form in one respect. A number 0 is not taken for [], since
    // only an empty value is, and "discard" together with a model is refused rather than one of
    // the two being ignored. The last has an empty identifier because a wrong argument count is
    // raised without one.
    const std::vector<std::tuple<std::string, Arguments, std::string>> misuses = {
        {"another option",
         [&] {
             return std::vector<const mxArray*>{image(), standin::emptyNumber(), standin::text("keep")};
         },
         "imagegraft:badOption"},
        {"a model with discard",
         [&] {
             return std::vector<const mxArray*>{image(), standin::text("net"), standin::text("discard")};
         },
         "imagegraft:badOption"},
        {"a number for []",
         [&] {
             return std::vector<const mxArray*>{image(), standin::number(0), standin::text("discard")};
         },
         "imagegraft:badOption"},
        {"an option no text",
         [&] {
             return std::vector<const mxArray*>{image(), standin::emptyNumber(), standin::number(1)};
         },
         "imagegraft:notText"},
        {"an image no text",
         [&] {
             return std::vector<const mxArray*>{standin::number(1), standin::emptyNumber(), standin::text("discard")};
         },
         "imagegraft:notText"},
        {"four arguments",
         [&] {
             return std::vector<const mxArray*>{image(), standin::emptyNumber(), standin::text("discard"), image()};
         },
         ""},
    };
    for (const auto& [name, arguments, id] : misuses) {
        standin::reset();
        const Call wrong = call(1, arguments(), loadAtomic());
        ASSERT_TRUE(wrong.error) << name;
        EXPECT_EQ(wrong.error->id, id) << name;
        if (id.empty()) {
            EXPECT_EQ(wrong.error->message, "Function 'imagegraft_atomic' needs 1, 2 or 3 arguments\n");
        }
        EXPECT_TRUE(standin::warnings().empty()) << name;
    }
    const Call outputs = call(4, {image(), standin::emptyNumber(), standin::text("discard")}, loadAtomic());
    ASSERT_TRUE(outputs.error);
    EXPECT_EQ(outputs.error->id, "imagegraft:outputs");
    // After all the misuses the bytes are as they were and the record still stands, as the
    // listing's refusal shows. The discard below therefore has something to give up.
    EXPECT_EQ(imageBytes(), torn);
    EXPECT_EQ(call(1, {standin::text(imagePath())}, loadSections()).error->id, "imagegraft:unfinished");

    standin::reset();
    // Giving up removes the record and not the damage: the call succeeds and warns, but the torn
    // bytes stay in the image exactly as they were.
    const Call given = discard(3);
    ASSERT_FALSE(given.error) << given.error->message;
    EXPECT_TRUE(standin::logicalValue(given.results[0])) << standin::textValue(given.results[1]);
    EXPECT_EQ(standin::textValue(given.results[1]), "");
    EXPECT_EQ(standin::textValue(given.results[2]), "");
    // The expected warning tells where the given-up bytes lie, from byte 88 over 20 bytes, so the
    // user knows what may be a mixture.
    imagegraft::Outcome givenUp;
    givenUp.recovery = imagegraft::Recovery::givenUp;
    givenUp.markStart = 24 + 64;
    givenUp.markLength = 20;
    ASSERT_EQ(standin::warnings().size(), 1u);
    EXPECT_EQ(standin::warnings()[0].id, "imagegraft:givenUp");
    EXPECT_EQ(standin::warnings()[0].message, recoveryNote(givenUp, imagePath()));
    EXPECT_EQ(imageBytes(), torn);
    standin::reset();
    // With the record gone the image can be listed again.
    EXPECT_FALSE(call(1, {standin::text(imagePath())}, loadSections()).error);
    // A second discard finds no record. That is no error and gives no warning, so the call may be
    // repeated.
    const Call nothing = discard(0);
    EXPECT_FALSE(nothing.error);
    EXPECT_TRUE(standin::warnings().empty());
    EXPECT_EQ(imageBytes(), torn);
}

// A journal that no mark names, even one a graft cut off before its mark left for this
// very image, is never applied, and no module warns of it.
TEST_F(Gateway, AJournalNoMarkNamesIsNeverWarnedOf) {
    ASSERT_NE(loadAtomic(), nullptr);
    writeFile(dir_.path("net.dlm"), patternBytes(20, 9));
    const std::string journal = dir_.path(".boot.img.imagegraft-journal");
    leaveUnfinished(imagePath(), dir_.path("net.dlm"));
    // The journal's bytes are taken now, because the next call finishes the graft and removes the
    // file.
    const auto left = readFile(journal);
    ASSERT_FALSE(call(1, {standin::text(imagePath())}, loadAtomic()).error);
    const auto text = [](const std::string& value) { return standin::text(value); };
    // The arguments are kept as strings and turned into host values in the loop, after each reset.
    // The plain graft comes last, as it is the one call here that changes the image.
    const std::vector<std::pair<Entry, std::vector<std::string>>> calls = {
        {loadSections(), {imagePath()}},
        {loadCheck(), {imagePath(), dir_.path("net")}},
        {loadExtract(), {imagePath(), dir_.path("out.dlm"), "f"}},
        {loadGateway(), {imagePath(), dir_.path("net")}},
    };
    // The graft was finished above, so its mark is gone. The original image with the saved journal
    // put back beside it is a journal that no mark names.
    writeFile(imagePath(), before_);
    writeFile(journal, left);
    for (const auto& [entry, texts] : calls) {
        standin::reset();
        std::vector<const mxArray*> arguments;
        std::transform(texts.begin(), texts.end(), std::back_inserter(arguments), text);
        const Call result = call(1, arguments, entry);
        ASSERT_FALSE(result.error) << result.error->message;
        EXPECT_TRUE(standin::warnings().empty()) << standin::warnings()[0].id;
        // The stray journal is not just left unapplied, it is kept byte for byte.
        EXPECT_EQ(readFile(journal), left);
    }
    expectGrafted(patternBytes(20, 9));
}

// ~ and ~user stand for home folders, as in the host's own file functions.
TEST(GatewayPaths, TildeStandsForAHomeFolder) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Copied into strings at once, since getpwuid returns a pointer to storage that a later lookup
    // may overwrite.
    const std::string rootHome = root->pw_dir, rootName = root->pw_name;
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // A tilde counts only at the start of the path, so "boot~/x" and "/~/x" stay as given. A name
    // that belongs to no user is left unexpanded too, not turned into an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", home},
        {"~/boot.img", std::string(home) + "/boot.img"},
        {"~" + rootName + "/boot.img", rootHome + "/boot.img"},
        {"~" + rootName, rootHome},
        {"~no-such-user-here/boot.img", "~no-such-user-here/boot.img"},
        {"boot~/x", "boot~/x"},
        {"/~/x", "/~/x"},
    };
    for (const auto& [given, expanded] : cases) EXPECT_EQ(imagegraft::expandHome(given), expanded) << given;
}

// Whatever escapes the core reaches the host as its own error, never as an exception.
TEST(GatewayBoundary, ExceptionsBecomeTheHostsErrors) {
    // Running out of memory has an identifier of its own; every other exception becomes
    // "internal", even one that is not derived from std::exception, such as the thrown 7.
    const std::vector<std::pair<std::function<void()>, std::string>> failures = {
        {[] { throw std::bad_alloc(); }, "imagegraft:noMemory"},
        {[] { throw std::length_error("vector"); }, "imagegraft:internal"},
        {[] { throw 7; }, "imagegraft:internal"},
    };
    for (const auto& [work, id] : failures) {
        try {
            // runCore is expected to leave by raising the host's error, so the line after it is
            // reached only when nothing was raised.
            EXPECT_FALSE(imagegraft::runCore(work));
            ADD_FAILURE() << id << " was not raised";
        } catch (const standin::HostError& error) {
            EXPECT_EQ(error.id, id);
        }
    }
    // Work that ends normally gives true.
    EXPECT_TRUE(imagegraft::runCore([] {}));
}

// help imagegraft names every identifier a module can answer with, each on a line of
// its own, so that a script can rely on the list.
TEST(GatewayHelp, NamesEveryIdentifier) {
    std::ifstream help(IMAGEGRAFT_SOURCE_DIR "/gateway/imagegraft.m");
    const std::string text((std::istreambuf_iterator<char>(help)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    using imagegraft::Reason;
    for (std::size_t r = 1; r < imagegraft::reasonCount; ++r) {
        const auto reason = static_cast<Reason>(r);
        // Only the command writes onto a stream or reads a model from one, takes a length or a
        // section by name, or grafts into a copy.
        if (reason == Reason::streamWriteFailed || reason == Reason::lengthPastSection ||
            reason == Reason::noSuchSection || reason == Reason::sectionNotStored || reason == Reason::modelUnheld ||
            reason == Reason::imageUnreadableToCopy) {
            continue;
        }
        // The newline at the end is part of the search, so a name that is merely the beginning of
        // a longer one does not count as listed.
        const std::string id = "## @item imagegraft:" + std::string(imagegraft::reasonName(reason)) + "\n";
        const auto at = text.find(id);
        ASSERT_NE(at, std::string::npos) << id;
        const auto from = at + id.size();
        // The meaning is the single line that follows the item, so each description in the help
        // has to keep its telling phrases on that line.
        const std::string meaning = text.substr(from, text.find('\n', from) - from);
        // The comparison works both ways: the phrase must be there for each reason that may leave
        // the file partly written, and must be absent for the others. The phrase about a retry
        // below is held to the same rule.
        EXPECT_EQ(meaning.find("may be partly written") != std::string::npos, imagegraft::mayBePartlyWritten(reason))
            << id << meaning;
        EXPECT_EQ(meaning.find("worth a retry") != std::string::npos, imagegraft::hintFor(reason) == Hint::retry)
            << id << meaning;
    }
}

// The ids the modules raise or warn with of their own (imagegraft:recovered,
// imagegraft:givenUp, ...), each as their sources name it: help imagegraft lists each, and
// no help names an id that no module answers with any more.
TEST(GatewayHelp, NamesTheModulesOwnIdentifiers) {
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::filesystem::path gateway = IMAGEGRAFT_SOURCE_DIR "/gateway";
    const std::string help = read(gateway / "imagegraft.m");
    ASSERT_FALSE(help.empty());
    std::set<std::string> raised;
    // The quotes belong to the pattern, so it finds only identifiers written whole as string
    // literals. The group captures the part after the colon.
    const std::regex id("\"imagegraft:([A-Za-z]+)\"");
    // Looks at the sources directly in this folder, without going into subfolders. An identifier
    // named in several places is kept once, as they go into a set.
    for (const auto& entry : std::filesystem::directory_iterator(gateway)) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string source = read(entry.path());
        for (auto match = std::sregex_iterator(source.begin(), source.end(), id); match != std::sregex_iterator();
             ++match) {
            raised.insert((*match)[1]);
        }
    }
    // Guards the search itself: if the sources came to write identifiers in another way, the set
    // would be empty and the loop below would pass without checking anything.
    for (const char* own : {"recovered", "givenUp", "badOption", "refused", "unfinished"}) {
        EXPECT_TRUE(raised.count(own)) << own << " is raised by no module";
    }
    for (const std::string& name : raised) {
        EXPECT_NE(help.find("## @item imagegraft:" + name + "\n"), std::string::npos) << name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(gateway)) {
        if (entry.path().extension() != ".m") continue;
        const std::string text = read(entry.path());
        for (const char* gone : {"imagegraft:journalIgnored", "imagegraft:namesUnmarked"}) {
            EXPECT_EQ(text.find(gone), std::string::npos) << entry.path().filename() << " names " << gone;
        }
    }
}

// A refusal's message is the core's words and then the host's own for its hint; none
// names an option of the command.
TEST(GatewayHints, EachInTheHostsOwnWords) {
    // The exact words the host adds for each hint, leading space included. A new hint needs an
    // entry here, because the lookup below throws for one that is missing.
    const std::map<Hint, std::string> words = {
        {Hint::replace, " (the option \"f\" replaces it)"},
        {Hint::recover, " (the next imagegraft call on the image finishes it, made by a user who may write the image)"},
        {Hint::recoverAlone, " (imagegraft_atomic (IMAGE) finishes it, when nothing else grafts the image)"},
        {Hint::retry, " (worth a retry once the other program lets go of it)"},
        {Hint::giveUp,
         " (imagegraft_atomic (IMAGE) removes the record when the model section holds its old or new bytes whole; "
         "otherwise restore the image, or give the record up with imagegraft_atomic (IMAGE, [], \"discard\"))"},
    };
    std::set<Hint> seen;
    for (std::size_t r = 1; r < imagegraft::reasonCount; ++r) {
        imagegraft::Outcome outcome;
        outcome.reason = static_cast<imagegraft::Reason>(r);
        // An unfinished graft on a file system without locks calls for its own hint.
        if (outcome.reason == imagegraft::Reason::graftUnfinished) outcome.systemError = ENOLCK;
        // The same outcome is worded by the core and by the host, so the difference between the
        // two is just the host's hint.
        const std::string core = describe(outcome, imagegraft::Operation::extract, "boot.img", "out.dlm");
        const std::string text = hostRefusal(outcome, imagegraft::Operation::extract, "boot.img", "out.dlm");
        const Hint hint = outcome.hint();
        seen.insert(hint);
        EXPECT_EQ(text, core + (hint == Hint::none ? std::string() : words.at(hint))) << reasonName(outcome.reason);
        EXPECT_EQ(text.find("--"), std::string::npos) << text;
        EXPECT_EQ(text.find("imagegraft recover"), std::string::npos) << text;
    }
    // The five hints in the map and "none" make six. Fewer seen would mean that some hint is not
    // reached by any reason, and its words go unchecked.
    EXPECT_EQ(seen.size(), words.size() + 1) << "a hint that no reason calls for";
}

// Lists the names a module offers to others. If nm cannot be started the list is empty, which
// fails the caller's comparison rather than passing it.
std::vector<std::string> definedSymbols(const std::string& module) {
    std::vector<std::string> names;
    // The option -D reads the dynamic symbol table, and --defined-only leaves out the host
    // functions that the module merely uses. In the posix format the name comes first on each
    // line, so the text before the first space is the name.
    const std::string command = "nm -D --defined-only --format=posix '" + module + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        names.push_back(std::string(line).substr(0, std::string(line).find(' ')));
    }
    // A nonzero status, as when nm cannot read the file, is a failure of its own, so it is not
    // mistaken for a module with other symbols.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return names;
}

TEST(GatewayModule, ExportsMexFunctionAlone) {
    // The test needs nm from the machine it runs on, and is skipped, not failed, where there is
    // none.
    if (std::system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not installed";
    std::vector<std::string> modules = {IMAGEGRAFT_STANDIN_MODULE, IMAGEGRAFT_SECTIONS_STANDIN_MODULE};
#ifdef IMAGEGRAFT_OCTAVE_MODULE
    // The modules built for the real host are checked as well, when the build provides them.
    modules.push_back(IMAGEGRAFT_OCTAVE_MODULE);
    modules.push_back(IMAGEGRAFT_SECTIONS_OCTAVE_MODULE);
#endif
    for (const auto& module : modules) {
        // The whole list is compared, so one extra exported name fails the test as surely as a
        // missing mexFunction.
        EXPECT_EQ(definedSymbols(module), std::vector<std::string>{"mexFunction"}) << module;
    }
}

}  // namespace
