#include "service/client_msg.h"
#include "service/system_texts.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace pellix {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Starts as the program does under the user's locale `name`: the separators
// are captured, then the numbers are fixed to "C" again. Afterwards "C" and
// its separators are back.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
        CaptureUserSeparators();
        std::setlocale(LC_ALL, "C");
    }
    ~LocaleScope() { CaptureUserSeparators(); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

#define REQUIRE_LOCALE(scope, name)                                                                                    \
    LocaleScope scope(name);                                                                                           \
    ASSERT_TRUE((scope).ok()) << "locale " << (name) << " is missing (scripts/deps.sh generates it)"

TEST(ClientMsg, ShortStrCutsAt255) {
    EXPECT_EQ(ShortStr(""), "");
    EXPECT_EQ(ShortStr(std::string(255, 'a')), std::string(255, 'a'));
    EXPECT_EQ(ShortStr(std::string(256, 'a') + "b"), std::string(255, 'a'));
}

// The codes of the table under "## Result codes" in the protocol reference.
std::set<int> DocumentedResultCodes() {
    std::ifstream in(test::SourceDir() + "/docs/protocol.md");
    std::set<int> codes;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## Result codes";
        else if (inSection && line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2])))
            codes.insert(std::stoi(line.substr(2)));
    }
    return codes;
}

// The client names exactly the codes the protocol reference lists (a code
// the server gains without a name, or a name for a code that does not
// exist, fails here), and no two codes share a name.
TEST(ClientMsg, ResultCodeTextsNameTheDocumentedCodes) {
    const std::set<int> documented = DocumentedResultCodes();
    ASSERT_GE(documented.size(), 10u) << "the table of docs/protocol.md was not found";
    std::set<std::string> names;
    for (int code = 0; code <= 255; ++code) {
        const std::string text = ResultCodeText(static_cast<std::uint8_t>(code));
        if (documented.count(code)) {
            EXPECT_NE(text, "unknown") << code;
            EXPECT_FALSE(text.empty()) << code;
            EXPECT_TRUE(names.insert(text).second) << code << " shares its name " << text;
        } else {
            EXPECT_EQ(text, "unknown") << code;
        }
    }
}

TEST(ClientMsg, BuildGivesHeaderThenPayload) {
    const std::string msg = BuildClientMsg(1, 4, 0, 7, 0, "");
    EXPECT_EQ(msg, Bytes({1, 4, 0, 7, 0}));
    EXPECT_EQ(WireMsg(msg), Bytes({5, 1, 4, 0, 7, 0}));

    EXPECT_EQ(BuildClientMsg(14, 160, 0xAB, 99, 255, "12;x;"), Bytes({14, 160, 0xAB, 99, 255}) + "12;x;");

    const std::string full = BuildClientMsg(1, 4, 0, 7, 0, std::string(250, 'p'));
    EXPECT_EQ(full.size(), 255u);
    EXPECT_EQ(static_cast<std::uint8_t>(WireMsg(full)[0]), 255);
    EXPECT_EQ(WireMsg(full).size(), 256u);

    const std::string over = BuildClientMsg(1, 4, 0, 7, 0, std::string(250, 'p') + "Z");
    EXPECT_EQ(over, full) << "the 251st payload byte is lost";
    EXPECT_EQ(BuildClientMsg(1, 4, 0, 7, 0, std::string(1000, 'q')).size(), 255u);
}

TEST(ClientMsg, ParseReadsHeaderAndPayload) {
    TClientMsg m = ParseClientMsg(Bytes({1, 1, 0, 7, 0}));
    EXPECT_EQ(m.SetNo, 1);
    EXPECT_EQ(m.OpCode, 1);
    EXPECT_EQ(m.Spare, 0);
    EXPECT_EQ(m.EcrNo, 7);
    EXPECT_EQ(m.ResCode, 0);
    EXPECT_EQ(m.Payload, "");

    // Length byte 2: only set and operation present.
    m = ParseClientMsg(Bytes({3, 9}));
    EXPECT_EQ(m.SetNo, 3);
    EXPECT_EQ(m.OpCode, 9);
    EXPECT_EQ(m.Spare, 0);
    EXPECT_EQ(m.EcrNo, 0);
    EXPECT_EQ(m.ResCode, 0);
    EXPECT_EQ(m.Payload, "");

    m = ParseClientMsg("");
    EXPECT_EQ(m.SetNo, 0);
    EXPECT_EQ(m.Payload, "");

    // Every header byte is unsigned, the payload is taken as it is.
    const std::string payload = std::string("a;\0;\xFF;", 6);
    m = ParseClientMsg(BuildClientMsg(200, 255, 128, 99, 102, payload));
    EXPECT_EQ(m.SetNo, 200);
    EXPECT_EQ(m.OpCode, 255);
    EXPECT_EQ(m.Spare, 128);
    EXPECT_EQ(m.EcrNo, 99);
    EXPECT_EQ(m.ResCode, 102);
    EXPECT_EQ(m.Payload, payload);

    // A message held longer than 255 bytes is read as its first 255.
    m = ParseClientMsg(Bytes({1, 2, 3, 4, 5}) + std::string(300, 'x'));
    EXPECT_EQ(m.Payload, std::string(250, 'x'));
}

TEST(ClientMsg, WireMsgCutsOverlongMessage) {
    const std::string wire = WireMsg(std::string(300, 'm'));
    EXPECT_EQ(wire.size(), 256u);
    EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 255);
    EXPECT_EQ(WireMsg(""), Bytes({0}));
}

TEST(ClientMsg, GetField) {
    struct Case {
        std::string text;
        int n;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"a;b;", 2, "b"},       {"a;b", 2, ""},  {"", 1, ""},       {";x;", 1, ""},    {";x;", 2, "x"},
        {"a;b;", 1, "a"},       {"a;b;", 3, ""}, {"a;b;", 0, ""},   {"a;b;", -1, ""},  {"12;abc;;", 3, ""},
        {"12;abc;;", 2, "abc"}, {"abc", 1, ""},  {"a;;c;", 3, "c"}, {"a;b;", 255, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetField(c.text, c.n), c.field) << '"' << c.text << "\", " << c.n;

    // Only the first 255 bytes count: a terminator beyond them is not seen.
    const std::string longText = std::string(254, 'a') + ";b;";
    EXPECT_EQ(GetField(longText, 1), std::string(254, 'a'));
    EXPECT_EQ(GetField(longText, 2), "");
}

TEST(ClientMsg, CutField) {
    struct Case {
        std::string text;
        int n;
        std::string field;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"a;b;c;", 2, "b", "a;c;"},
        {"a;b", 2, "", "a;b"},
        {"a;b;c;", 1, "a", "b;c;"},
        {"a;b;c;", 3, "c", "a;b;"},
        {"a;b;c;", 4, "", "a;b;c;"},
        {";;x;", 2, "", ";x;"},
        {"", 1, "", ""},
        {"a;b;", 0, "", "a;b;"},
        {"a;b;tail", 2, "b", "a;tail"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(CutField(text, c.n), c.field) << '"' << c.text << "\", " << c.n;
        EXPECT_EQ(text, c.left) << '"' << c.text << "\", " << c.n;
    }
}

TEST(ClientMsg, InsertField) {
    struct Case {
        std::string text;
        std::string value;
        int n;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"a;b;", "x", 2, "a;x;b;"},
        {"a;b;", "x", 3, "a;b;x;"},
        {"a;b;", "x", 7, "a;b;x;"},
        {"", "x", 3, "x;"},
        {"a;b;", "x", 1, "x;a;b;"},
        {"", "x", 1, "x;"},
        {"a;b;", "", 2, "a;;b;"},
        {"a;b;", "x", 0, "x;a;b;"},
        // An unterminated tail is not a field: the new field goes before it
        // when enough terminators lie in front, else it is appended to it.
        {"a;tail", "x", 2, "a;x;tail"},
        {"a;tail", "x", 3, "a;tailx;"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        InsertField(text, c.value, c.n);
        EXPECT_EQ(text, c.result) << '"' << c.text << "\", \"" << c.value << "\", " << c.n;
    }
}

TEST(ClientMsg, InsertFieldResultIsCutAt255) {
    std::string text = std::string(250, 'a') + ";";
    InsertField(text, "12345", 1);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(text.substr(0, 6), "12345;");
    EXPECT_EQ(GetField(text, 1), "12345");
}

TEST(ClientMsg, DecimalPoint) {
    struct Case {
        std::string text;
        int n;
        std::string result;
    };
    const std::vector<Case> inserts = {
        {"1250", 2, "12.50"},
        {"12.5", 2, "12.5"},
        {"5", 2, ".5"},
        {"", 2, "."},
        {"12", 2, ".12"},
        {"1250", 0, "1250."},
        {"1250", 4, ".1250"},
        {"-1250", 2, "-12.50"},
        {"1250", -3, "1250."},
        // A sign stays in front of the point and is not one of the n digits.
        {"-5", 2, "-.5"},
        {"-50", 2, "-.50"},
        {"-005", 2, "-0.05"},
        {"-05", 2, "-.05"},
        {"-0", 2, "-.0"},
        {"0", 2, ".0"},
        {"+5", 2, "+.5"},
        {"-", 2, "-."},
        {"-5", 0, "-5."},
        {"-5", 1, "-.5"},
        {"-12.5", 2, "-12.5"},
    };
    for (const Case& c : inserts)
        EXPECT_EQ(InsertDecimalPoint(c.text, c.n), c.result) << '"' << c.text << "\", " << c.n;
    EXPECT_EQ(InsertDecimalPoint(std::string(255, '9'), 2).size(), 255u);
    EXPECT_EQ(InsertDecimalPoint(std::string(255, '9'), 2).substr(252), "9.9");

    const std::vector<std::pair<std::string, std::string>> removes = {
        {"12.50", "1250"}, {"1250", "1250"}, {"", ""}, {"1.2.3", "12.3"}, {".", ""},
    };
    for (const auto& [text, result] : removes)
        EXPECT_EQ(RemoveDecimalPoint(text), result) << '"' << text << '"';
}

// Currency cases that do not depend on the locale: read with "." directly.
TEST(ClientMsg, ReadCurrency) {
    struct Case {
        std::string text;
        bool ok;
        TCurrency value;
    };
    constexpr TCurrency Max = std::numeric_limits<TCurrency>::max();
    constexpr TCurrency Min = std::numeric_limits<TCurrency>::min();
    const std::vector<Case> cases = {
        {"12.5", true, 125000},
        {"12", true, 120000},
        {"-3.25", true, -32500},
        {"+7", true, 70000},
        {"0", true, 0},
        {"-0", true, 0},
        {"12.", true, 120000},
        {".5", true, 5000},
        {"0.0001", true, 1},
        {"1.23456", true, 12346}, // fifth decimal rounds up
        {"1.23454", true, 12345}, // and down
        {"1.23455", true, 12346}, // half away from zero
        {"-1.23455", true, -12346},
        {"0.00004999", true, 0},
        {"0.99995", true, 10000},
        {" 12.50 ", true, 125000},
        {"000000000000000000000000012", true, 120000},
        {"922337203685477.5807", true, Max},
        {"-922337203685477.5808", true, Min},
        {"922337203685477.5808", false, 0},
        {"922337203685477.58074", true, Max},
        {"922337203685477.58075", false, 0}, // rounding would overflow
        {"-922337203685477.58085", false, 0},
        {"922337203685478", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"+.", false, 0},
        {"abc", false, 0},
        {"12,5", false, 0},
        {"12.5x", false, 0},
        {"12.5.1", false, 0},
        {"1e3", false, 0},
        {"1 000", false, 0},
        {"--1", false, 0},
        {"- 1", false, 0},
        {"0x10", false, 0},
        {"1.2345a", false, 0},
        {std::string("1\0", 2), false, 0},
    };
    for (const Case& c : cases) {
        TCurrency v = -42;
        EXPECT_EQ(TryReadCurrency(c.text, v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }
}

TEST(ClientMsg, ReplaceTextIgnoreCase) {
    EXPECT_EQ(ReplaceTextIgnoreCase("1,2,3", ",", "."), "1.2.3");
    EXPECT_EQ(ReplaceTextIgnoreCase("12Dec5", "dEC", "."), "12.5");
    EXPECT_EQ(ReplaceTextIgnoreCase("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceTextIgnoreCase("12,5", "", "."), "12,5");
    EXPECT_EQ(ReplaceTextIgnoreCase("", ",", "."), "");
}

// The locale decides only when "." fails. de_DE uses "," for both
// separators, en_US ".", and "C" has no monetary separator at all.
struct ParseCase {
    const char* locale;
    std::string text;
    char sep; // ParseAmount's separator; 0 for a ParseCurrency case
    double def;
    double expected; // ParseCurrency cases: the value in units
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << (c.sep ? "ParseAmount" : "ParseCurrency") << "(\"" << c.text << "\"";
    if (c.sep)
        *os << ", '" << c.sep << "'";
    *os << ", " << c.def << ") in " << c.locale << " -> " << c.expected;
}

class ClientMsgParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ClientMsgParse, Value) {
    const ParseCase& c = GetParam();
    REQUIRE_LOCALE(scope, c.locale);
    if (c.sep == 0) {
        const TCurrency def = std::llround(c.def * CurrencyScale);
        EXPECT_EQ(ParseCurrency(c.text, def), std::llround(c.expected * CurrencyScale));
    } else {
        EXPECT_DOUBLE_EQ(ParseAmount(c.text, c.sep, c.def), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMsgParse,
    ::testing::Values(
        // ParseCurrency
        ParseCase{"C", "12.5", 0, 0, 12.5}, ParseCase{"de_DE.UTF-8", "12,5", 0, 0, 12.5},
        ParseCase{"C", "abc", 0, 0, 0}, ParseCase{"de_DE.UTF-8", "abc", 0, 7, 7}, ParseCase{"C", "12,5", 0, 3, 3},
        ParseCase{"en_US.UTF-8", "12,5", 0, 3, 3}, ParseCase{"de_DE.UTF-8", "12.5", 0, 0, 12.5},
        ParseCase{"de_DE.UTF-8", "-1,23456", 0, 0, -1.2346}, ParseCase{"de_DE.UTF-8", "1,2,3", 0, 9, 9},
        ParseCase{"de_DE.UTF-8", "12,5x", 0, 9, 9}, ParseCase{"de_DE.UTF-8", "1.234,5", 0, 9, 9},
        // ParseAmount
        ParseCase{"de_DE.UTF-8", "3,25", '0', -1, 3.25}, ParseCase{"en_US.UTF-8", "3,25", '0', -1, -1},
        ParseCase{"C", "3,25", '0', -1, -1}, ParseCase{"C", "3.25", '0', -1, 3.25},
        ParseCase{"de_DE.UTF-8", "3.25", ',', -1, 3.25}, ParseCase{"de_DE.UTF-8", "3,25", '.', -1, 3.25},
        // Sep replaces the user's separator and the text is read with ".".
        ParseCase{"de_DE.UTF-8", "3,25", ',', -1, -1}, ParseCase{"de_DE.UTF-8", "0,00015", '0', -1, 0.0002},
        ParseCase{"de_DE.UTF-8", "", '0', 2.5, 2.5}, ParseCase{"de_DE.UTF-8", "99999999999999999999", '0', 2.5, 2.5}));

TEST(ClientMsg, ParseCurrencyOverflowGivesDefault) {
    REQUIRE_LOCALE(scope, "de_DE.UTF-8");
    EXPECT_EQ(ParseCurrency("922337203685478", 5), 5);
    EXPECT_EQ(ParseCurrency("922337203685478,0", 5), 5);
    EXPECT_EQ(ParseCurrency("-922337203685477,5808", 5), std::numeric_limits<TCurrency>::min());
    EXPECT_EQ(ParseCurrency(std::string(300, '1'), 5), 5);
}

TEST(ClientMsg, UserSeparatorsAreThoseCapturedNotTheLocaleOfNow) {
    struct TCase {
        const char* Locale;
        const char* Decimal;
        const char* Monetary;
    };
    for (const TCase& c : {TCase{"de_DE.UTF-8", ",", ","}, TCase{"en_US.UTF-8", ".", "."}, TCase{"C", ".", ""}}) {
        SCOPED_TRACE(c.Locale);
        REQUIRE_LOCALE(scope, c.Locale);
        // The process locale is "C" again, the user's separators stay.
        EXPECT_STREQ(std::localeconv()->decimal_point, ".");
        EXPECT_EQ(UserSeparators().Decimal, c.Decimal);
        EXPECT_EQ(UserSeparators().MonetaryDecimal, c.Monetary);
    }
    EXPECT_EQ(UserSeparators().Decimal, ".");
    EXPECT_EQ(UserSeparators().MonetaryDecimal, "");
}

} // namespace
} // namespace pellix
