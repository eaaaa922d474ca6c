#include "base/code_tables.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {
namespace {

// The mapping lists of the seven tables as written in the table reference:
// "a→b" maps byte a to b, "a..b→c..d" maps the run a..b one to one onto c..d.
// Sections R and S1 keep unlisted bytes, S2 turns them into a space.
constexpr std::string_view MappingLists = R"(
table 1
R: 26→B9, 60..7A→C0..DA, 7B→DC, 7C→DE, 7D→DF, 7E→DB, 7F→DD.
S1: 60→20, 61..7F→41..5F.
S2: C0..DA→60..7A, DB→7E, DC→7B, DD→7F, DE→7C, DF→7D, E0..FA→60..7A, FB→7E, FC→7B, FD→7F, FE→7C, FF→7D.
table 2
R: 24→C0, 26→B9, 28→C6, 29→C1, 3F→D8, 5B→C8, 5C→CB, 5D→D0, 5E→DB, 5F→DE, 60..7A→C0..DA, 7B→DC, 7C→DE, 7D→DF, 7E→DB, 7F→DD.
S1: 28→3C, 29→3E, 5C→2F, 5F→2D, 60→27, 61..7B→41..5B, 7C→2F, 7D→5D, 7E→27, 7F→5F.
S2: 93→22, 94→22, C0→24, C1→29, C2..C5→62..65, C6→28, C7→67, C8→5B, C9→69, CA→6A, CB→5C, CC..CF→6C..6F, D0→5D, D1..D7→71..77, D8→3F, D9→79, DA→7A, DB→5E, DC→7B, DD→7F, DE→5F, DF→7D, E0→24, E1→29, E2..E5→62..65, E6→28, E7→67, E8→5B, E9→69, EA→6A, EB→5C, EC..EF→6C..6F, F0→5D, F1..F7→71..77, F8→3F, F9→79, FA→7A, FB→5E, FC→7B, FD→7F, FE→5F, FF→7D.
table 3
R: 24→A5, 26→B9, 27→8E, 28→CA, 29→A3, 5B→C6, 5C→D1, 5D→D3, 5E→8C, 5F→AF, 60..7A→C0..DA, 7B→DC, 7C→DE, 7D→DF, 7E→DB, 7F→DD.
S1: 60→20, 61..7F→41..5F.
S2: 8C→5E, 8E→27, 8F→5F, 9C→5E, 9E→27, 9F→5F, A3→29, A5→24, AF→5F, B3→29, B9→24, BF..C5→5F..65, C6→5B, C7..C9→67..69, CA→28, CB..D0→6B..70, D1→5C, D2→72, D3→5D, D4..DA→74..7A, DB→7E, DC→7B, DD→7F, DE→7C, DF→7D, E0..E5→60..65, E6→5B, E7..E9→67..69, EA→28, EB..F0→6B..70, F1→5C, F2→72, F3→5D, F4..FA→74..7A, FB→7E, FC→7B, FD→7F, FE→7C, FF→7D.
table 4
R: 24→81, 26→B9, 28→8A, 29→8C, 3C→8D, 3E→8F, 60..7A→C0..DA, 7B→DC, 7C→DE, 7D→DF, 7E→A3, 7F→BD.
S1: 60→20, 61..7F→41..5F.
S2: 81→24, 8A→28, 8C→29, 8D→3C, 8F→3E, 9A→28, 9C→29, 9D→3C, 9F→3E, A3→7E, B4→24, BC→7E, BD→7F, BE→7F, C0..DA→60..7A, DB→7E, DC→7B, DD→7F, DE→7C, DF→7D, E0..FA→60..7A, FB→7E, FC→7B, FD→7F, FE→7C, FF→7D.
table 5
R: 26→B9, 5B→C6, 5C→C8, 5D→D0, 5E→8A, 5F→8E, 60..68→C0..C8, 69→A3, 6A..78→CA..D8, 79→80, 7A→8A, 7B→8C, 7C→8E, 7D→8F, 7E→BC, 7F→9E.
S1: 60→20, 61..7A→41..5A, 7B→28, 7C→21, 7D→29, 7E→27, 7F→21.
S2: 80→79, 8A→7A, 8C→7B, 8E→7C, 8F→7D, 90→79, 9A→7A, 9C→7B, 9E→7C, 9F→7D, A3→69, BC→7E, C0..DA→60..7A, DB→7E, DC→7B, DD→7F, DE→7C, DF→7D, E0..FA→60..7A, FB→7E, FC→7B, FD→7F, FE→7C, FF→7D.
table 6
R: 26→B9, 5B→C6, 5C→C8, 5D→D0, 5E→8A, 5F→8E, 60..68→C0..C8, 69→A3, 6A..78→CA..D8, 79→80, 7A→8A, 7B→8C, 7C→8E, 7D→8F, 7E→6A, 7F→9E.
S1: 60→20, 61..69→41..49, 6A→7E, 6B..7A→4B..5A, 7B→28, 7C→21, 7D→29, 7E→27, 7F→21.
S2: 8A→5E, 8E→5F, 9A→5E, 9E→7F, C6→5B, C8→5C, D0→5D, E6→5B, E8→5C, F0→5D.
table 7
R: 26→B9, 5B→C4, 5C→D6, 5D→DC, 5E→D5, 60..7A→40..5A, 7B→C4, 7C→D6, 7D→DC, 7E→D5, 7F→5F.
S1: 60→20, 61..7A→41..5A, 7B→28, 7C→21, 7D→29, 7E→27, 7F→21.
S2: C4→5B, D0→5D, D5→5E, D6→5C, DC→5D, E4→5B, F0→5D, F5→5E, F6→5C, FC→5D.
)";

struct TParsedTables {
    std::vector<TCodeTable> Tables;
    int SectionsSeen[CodeTableCount] = {};
    std::vector<std::string> Errors;
};

std::optional<unsigned> ParseHexByte(std::string_view s) {
    if (s.size() != 2)
        return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return v;
}

// "a" or "a..b" -> [first, last].
bool ParseRange(std::string_view s, unsigned& first, unsigned& last) {
    const std::size_t dots = s.find("..");
    const auto a = ParseHexByte(s.substr(0, dots));
    const auto b = dots == std::string_view::npos ? a : ParseHexByte(s.substr(dots + 2));
    if (!a || !b || *b < *a)
        return false;
    first = *a;
    last = *b;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

TParsedTables ParseMappingLists(std::string_view text) {
    static constexpr std::string_view Arrow = "\xE2\x86\x92";
    TParsedTables out;
    out.Tables.resize(CodeTableCount);
    for (TCodeTable& t : out.Tables)
        for (unsigned i = 0; i < 128; ++i) {
            t[i] = static_cast<std::uint8_t>(i);
            t[128 + i] = static_cast<std::uint8_t>(i);
            t[256 + i] = 0x20;
        }
    int table = 0;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view l = Trim(line);
        if (l.empty())
            continue;
        if (l.substr(0, 6) == "table ") {
            table = std::atoi(std::string(l.substr(6)).c_str());
            if (table < 1 || table > CodeTableCount)
                out.Errors.push_back("bad table line: " + line);
            continue;
        }
        const std::size_t colon = l.find(':');
        if (table < 1 || table > CodeTableCount || colon == std::string_view::npos || l.back() != '.') {
            out.Errors.push_back("bad line: " + line);
            continue;
        }
        const std::string_view section = l.substr(0, colon);
        std::size_t offset = 0;
        unsigned base = 0;
        if (section == "R") {
            offset = 0;
        } else if (section == "S1") {
            offset = 128;
        } else if (section == "S2") {
            offset = 256;
            base = 0x80;
        } else {
            out.Errors.push_back("bad section: " + line);
            continue;
        }
        ++out.SectionsSeen[table - 1];
        std::string_view entries = l.substr(colon + 1, l.size() - colon - 2);
        while (!entries.empty()) {
            const std::size_t comma = entries.find(',');
            const std::string_view entry = Trim(entries.substr(0, comma));
            entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
            const std::size_t arrow = entry.find(Arrow);
            unsigned from = 0, fromLast = 0, to = 0, toLast = 0;
            if (arrow == std::string_view::npos || !ParseRange(entry.substr(0, arrow), from, fromLast) ||
                !ParseRange(entry.substr(arrow + Arrow.size()), to, toLast) || fromLast - from != toLast - to ||
                from < base || fromLast > base + 127) {
                out.Errors.push_back("table " + std::to_string(table) + " bad entry: " + std::string(entry));
                continue;
            }
            for (unsigned c = from; c <= fromLast; ++c)
                out.Tables[table - 1][offset + c - base] = static_cast<std::uint8_t>(to + (c - from));
        }
    }
    return out;
}

const char* SectionOf(std::size_t i) { return i < 128 ? "R" : i < 256 ? "S1" : "S2"; }

TEST(CodeTables, EveryTableMatchesItsMappingList) {
    const TParsedTables expected = ParseMappingLists(MappingLists);
    for (const std::string& e : expected.Errors)
        ADD_FAILURE() << e;
    for (int t = 1; t <= CodeTableCount; ++t) {
        EXPECT_EQ(expected.SectionsSeen[t - 1], 3) << "table " << t;
        const TCodeTable& actual = CodeTables(t);
        int mismatches = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (actual[i] == expected.Tables[t - 1][i])
                continue;
            if (++mismatches <= 10)
                ADD_FAILURE() << "table " << t << " section " << SectionOf(i) << " byte " << std::hex << std::uppercase
                              << (i < 256 ? i % 128 : 0x80 + i % 128) << ": " << static_cast<int>(actual[i])
                              << " instead of " << static_cast<int>(expected.Tables[t - 1][i]);
        }
        EXPECT_EQ(mismatches, 0) << "table " << t;
    }
}

TEST(CodeTables, IndexOutsideRangeThrows) {
    for (int index : {0, 8, -1, 1000})
        EXPECT_THROW(CodeTables(index), std::out_of_range) << index;
    for (int a = 1; a <= CodeTableCount; ++a)
        for (int b = a + 1; b <= CodeTableCount; ++b)
            EXPECT_NE(CodeTables(a), CodeTables(b)) << a << " and " << b;
}

TEST(CodeTables, Table1Conversions) {
    const TCodeTable& t = CodeTables(1);
    // Small Latin letters from the ECR are Cyrillic capitals on the PC.
    EXPECT_EQ(EcrToPc("\x61\x62\x63", t), "\xC1\xC2\xC3");
    // The PC's small Latin letters reach the ECR as capitals.
    EXPECT_EQ(PcToEcr("abc", t), "\x41\x42\x43");
    // A Cyrillic capital and its small letter both give the same ECR byte.
    EXPECT_EQ(PcToEcr("\xC1", t), "\x61");
    EXPECT_EQ(PcToEcr("\xE1", t), "\x61");
    // A PC byte that section S2 leaves out becomes a space.
    EXPECT_EQ(PcToEcr("\xA9", t), " ");
    // Received bytes 80..FF go through section S1.
    EXPECT_EQ(EcrToPc("\xE1", t), "\x41");
    // There and back is not the identity.
    EXPECT_EQ(EcrToPc(PcToEcr("abc", t), t), "ABC");
    EXPECT_NE(EcrToPc(PcToEcr("abc", t), t), "abc");
    EXPECT_EQ(EcrToPc("", t), "");
    EXPECT_EQ(PcToEcr("", t), "");
}

TEST(CodeTables, ConversionIsByteForByteForEveryTable) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    for (int index = 1; index <= CodeTableCount; ++index) {
        const TCodeTable& t = CodeTables(index);
        const std::string toPc = EcrToPc(all, t);
        const std::string toEcr = PcToEcr(all, t);
        ASSERT_EQ(toPc.size(), 256u);
        ASSERT_EQ(toEcr.size(), 256u);
        for (int c = 0; c < 256; ++c) {
            EXPECT_EQ(static_cast<std::uint8_t>(toPc[c]), t[c]) << index << " " << c;
            EXPECT_EQ(static_cast<std::uint8_t>(toEcr[c]), t[c + 128]) << index << " " << c;
        }
        // Longer texts than a block are converted whole.
        EXPECT_EQ(EcrToPc(all + all, t), toPc + toPc);
    }
}

// Typed text to the PC's code: Cyrillic letters in table 1 (Windows-1251),
// Polish in table 3 (Windows-1250), Lithuanian in table 2 (Windows-1257);
// a letter that the code page lacks, or broken UTF-8, converts to nothing.
TEST(CodeTables, Utf8ToPcCases) {
    struct TCase {
        std::string Text;
        int Table;
        std::optional<std::string> Pc;
    };
    const TCase cases[] = {
        {"", 1, ""},
        {"abc;XYZ 09\x7F", 1, "abc;XYZ 09\x7F"},
        {"\x01\t", 9, "\x01\t"}, // ASCII also without a table
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 1, "\xEF\xE0\xF0\xEE\xEB\xFC"}, // "пароль"
        {"\xD0\x81\xD1\x91\xE2\x84\x96", 5, "\xA8\xB8\xB9"},                                 // Ё ё №
        {"\xC4\x85\xC5\x82\xC5\xBC", 3, "\xB9\xB3\xBF"},                                     // ą ł ż
        {"\xC4\x97\xC5\xA1", 2, "\xEB\xF0"},                                                 // ė š
        {"\xE2\x82\xAC", 7, "\x80"},                                                         // €
        {"\xC3\xA4", 1, std::nullopt},                                                       // ä is no letter of 1251
        {"\xD0\xBF", 3, std::nullopt},                                                       // п is no letter of 1250
        {"\xD0\xBF", 0, std::nullopt},
        {"\xF0\x9F\x99\x82", 1, std::nullopt}, // outside the BMP
        {"\xD0", 1, std::nullopt},             // cut sequence
        {"\xBF", 1, std::nullopt},             // lone continuation byte
        {"\xC0\xAF", 1, std::nullopt},         // over-long "/"
        {"\xED\xA0\x80", 1, std::nullopt},     // surrogate
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Utf8ToPc(c.Text, c.Table), c.Pc) << c.Text << " table " << c.Table;
}

// Every byte from 80 up that means a character comes back from its UTF-8.
TEST(CodeTables, Utf8ToPcUndoesPcToUtf8) {
    for (int table = 1; table <= CodeTableCount; ++table)
        for (int b = 0x20; b < 0x100; ++b) {
            const std::string pc(1, static_cast<char>(b));
            const std::string utf8 = PcToUtf8(pc, table);
            if (utf8.rfind("\\x", 0) == 0)
                continue; // no character of the code page
            EXPECT_EQ(Utf8ToPc(utf8, table), pc) << "table " << table << " byte " << b;
        }
}

TEST(CodeTables, NamesAndLanguages) {
    const std::vector<std::pair<std::string, std::uint16_t>> languages = {
        {"Bulgarian", 0x0402},          {"Lithuanian", 0x0427},      {"Polish", 0x0415},   {"Macedonian", 0x042F},
        {"Serbian (Cyrillic)", 0x0C1A}, {"Serbian (Latin)", 0x081A}, {"Estonian", 0x0425},
    };
    std::vector<std::string> names = {"left over"};
    GetCodeTableNames(names);
    ASSERT_EQ(names.size(), 7u);
    for (int i = 1; i <= CodeTableCount; ++i) {
        EXPECT_EQ(CodeTableName(i), languages[i - 1].first);
        EXPECT_EQ(names[i - 1], languages[i - 1].first);
        EXPECT_EQ(CodeTableLangId(i), languages[i - 1].second);
        EXPECT_EQ(CodeTableForLangId(languages[i - 1].second), i);
    }
    for (int index : {0, 8, -3})
        EXPECT_EQ(CodeTableName(index), "") << index;
    EXPECT_EQ(CodeTableLangId(0), 0);
    EXPECT_EQ(CodeTableForLangId(0x0415), 3);
    for (std::uint16_t unknown : {0x0000, 0x0409, 0x0015, 0x041A, 0xFFFF})
        EXPECT_EQ(CodeTableForLangId(unknown), 1) << unknown;
}

TEST(CodeTables, LangIdOfLocaleName) {
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"bg_BG.UTF-8", 0x0402},
        {"lt_LT", 0x0427},
        {"pl_PL.UTF-8", 0x0415},
        {"pl", 0x0415},
        {"PL_pl.utf8", 0x0415},
        {"mk_MK.UTF-8", 0x042F},
        {"sr_RS.UTF-8", 0x0C1A},
        {"sr", 0x0C1A},
        {"sr_ME", 0x0C1A},
        {"sr_RS@latin", 0x081A},
        {"sr_RS.UTF-8@latin", 0x081A},
        {"sr_Latn_RS", 0x081A},
        {"sr-Latn", 0x081A},
        {"sr_Cyrl_RS", 0x0C1A},
        {"et_EE.UTF-8", 0x0425},
        {"en_US.UTF-8", 0x0409},
        {"de_DE.UTF-8", 0x0407},
        {"hr_HR", 0x041A},
        {"C", 0},
        {"C.UTF-8", 0},
        {"POSIX", 0},
        {"", 0},
        {"xx_YY", 0},
        {"srx_RS", 0},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(LangIdOfLocaleName(name), id) << name;
}

// Sets the language variables for one test and puts back what was there.
class LanguageEnv {
public:
    LanguageEnv() {
        for (std::size_t i = 0; i < std::size(Vars); ++i) {
            const char* v = std::getenv(Vars[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(Vars[i]);
        }
    }
    ~LanguageEnv() {
        for (std::size_t i = 0; i < std::size(Vars); ++i) {
            if (saved_[i])
                setenv(Vars[i], saved_[i]->c_str(), 1);
            else
                unsetenv(Vars[i]);
        }
        std::setlocale(LC_ALL, "C");
    }
    LanguageEnv(const LanguageEnv&) = delete;
    LanguageEnv& operator=(const LanguageEnv&) = delete;

    static constexpr const char* Vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::optional<std::string> saved_[3];
};

TEST(CodeTables, DefaultFromEnvironment) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::uint16_t id;
        int table;
    };
    const std::vector<Case> cases = {
        {"pl_PL.UTF-8", nullptr, nullptr, 0x0415, 3},
        {"pl_PL.UTF-8", "bg_BG.UTF-8", "et_EE.UTF-8", 0x0415, 3},
        {nullptr, "sr_RS@latin", "et_EE.UTF-8", 0x081A, 6},
        {"", "", "et_EE.UTF-8", 0x0425, 7},
        {nullptr, nullptr, "mk_MK.UTF-8", 0x042F, 4},
        {nullptr, nullptr, "en_US.UTF-8", 0x0409, 1},
        {"C", nullptr, "pl_PL.UTF-8", 0, 1},
    };
    for (const Case& c : cases) {
        LanguageEnv env;
        const char* values[] = {c.lcAll, c.lcMessages, c.lang};
        for (std::size_t i = 0; i < 3; ++i)
            if (values[i])
                setenv(LanguageEnv::Vars[i], values[i], 1);
        EXPECT_EQ(UserDefaultLangId(), c.id) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-")
                                             << " " << (c.lang ? c.lang : "-");
        EXPECT_EQ(DefaultCodeTable(), c.table);
    }
}

TEST(CodeTables, DefaultFromProcessLocaleWhenEnvironmentIsSilent) {
    LanguageEnv env;
    ASSERT_NE(std::setlocale(LC_ALL, "pl_PL.UTF-8"), nullptr) << "locale pl_PL.UTF-8 is missing (scripts/deps.sh)";
    EXPECT_EQ(UserDefaultLangId(), 0x0415);
    EXPECT_EQ(DefaultCodeTable(), 3);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(UserDefaultLangId(), 0);
    EXPECT_EQ(DefaultCodeTable(), 1);
}

} // namespace
} // namespace pellix
