// The seven built-in code tables between the ECRs' 7-bit character code and
// the PC's single-byte code. A table is 384 bytes: section R (ECR 00..7F ->
// PC), S1 (PC 00..7F -> ECR, also ECR 80..FF -> PC), S2 (PC 80..FF -> ECR).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellix {

using TCodeTable = std::array<std::uint8_t, 384>;
constexpr int CodeTableCount = 7;

// Table 1..7; any other index throws std::out_of_range (a range error).
const TCodeTable& CodeTables(int index);

// Byte c becomes table[c] (section R for 00..7F, S1 for 80..FF); same length.
std::string EcrToPc(const std::string& text, const TCodeTable& table);
// Byte c becomes table[c + 128] (section S1 for 00..7F, S2 for 80..FF); same length.
std::string PcToEcr(const std::string& text, const TCodeTable& table);

// The PC's single-byte text of a language (the code page that belongs to
// table 1..7) as UTF-8. Control bytes other than tab and line feed, and bytes
// that mean nothing in that code page, become "\xHH". Outside 1..7 every byte
// from 80 up is shown that way.
std::string PcToUtf8(const std::string& text, int table);

// What the operator types (passwords) in the PC's single-byte code of table
// 1..7: characters below 80 are the same byte, every other one the byte of
// its code page that means it. Nothing when text is not UTF-8 or holds a
// character that the code page lacks; outside 1..7 only ASCII converts.
std::optional<std::string> Utf8ToPc(const std::string& text, int table);

// Name of table 1..7, "" otherwise.
std::string CodeTableName(int index);
// Clears list, then adds the seven names in index order.
void GetCodeTableNames(std::vector<std::string>& list);

// Language identifier (Windows numbering, e.g. 0x0415 Polish) of the table; 0
// outside 1..7.
std::uint16_t CodeTableLangId(int index);
// Index whose LangId equals langId (the last match wins), 1 when none does.
int CodeTableForLangId(std::uint16_t langId);

// Windows language identifier of a POSIX locale name
// ("language[_TERRITORY][.codeset][@modifier]", also "sr_Latn..."): bg, lt,
// pl, mk, et and sr (Cyrillic; Latin with "@latin" or the script "Latn") give
// the identifiers of the tables; a few other common languages give their
// primary language with the default sub-language (en 0x0409, de 0x0407, ...);
// anything else, "C" and "POSIX" give 0.
std::uint16_t LangIdOfLocaleName(const std::string& name);
// The user's language: the first non-empty of the environment variables
// LC_ALL, LC_MESSAGES, LANG (the order in which they decide the language of
// messages), or, when none is set, the process's LC_MESSAGES locale
// (setlocale(LC_MESSAGES, nullptr)); mapped by LangIdOfLocaleName, 0 when unknown.
std::uint16_t UserDefaultLangId();
// CodeTableForLangId(UserDefaultLangId()).
int DefaultCodeTable();

} // namespace pellix
