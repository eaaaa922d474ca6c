// The table of system texts: the placeholders and how the arguments fill
// them.
#include "service/system_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace pellix::test {
namespace {

struct TFormatCase {
    const char* Name;
    const char* Pattern;
    std::vector<std::string_view> Args;
    const char* Expected;
};

TEST(SystemTexts, FormatFillsEachPlaceholderByItsNumberInOnePass) {
    const TFormatCase cases[] = {
        {"in order", "a {1} b {2}.", {"x", "y"}, "a x b y."},
        {"by number, not by place", "{2}-{1}", {"x", "y"}, "y-x"},
        {"one used twice", "{1}+{1}", {"x"}, "x+x"},
        {"an argument is not read again", "{1}{2}", {"{2}", "z"}, "{2}z"},
        {"an empty argument", "[{1}]", {""}, "[]"},
        {"a placeholder without its argument stays", "{1} {3}", {"a"}, "a {3}"},
        {"no placeholders: nothing but digits 1..9 in braces", "{0} {a} {12} {", {"x"}, "{0} {a} {12} {"},
        {"a brace at the end", "ab{1", {"x"}, "ab{1"},
        {"texts that hold anything", "${1}:", {"\x01;\xFF"}, "$\x01;\xFF:"},
    };
    for (const TFormatCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string out;
        switch (c.Args.size()) {
        case 1:
            out = FormatText(c.Pattern, {c.Args[0]});
            break;
        case 2:
            out = FormatText(c.Pattern, {c.Args[0], c.Args[1]});
            break;
        default:
            FAIL() << "no case with " << c.Args.size() << " arguments";
        }
        EXPECT_EQ(out, c.Expected);
    }
}

struct TCountCase {
    const char* Text;
    int Count;
};

TEST(SystemTexts, PlaceholderCountRefusesGapsAndStrayBraces) {
    const TCountCase cases[] = {
        {"", 0},        {"plain", 0}, {"{1}", 1},  {"{1} and {1}", 1}, {"{2} {1}", 2}, {"{1}{2}{3}", 3}, {"{2}", -1},
        {"{1}{3}", -1}, {"{0}", -1},  {"{a}", -1}, {"{1", -1},         {"x{", -1},     {"{10}", -1},
    };
    for (const TCountCase& c : cases)
        EXPECT_EQ(PlaceholderCount(c.Text), c.Count) << c.Text;
}

TEST(SystemTexts, IntegersAreWrittenInDecimalWithTheirSign) {
    EXPECT_EQ(SystemText<TText::LineNumbersUsedUp>(4294967295u, std::uint8_t{99}),
              "Line numbers of document 4294967295 of ECR 99 used up: document closed");
    EXPECT_EQ(SystemText<TText::DocNumbersExhausted>(-2147483647 - 1),
              "No document number left (next document number -2147483648): documents get number 0 until a new one "
              "is set");
}

TEST(SystemTexts, EveryTextIsSomethingAndNoTwoAreTheSame) {
    std::set<std::string_view> seen;
    for (const TTextRow& row : SystemTexts) {
        SCOPED_TRACE(static_cast<int>(row.Id));
        EXPECT_FALSE(row.Text.empty());
        EXPECT_TRUE(seen.insert(row.Text).second) << row.Text;
        EXPECT_EQ(TextOf(row.Id), row.Text);
    }
}

} // namespace
} // namespace pellix::test
