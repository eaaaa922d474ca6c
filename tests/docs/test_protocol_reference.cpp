// Facts of the protocol reference that the code decides: the code page named
// for each code table is the one its PC bytes mean.
#include "base/code_tables.h"
#include "support/e2e_process.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace pellix::test {
namespace {

TEST(ProtocolReference, NamesTheCodePageOfEveryCodeTable) {
    // Byte E0 tells the three code pages apart.
    const std::map<std::string, std::string> e0Of = {
        {"windows-1250", "\xC5\x95"}, // r with acute
        {"windows-1251", "\xD0\xB0"}, // Cyrillic a
        {"windows-1257", "\xC4\x85"}, // a with ogonek
    };
    std::istringstream in(ReadFile(SourceDir() + "/docs/protocol.md"));
    const std::regex row(R"(^\| ([1-9]) \| ([^|]+) \| (windows-[0-9]+) \|$)");
    std::map<int, std::string> documented;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        const int table = std::stoi(m[1]);
        documented[table] = m[3];
        EXPECT_EQ(m[2].str(), CodeTableName(table)) << line;
        ASSERT_TRUE(e0Of.count(m[3])) << line;
        EXPECT_EQ(PcToUtf8("\xE0", table), e0Of.at(m[3])) << line;
    }
    EXPECT_EQ(documented.size(), static_cast<std::size_t>(CodeTableCount)) << "a row for each table";
}

} // namespace
} // namespace pellix::test
