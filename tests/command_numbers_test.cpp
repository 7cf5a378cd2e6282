// The numbers the command takes on its line, read as the parser reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/numbers.h"

namespace {

using imagegraft::cli::parseCount;
using imagegraft::cli::parseSeconds;
using std::chrono::milliseconds;

struct SecondsCase {
    const char* name;
    std::string text;
    std::optional<milliseconds> read;  // nothing: a usage error
};

// A text read (no message, the value as read) or refused (a message with its phrase
// that ends naming the text, the value as it was).
template <typename Value>
void expectReadOrRefused(const std::string& message, const Value& value, const std::optional<Value>& read,
                         const Value& before, const std::string& phrase, const std::string& text) {
    if (read) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(value, *read);
    } else {
        EXPECT_NE(message.find(phrase), std::string::npos) << message;
        EXPECT_EQ(message.substr(message.size() - text.size() - 6), ", not " + text) << message;
        EXPECT_EQ(value, before);
    }
}

class Seconds : public testing::TestWithParam<SecondsCase> {};

// A number is read to the millisecond; anything else is a usage error that names the
// text as given and leaves the value as it was.
TEST_P(Seconds, AreReadOrRefusedNamingTheText) {
    const SecondsCase& c = GetParam();
    milliseconds wait{1234567};
    const std::string message = parseSeconds(c.text, wait);
    expectReadOrRefused(message, wait, c.read, milliseconds{1234567},
                        "SECONDS must be a number of seconds from 0 to 86400", c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Wait, Seconds,
    testing::Values(SecondsCase{"Zero", "0", milliseconds{0}}, SecondsCase{"Whole", "2", milliseconds{2000}},
                    SecondsCase{"Half", "0.5", milliseconds{500}},
                    SecondsCase{"LeadingZeros", "007.250", milliseconds{7250}},
                    SecondsCase{"RoundedDown", "0.0004", milliseconds{0}},
                    SecondsCase{"RoundedUp", "0.0006", milliseconds{1}},
                    SecondsCase{"HalfRoundedUp", "0.0005", milliseconds{1}},
                    SecondsCase{"ManyDigits", "1.23456789", milliseconds{1235}},
                    SecondsCase{"HairPastADay", "86400.00001", std::nullopt},
                    SecondsCase{"ADay", "86400", milliseconds{86'400'000}},
                    SecondsCase{"ADayWithAPoint", "86400.0", milliseconds{86'400'000}},
                    SecondsCase{"PastADay", "86400.001", std::nullopt},
                    SecondsCase{"FarPastADay", "99999999999999999999999", std::nullopt},
                    SecondsCase{"Empty", "", std::nullopt}, SecondsCase{"PointAlone", ".", std::nullopt},
                    SecondsCase{"PointFirst", ".5", std::nullopt}, SecondsCase{"PointLast", "5.", std::nullopt},
                    SecondsCase{"TwoPoints", "1.2.3", std::nullopt}, SecondsCase{"Negative", "-1", std::nullopt},
                    SecondsCase{"Plus", "+1", std::nullopt}, SecondsCase{"Exponent", "1e3", std::nullopt},
                    SecondsCase{"Hex", "0x10", std::nullopt}, SecondsCase{"Infinity", "inf", std::nullopt},
                    SecondsCase{"NotANumber", "nan", std::nullopt}, SecondsCase{"Space", " 1", std::nullopt},
                    SecondsCase{"Unit", "5s", std::nullopt}, SecondsCase{"Comma", "0,5", std::nullopt}),
    [](const testing::TestParamInfo<SecondsCase>& info) { return std::string(info.param.name); });

struct CountCase {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> read;  // nothing: a usage error
};

class Counts : public testing::TestWithParam<CountCase> {};

TEST_P(Counts, AreReadOrRefusedNamingTheText) {
    const CountCase& c = GetParam();
    std::uint64_t count = 99;
    const std::string message = parseCount(c.text, count);
    expectReadOrRefused(message, count, c.read, std::uint64_t{99}, "N must be a number of bytes in decimal digits",
                        c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Length, Counts,
    testing::Values(CountCase{"Zero", "0", 0}, CountCase{"Ten", "10", 10}, CountCase{"LeadingZeros", "0007", 7},
                    CountCase{"Largest", "18446744073709551615", UINT64_MAX},
                    CountCase{"OnePastTheLargest", "18446744073709551616", std::nullopt},
                    CountCase{"Empty", "", std::nullopt}, CountCase{"Negative", "-1", std::nullopt},
                    CountCase{"Plus", "+1", std::nullopt}, CountCase{"Hex", "0x10", std::nullopt},
                    CountCase{"Exponent", "1e3", std::nullopt}, CountCase{"Fraction", "1.5", std::nullopt},
                    CountCase{"TrailingSpace", "1 ", std::nullopt}, CountCase{"Unit", "4k", std::nullopt}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// What a usage error echoes of the text is shown as the command shows names: a control
// character cannot reach the terminal.
TEST(NumberMessages, ShowTheTextEscaped) {
    milliseconds wait{};
    std::uint64_t count = 0;
    const std::string seconds = parseSeconds("1\x1b[2J", wait);
    const std::string length = parseCount("\x07", count);
    EXPECT_EQ(seconds.find('\x1b'), std::string::npos) << seconds;
    EXPECT_NE(seconds.find("not 1\\x1b[2J"), std::string::npos) << seconds;
    EXPECT_NE(length.find("not \\x07"), std::string::npos) << length;
}

}  // namespace
