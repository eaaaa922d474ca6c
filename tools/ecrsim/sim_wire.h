// The line's wire format as an ECR sees it: byte values, frame shapes, the
// pad counts per speed, the block CRC and the acknowledgement and answer
// windows. The simulator is the server's peer and its check: none of this is
// taken from the server's line driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::simwire {

constexpr std::uint8_t Lf = 0x0A, Cr = 0x0D, Ack = 0x06, Nak = 0x15, Pad = 0xFF, Idle = 0xFE;
constexpr std::uint8_t SelectMark = 0x11, ReleaseMark = 0x13;

// FF bytes ahead of the PC's frames: select FF FF 11 11 D D, release
// FF FF FF FF 13 13, acknowledgements FF 06 / FF 15.
constexpr int SelectPads = 2, ReleasePads = 4, AckPads = 1;

// FF bytes ahead of a block of the PC at a line speed; -1 for a speed the
// line does not use.
int BlockPads(std::uint32_t baud);

// The block CRC: CRC-16 with generator 0x8001 (x^16 + x^15 + 1), most
// significant bit first, register starting at 0, nothing reflected, no final
// XOR; over the body and its CR.
std::uint16_t Crc(std::string_view bodyWithCr);

// An ECR's block: LF, body, CR, CRC high byte, CRC low byte.
std::string EcrBlock(std::string_view body, std::uint16_t crc);
inline std::string EcrBlock(std::string_view body) { return EcrBlock(body, Crc(std::string(body) + '\r')); }

// The PC acknowledges a block of the ECR right away; later than this after the
// block's last byte is a late acknowledgement.
constexpr int AckWindowMs = 200;
// The PC answers an online message within 6000 ms of acknowledging it; the
// allowance covers its own turnaround before the wait begins and after it ends
// (relaying the message to clients, waking up).
constexpr int AnswerWindowMs = 6000, AnswerAllowanceMs = 250;

} // namespace pellix::simwire
