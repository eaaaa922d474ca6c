// Bytes and constants of the ECR line, shared by the driver and the simulator.
#pragma once

#include <cstdint>
#include <string>

namespace pellix {

constexpr std::uint8_t LF = 0x0A, CR = 0x0D, ACK = 0x06, NAK = 0x15, PAD = 0xFF, IDLE = 0xFE;

// Line result codes.
enum TComResult : int { crNoResult = -1, crOK = 0, crNAK = 1, crDIFF = 2, crTimeOut = 3 };
// "OK", "NAK", "DIFF", "TimeOut", "No result", or "Unknown error: <code>".
std::string ComResultText(int code);

struct TSpeedRow {
    std::uint32_t Speed;
    std::uint32_t PadCount;
};
constexpr TSpeedRow SpeedTable[8] = {{1200, 1}, {2400, 2},  {4800, 4},  {9600, 9},
                                     {14400, 4}, {19200, 7}, {28800, 9}, {38400, 15}};
// Row of speed in SpeedTable, -1 when not listed.
int SpeedIndexOf(std::uint32_t speed);

// FF FF 11 11 and the ECR number as two decimal digits.
std::string SelectFrame(int ecrNo);
// FF FF FF FF 13 13.
std::string ReleaseFrame();

} // namespace pellix
