// Client messages: a length byte and at most 255 bytes: SetNo, OpCode, Spare,
// EcrNo, ResCode, then a payload of ";"-terminated fields. In memory a message
// is the std::string of the bytes after the length byte (at most 255); the
// wire form is the length byte followed by them. Every text here is a short
// string: a result longer than 255 bytes is cut, never an error.
#pragma once

#include <cstdint>
#include <string>

namespace pellix {

constexpr std::size_t MaxShortString = 255;
// s cut to 255 bytes.
std::string ShortStr(std::string s);

// Result codes of answers.
enum TResultCode : std::uint8_t {
    rcDone = 0,
    rcSetBusy = 2,
    rcRequestPending = 3,
    rcNotHolder = 4,
    rcNoReplyAwaited = 6,
    rcBadPassword = 8,
    rcLineTimeOut = 10,
    rcEcrError = 13,
    rcNotSupported = 14,
    rcLineNak = 17,
    rcBadSet = 19,
    rcBadEcr = 20,
    rcLineDiff = 21,
    rcNotConfirmed = 22,
    rcStateStored = 101,
    rcStateHandedOver = 102,
    rcLineOther = 255,
};
// Short English meaning of a result code ("done", "set busy", ...).
std::string ResultCodeText(std::uint8_t code);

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
// Header bytes beyond the message's length read as 0.
TClientMsg ParseClientMsg(const std::string& msg);
// The wire form: length byte + msg (msg cut to 255 first).
std::string WireMsg(const std::string& msg);

// Field operations; fields are ";"-terminated, numbered from 1.
std::string GetField(const std::string& text, int n);
std::string CutField(std::string& text, int n);
void InsertField(std::string& text, const std::string& value, int n);
std::string InsertDecimalPoint(const std::string& text, int n);
std::string RemoveDecimalPoint(const std::string& text);

// Fixed point with four decimals: a count of ten-thousandths.
using TCurrency = std::int64_t;
constexpr TCurrency CurrencyScale = 10000;
// "." first, then the user's monetary decimal separator (process locale), else def.
TCurrency ParseCurrency(const std::string& text, TCurrency def);
// "." first, then the user's decimal separator replaced by sep ("." when sep is '0'), else def.
double ParseAmount(const std::string& text, char sep, double def);

} // namespace pellix
