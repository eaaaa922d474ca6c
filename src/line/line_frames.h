// Bytes and constants of the ECR line, shared by the driver and the simulator.
#pragma once

#include "base/settings_rules.h"

#include <array>
#include <cstdint>
#include <string>

namespace pellix {

constexpr std::uint8_t LF = 0x0A, CR = 0x0D, ACK = 0x06, NAK = 0x15, PAD = 0xFF, IDLE = 0xFE;

// Line result codes.
enum TComResult : int { crNoResult = -1, crOK = 0, crNAK = 1, crDIFF = 2, crTimeOut = 3 };
// "OK", "NAK", "DIFF", "TimeOut", "No result", or "Unknown error: <code>".
std::string ComResultText(int code);

// The pad bytes the driver sends at each of the line speeds (LineSpeeds).
struct TSpeedRow {
    std::uint32_t Speed;
    std::uint32_t PadCount;
};
constexpr std::array<std::uint32_t, LineSpeeds.size()> PadCounts = {1, 2, 4, 9, 4, 7, 9, 15};
constexpr std::array<TSpeedRow, LineSpeeds.size()> SpeedTable = [] {
    std::array<TSpeedRow, LineSpeeds.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = {LineSpeeds[i], PadCounts[i]};
    return rows;
}();
// Row of speed in SpeedTable, -1 when not listed.
inline int SpeedIndexOf(std::uint32_t speed) { return LineSpeedIndex(speed); }
// The pads sent at speed: its SpeedTable row's PadCount; for a speed the
// table does not list, that of the highest listed speed below it (1 below
// the lowest).
constexpr std::uint32_t PadCountAt(std::uint32_t speed) {
    std::uint32_t best = 0, pads = 1;
    for (const TSpeedRow& row : SpeedTable)
        if (row.Speed <= speed && row.Speed > best) {
            best = row.Speed;
            pads = row.PadCount;
        }
    return pads;
}
// The longest text one block carries whole at speed: a frame is the pads,
// LF, the text and CR in at most 255 bytes (then the CRC); a longer text
// would go out cut.
constexpr std::size_t MaxBlockTextAt(std::uint32_t speed) { return 255 - 2 - PadCountAt(speed); }

// FF FF 11 11 and the ECR number as two decimal digits.
std::string SelectFrame(int ecrNo);
// FF FF FF FF 13 13.
std::string ReleaseFrame();

// One line of a frame trace: "+12.345678 PC>  FF FF 11 11 30 37   select 07"
// (seconds, "PC> " or "ECR>", the bytes in hex, three blanks and the note
// when there is one): the line format of the simulator's trace too.
std::string FormatTraceLine(double seconds, bool fromPc, const std::string& bytes, const std::string& note);

} // namespace pellix
