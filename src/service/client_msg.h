// Client messages: a length byte and at most 255 bytes: SetNo, OpCode, Spare,
// EcrNo, ResCode, then a payload of ";"-terminated fields. In memory a message
// is the std::string of the bytes after the length byte (at most 255); the
// wire form is the length byte followed by them. Every text here is a short
// string: a result longer than 255 bytes is cut, never an error. An argument
// text longer than 255 bytes is treated as its first 255 bytes (a text changed
// in place is cut to them). Nothing here throws except std::bad_alloc.
#pragma once

#include "service/client_codes.h"

#include <cstdint>
#include <string>

namespace pellix {

constexpr std::size_t MaxShortString = 255;
// s cut to 255 bytes.
std::string ShortStr(std::string s);

// The letter that an inline command of set 5 (TInlineOp) goes to the ECR
// under: R, P, W, T, I, C or Y; 0 for any other operation.
char InlineLetter(std::uint8_t opCode);

struct TClientMsg {
    std::uint8_t SetNo = 0;
    std::uint8_t OpCode = 0;
    std::uint8_t Spare = 0;
    std::uint8_t EcrNo = 0;
    std::uint8_t ResCode = 0;
    std::string Payload;
};

// Header then payload, cut at 255 bytes (a payload beyond 250 bytes loses its tail).
std::string BuildClientMsg(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t spare, std::uint8_t ecrNo,
                           std::uint8_t resCode, const std::string& payload);
// Header bytes beyond the message's length read as 0; the payload is what
// follows the fifth byte (empty for a message of 5 bytes or fewer).
TClientMsg ParseClientMsg(const std::string& msg);
// The wire form: length byte + msg (msg cut to 255 first).
std::string WireMsg(const std::string& msg);

// Field operations; fields are ";"-terminated, numbered from 1. Text after
// the last ";" is not a field.
// The n-th field; "" when text has fewer than n terminators or n < 1.
std::string GetField(const std::string& text, int n);
// Removes the n-th field and its ";" from text and returns the field; with
// fewer than n terminators (or n < 1) returns "" and leaves text as it is.
std::string CutField(std::string& text, int n);
// Inserts value + ";" where n - 1 terminators lie behind (n < 1 counts as 1,
// the front); when text has too few terminators, appends value + ";" at the
// end without padding empty fields (an unterminated tail is not a field, so
// the appended value then continues it).
void InsertField(std::string& text, const std::string& value, int n);
// A text without "." gets one so that its last n characters follow it ("1250",
// 2 -> "12.50"; "5", 2 -> ".5"; n < 0 counts as 0); a leading sign stays in
// front and is not counted ("-5", 2 -> "-.5"); a text with a "." is returned
// unchanged.
std::string InsertDecimalPoint(const std::string& text, int n);
// The first "." deleted.
std::string RemoveDecimalPoint(const std::string& text);

// Fixed point with four decimals: a count of ten-thousandths.
using TCurrency = std::int64_t;
constexpr TCurrency CurrencyScale = 10000;

// Reads "[+|-]digits[.digits]" ("12.", ".5" are numbers; at least one digit;
// blanks before and after are allowed; no exponent, no thousands separator).
// Decimals beyond the fourth round half away from zero. False for anything
// else, including a value outside the range of TCurrency.
bool TryReadCurrency(const std::string& text, TCurrency& value);

// The user's decimal separators, as the process locale has them before the
// program fixes its own number format to "." (LC_NUMERIC "C"). The program
// captures them once at start-up; until then they are those of the "C"
// locale ("." and no monetary separator).
struct TUserSeparators {
    std::string Decimal;         // localeconv()->decimal_point
    std::string MonetaryDecimal; // localeconv()->mon_decimal_point
};
// Reads both from the process locale now and keeps them.
void CaptureUserSeparators();
TUserSeparators UserSeparators();
// Every occurrence of what in text (ASCII letters compared without case)
// replaced by with; text unchanged when what is empty.
std::string ReplaceTextIgnoreCase(const std::string& text, const std::string& what, const std::string& with);

// "." first, then the user's monetary decimal separator (UserSeparators())
// replaced by ".", else def.
TCurrency ParseCurrency(const std::string& text, TCurrency def);
// "." first, then the user's decimal separator (UserSeparators()) replaced by sep ("." when sep
// is '0') and read with "." again, else def. The value has four decimals, as
// ParseCurrency's.
double ParseAmount(const std::string& text, char sep, double def);

} // namespace pellix
