// The seven built-in code tables between the ECRs' 7-bit character code and
// the PC's single-byte code. A table is 384 bytes: section R (ECR 00..7F ->
// PC), S1 (PC 00..7F -> ECR, also ECR 80..FF -> PC), S2 (PC 80..FF -> ECR).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

using TCodeTable = std::array<std::uint8_t, 384>;
constexpr int CodeTableCount = 7;

// Table 1..7; any other index throws std::out_of_range (a range error).
const TCodeTable& CodeTables(int index);

std::string EcrToPc(const std::string& text, const TCodeTable& table);
std::string PcToEcr(const std::string& text, const TCodeTable& table);

// Name of table 1..7, "" otherwise.
std::string CodeTableName(int index);
void GetCodeTableNames(std::vector<std::string>& list);

// Language identifier (Windows numbering, e.g. 0x0415 Polish) of the table.
std::uint16_t CodeTableLangId(int index);
// Index whose LangId equals langId (the last match wins), 1 when none does.
int CodeTableForLangId(std::uint16_t langId);
// The user's language from the process locale (LC_ALL / LC_MESSAGES / LANG),
// mapped to a Windows language identifier; 0 when unknown.
std::uint16_t UserDefaultLangId();
// CodeTableForLangId(UserDefaultLangId()).
int DefaultCodeTable();

} // namespace pellix
